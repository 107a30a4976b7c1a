#pragma once
// Durable state for --data-dir: a snapshot plus append-only journals of committed changes.
// Each record is framed as [u32 length][u32 crc32][payload] and on disk before the reply; the
// payload is JSON text, or for document changes a binary form holding the packed documents;
// a torn or corrupt tail is cut off at start, never half-applied. write() and compact() are
// called by one thread at a time (the store's writer); sync() from any thread.
//
// Files: snapshot-G holds the whole state at the moment journal-G was begun, and journal-G
// every change after it. A compaction begins journal-G+1 and copies the store under the
// writer's lock, then a background thread writes snapshot-G+1 while writers go on. Until that
// snapshot is complete, a start replays the previous snapshot and every journal after it.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "store.hpp"

namespace arangodb_standin {

class Journal {
public:
    // Loads the newest complete snapshot and replays every journal from its generation on into
    // `store`; files of older generations and unfinished snapshots are removed.
    Journal(std::filesystem::path dir, Store& store, std::uint64_t compact_bytes = 64u << 20,
            std::uint32_t max_record_bytes = 1u << 30);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Writes one record without waiting for the disk and returns the journal position after it;
    // a record too large to read back is refused before any byte is written. A failed write
    // leaves the journal as it was, or refuses every later write.
    std::uint64_t write(const Json& record);
    // The same for a record already encoded (JSON text, or a docs record).
    std::uint64_t write_text(const std::string& record);
    // Returns once everything written up to `position` is on disk. A thread of the journal's
    // own starts a sync as soon as a record is written, so a writer's work after its write
    // overlaps the disk's; a caller that finds no sync running syncs itself. Commits that arrive
    // while a sync runs share the next one (group commit). A failed sync refuses every later write.
    void sync(std::uint64_t position);
    // write() and sync() together.
    void append(const Json& record) { sync(write(record)); }
    // The position after the last record written; it only grows, across compactions too.
    std::uint64_t end() const;
    // Starts a snapshot when the journal has grown past its threshold and none is being written.
    void compact_if_large();
    // Begins the next journal and starts writing a snapshot of the store as it is now; waits
    // first for a snapshot still being written. The caller holds the store alone.
    void compact();
    // Returns once no snapshot is being written; false when the last one failed.
    bool wait_for_snapshot();
    std::uint64_t journal_bytes() const { return journal_bytes_; }

private:
    // A snapshot's records, each with room for its frame in front, made under the writer's lock
    // and framed and written by the background thread.
    using SnapshotImage = std::vector<std::string>;

    std::filesystem::path snapshot_path(std::uint64_t gen) const;
    std::filesystem::path journal_path(std::uint64_t gen) const;
    void recover();
    void open_journal(std::uint64_t valid_bytes);
    void begin_next_journal();
    SnapshotImage capture_snapshot() const;
    void write_snapshot(std::uint64_t gen, SnapshotImage image);
    void finish_snapshot(std::uint64_t gen);
    void discard_partial_append();
    void sync_written();
    void sync_once(std::unique_lock<std::mutex>& lock);

    std::filesystem::path dir_;
    Store& store_;
    std::uint64_t compact_bytes_;
    std::uint32_t max_record_bytes_;
    std::uint64_t generation_ = 0;
    std::uint64_t journal_bytes_ = 0;
    std::atomic<std::uint64_t> snapshot_bytes_ = 0;
    int journal_fd_ = -1;
    int lock_fd_ = -1;

    // The snapshot being written, if any; joined before the next one starts and at the end.
    std::thread snapshot_thread_;
    std::atomic<bool> snapshot_running_ = false;
    std::atomic<bool> snapshot_failed_ = false;

    // Positions count every byte written since the journal was opened; the file offset is
    // journal_bytes_. The fd is closed only while no sync is running on it.
    mutable std::mutex sync_mutex_;
    std::condition_variable sync_wanted_;
    std::condition_variable sync_done_;
    std::uint64_t written_ = 0;
    std::uint64_t synced_ = 0;
    bool syncing_ = false;
    bool broken_ = false;
    int sync_error_ = 0;
    bool stopping_ = false;
    std::thread sync_thread_;
};

// Applies one journal record to the store; replaying a record twice gives the same state.
void apply_record(Store& store, const Json& record);

// Records for changes made outside queries (schema and single-document operations).
// The docs record of `changes`, carrying each document as its collection holds it packed.
std::string docs_record(const std::string& db, const Changes& changes, std::uint64_t tick);
Json collection_record(const std::string& db, const Collection& c);
Json index_def_json(const IndexDef& def);

}  // namespace arangodb_standin
