#pragma once
// The server's state: the store with its lock, the journal and the open cursors.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>

#include "executor.hpp"
#include "journal.hpp"
#include "parser.hpp"
#include "writer_first_mutex.hpp"

namespace arangodb_standin {

struct QueryOutcome {
    std::vector<Val> rows;
    QueryStats stats;
    std::vector<Warning> warnings;
    double seconds = 0;
};

struct Cursor {
    std::vector<Val> rows;
    std::size_t next = 0;
    std::size_t batch_size = 1000;
    bool with_count = false;
    Json extra;
    std::chrono::steady_clock::time_point expires;
    double ttl_seconds = 30;
};

class Engine {
public:
    explicit Engine(std::optional<std::filesystem::path> data_dir = std::nullopt, ParseLimits limits = {},
                    std::uint64_t compact_bytes = 64u << 20);

    Store& store() { return store_; }

    // Requests that only read share the store and run side by side; a request that may change it
    // holds it alone, so every change stays atomic to readers and to other writers.
    std::shared_lock<WriterFirstMutex> read_lock() { return std::shared_lock<WriterFirstMutex>(store_mutex_); }

    // Runs `work` holding the store alone. Its journal records are written under the lock and made
    // durable after it is released, so writers that arrive meanwhile share one sync with it; the
    // call returns only once what `work` changed is on disk.
    template <typename Work>
    auto alone(Work&& work) {
        std::unique_lock<WriterFirstMutex> lock(store_mutex_);
        const std::uint64_t before = journal_end();
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            make_durable(lock, before);
        } else {
            auto result = work();
            make_durable(lock, before);
            return result;
        }
    }

    // Runs a query atomically: every write it made is kept, or none. A query still running after
    // `max_runtime_seconds`, or holding more than `memory_limit_bytes` (0: the defaults), is
    // stopped and rolled back. A query without writes runs beside other readers; any other holds
    // the store alone. Takes the lock itself.
    QueryOutcome query(const std::string& db, std::string_view text, Json bind_vars, double max_runtime_seconds = 0,
                       std::uint64_t memory_limit_bytes = 0);

    // The calls below change the store: the caller holds it alone (see alone()).

    // Runs `work` with a change log; journals it on success, rolls back on any error.
    template <typename Work>
    auto write(const std::string& db, Work&& work) {
        Changes changes;
        try {
            auto result = work(changes);
            commit(db, changes);
            compact_if_large();
            return result;
        } catch (...) {
            changes.rollback();
            throw;
        }
    }
    // Journals a schema change that already took effect in memory.
    void record(const Json& record);
    // Journals a schema change, then makes it with `apply` (which must not fail); a failed write
    // changes nothing. The snapshot a large journal triggers is taken after the change is made.
    template <typename Apply>
    void record_then_apply(const Json& record, Apply&& apply) {
        if (journal_) journal_->write(record);
        apply();
        compact_if_large();
    }

    // Cursors hold the rows a client has yet to fetch; they expire when unused for their ttl.
    // They have a lock of their own, so fetching a batch never waits for the store.
    std::string new_cursor_id() { return std::to_string(store_.tick()); }
    void keep_cursor(const std::string& id, Cursor cursor);
    std::string open_cursor(Cursor cursor);
    // Runs `use` on the cursor under the cursor lock; false when there is no such cursor.
    bool with_cursor(const std::string& id, const std::function<void(Cursor&)>& use);
    bool has_cursor(const std::string& id);
    bool drop_cursor(const std::string& id);

private:
    QueryOutcome run_query(Database& db, ParsedQuery& parsed, Changes& changes,
                           std::chrono::steady_clock::time_point deadline, std::uint64_t memory_limit);
    void commit(const std::string& db, Changes& changes);
    void compact_if_large();
    std::uint64_t journal_end() const { return journal_ ? journal_->end() : 0; }
    void make_durable(std::unique_lock<WriterFirstMutex>& lock, std::uint64_t before);
    void expire_cursors();

    WriterFirstMutex store_mutex_;
    Store store_;
    ParseLimits limits_;
    std::unique_ptr<Journal> journal_;
    // Cursor ids are ticks in decimal; shorter texts are smaller numbers, so begin() is the oldest.
    struct OlderFirst {
        bool operator()(const std::string& a, const std::string& b) const {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        }
    };
    std::mutex cursor_mutex_;
    std::map<std::string, Cursor, OlderFirst> cursors_;
};

constexpr std::size_t max_open_cursors = 4096;
constexpr double default_max_runtime_seconds = 300;
constexpr std::uint64_t default_query_memory_limit = 1ull << 30;

}  // namespace arangodb_standin
