#include "journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace arangodb_standin {

namespace fs = std::filesystem;

namespace {

// Snapshot records stay well below the record limit, so one change never sits with too many others.
constexpr std::size_t snapshot_record_bytes = 4u << 20;

ArangoError io_failure(const std::string& what) {
    return ArangoError(500, err::io_error, what + ": " + std::strerror(errno));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string dump_record(const Json& record) { return json_text(record); }

// Document changes are most of what the journal holds, so they are written in a binary form that
// carries each document as the store keeps it packed: neither a commit nor a snapshot turns
// documents into JSON text, and a replay reads them back as the store would. Layout, integers
// little-endian: the tag byte, u32 length and bytes of the database name, u64 tick, then for each
// change u32 length and bytes of the collection name, of the key, and of the packed document (the
// length `removed` for a removal, without bytes). Every other record is JSON text, which starts
// with "{" and so never with the tag.
constexpr char packed_docs_tag = '\x01';
constexpr std::uint32_t removed = 0xFFFFFFFFu;

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_bytes(std::string& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

// A docs record up to its first change.
std::string docs_record_head(const std::string& db, std::uint64_t tick) {
    std::string out(1, packed_docs_tag);
    put_bytes(out, db);
    put_u64(out, tick);
    return out;
}

// One change of a docs record; `packed` is null for a removal.
void append_change(std::string& out, std::string_view collection, std::string_view key, const std::string* packed) {
    put_bytes(out, collection);
    put_bytes(out, key);
    if (packed) put_bytes(out, *packed);
    else put_u32(out, removed);
}

struct PackedChange {
    std::string_view collection;
    std::string_view key;
    std::optional<std::string_view> packed;  // nullopt: removed
};

struct PackedDocs {
    std::string_view db;
    std::uint64_t tick = 0;
    std::vector<PackedChange> changes;
};

// Reads a binary docs record; nullopt when its lengths do not add up (the record is not ours).
std::optional<PackedDocs> read_packed_docs(std::string_view payload) {
    const auto* at = reinterpret_cast<const unsigned char*>(payload.data());
    const auto* end = at + payload.size();
    auto u32 = [&](std::uint32_t& v) {
        if (end - at < 4) return false;
        v = get_u32(at);
        at += 4;
        return true;
    };
    auto bytes = [&](std::string_view& out, std::uint32_t n) {
        if (static_cast<std::size_t>(end - at) < n) return false;
        out = std::string_view(reinterpret_cast<const char*>(at), n);
        at += n;
        return true;
    };
    auto text = [&](std::string_view& out) {
        std::uint32_t n = 0;
        return u32(n) && bytes(out, n);
    };
    PackedDocs docs;
    if (at == end || *at != static_cast<unsigned char>(packed_docs_tag)) return std::nullopt;
    ++at;
    std::uint32_t low = 0, high = 0;
    if (!text(docs.db) || !u32(low) || !u32(high)) return std::nullopt;
    docs.tick = std::uint64_t(low) | std::uint64_t(high) << 32;
    while (at < end) {
        PackedChange change;
        std::uint32_t size = 0;
        if (!text(change.collection) || !text(change.key) || !u32(size)) return std::nullopt;
        if (size != removed) {
            std::string_view packed;
            if (!bytes(packed, size)) return std::nullopt;
            change.packed = packed;
        }
        docs.changes.push_back(change);
    }
    return docs;
}

void apply_packed_docs(Store& store, const PackedDocs& docs) {
    Database* db = store.find_database(std::string(docs.db));
    if (!db) return;
    store.observe_tick(docs.tick);
    // Removing every touched document first keeps unique indexes free of transient conflicts.
    for (const auto& change : docs.changes)
        if (Collection* c = db->find(std::string(change.collection))) c->erase(std::string(change.key));
    for (const auto& change : docs.changes) {
        Collection* c = db->find(std::string(change.collection));
        if (c && change.packed) c->put(std::string(change.key), make_val(parse_msgpack(*change.packed)));
    }
}

bool is_packed_docs(std::string_view payload) { return !payload.empty() && payload[0] == packed_docs_tag; }

// The reader stops at a record above `max_bytes`, so such a record is never written.
void check_record_size(std::size_t size, std::uint32_t max_bytes) {
    if (size > max_bytes)
        throw ArangoError(400, err::resource_limit,
                          "resource limit exceeded: a change of " + std::to_string(size) +
                              " bytes is larger than the journal's limit of " + std::to_string(max_bytes) + " bytes");
}

// The CRC-32 of zlib and gzip; the library's computes it several times faster than zlib's,
// which cost a millisecond per batch of a thousand documents.
std::uint32_t checksum(std::string_view bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

// A record's frame: its length and checksum.
std::string frame_header(std::string_view payload, std::uint32_t max_bytes) {
    check_record_size(payload.size(), max_bytes);
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(payload.size()));
    put_u32(header, checksum(payload));
    return header;
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_failure("journal write failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes the pieces in order as one write, so a large record is not copied to be framed.
void write_all(int fd, std::string_view first, std::string_view second) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    iovec* at = parts;
    int count = 2;
    while (count > 0) {
        ssize_t n = ::writev(fd, at, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_failure("journal write failed");
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Calls `take` with the JSON text of each record whose frame and checksum are intact, until one
// is not or `take` refuses it; returns the byte offset after the last record taken.
template <typename Take>
std::uint64_t read_payloads(const fs::path& path, std::uint32_t max_bytes, Take take) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::uint64_t good = 0;
    std::string payload;
    while (true) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), 8)) break;
        std::uint32_t size = get_u32(header), crc = get_u32(header + 4);
        if (size > max_bytes) break;
        payload.resize(size);
        if (!in.read(payload.data(), size)) break;
        if (checksum(payload) != crc) break;
        if (!take(payload)) break;
        good += 8 + size;
    }
    return good;
}

// Applies each intact record to `store`; returns the byte offset after the last intact one.
std::uint64_t replay(const fs::path& path, std::uint32_t max_bytes, Store& store) {
    return read_payloads(path, max_bytes, [&](std::string& payload) {
        if (is_packed_docs(payload)) {
            std::optional<PackedDocs> docs = read_packed_docs(payload);
            if (!docs) return false;
            apply_packed_docs(store, *docs);
            return true;
        }
        Json record;
        try {
            record = parse_json(payload, 1 << 16);
        } catch (const ArangoError&) {
            return false;
        }
        apply_record(store, record);
        return true;
    });
}

bool is_end_record(const std::string& payload) {
    try {
        return parse_json(payload, 1 << 16).value("t", "") == "end";
    } catch (const ArangoError&) {
        return false;
    }
}

// Whether a snapshot reads back whole: every record intact up to its end marker. Only the last
// record is built; the others are checked for their form, which costs a fraction of building them.
bool snapshot_complete(const fs::path& path, std::uint32_t max_bytes) {
    std::string last;
    read_payloads(path, max_bytes, [&](std::string& payload) {
        if (is_packed_docs(payload) ? !read_packed_docs(payload) : !well_formed_json(payload)) return false;
        last.swap(payload);
        return true;
    });
    return is_end_record(last);
}

// Generations are the decimal number after the prefix (and before `suffix`); any other name is
// not ours.
std::optional<std::uint64_t> generation_of(const std::string& name, std::string_view prefix,
                                           std::string_view suffix = {}) {
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    std::uint64_t gen = 0;
    const char* end = name.data() + name.size() - suffix.size();
    auto [stop, ec] = std::from_chars(name.data() + prefix.size(), end, gen);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return gen;
}

constexpr std::string_view snapshot_prefix = "snapshot-", journal_prefix = "journal-", unfinished_suffix = ".tmp";

// Puts a record's length and checksum into the eight bytes left in front of its payload.
void frame_in_place(std::string& record, std::uint32_t max_bytes) {
    record.replace(0, 8, frame_header(std::string_view(record).substr(8), max_bytes));
}

}  // namespace

Json index_def_json(const IndexDef& def) {
    return Json{{"id", def.id}, {"name", def.name}, {"type", def.type}, {"fields", def.fields},
                {"unique", def.unique}, {"sparse", def.sparse}};
}

std::string docs_record(const std::string& db, const Changes& changes, std::uint64_t tick) {
    std::string out = docs_record_head(db, tick);
    // A document in its final state is the one its collection holds now, already packed.
    for (const auto& change : changes.final_state())
        append_change(out, change.collection->name(), change.key, change.stored ? &change.stored->packed : nullptr);
    return out;
}

Json collection_record(const std::string& db, const Collection& c) {
    return Json{{"t", "col+"}, {"db", db}, {"name", c.name()}, {"edge", c.is_edge()}, {"id", c.id()}};
}

void apply_record(Store& store, const Json& r) {
    const std::string type = r.value("t", "");
    if (type == "db+") {
        if (!store.find_database(r["name"])) store.create_database(r["name"]);
        return;
    }
    if (type == "db-") {
        if (store.find_database(r["name"])) store.drop_database(r["name"]);
        return;
    }
    Database* db = store.find_database(r.value("db", ""));
    if (!db) return;
    if (type == "col+") {
        if (!db->find(r["name"])) store.create_collection(*db, r["name"], r["edge"].get<bool>(), r["id"]);
    } else if (type == "col-") {
        if (db->find(r["name"])) store.drop_collection(*db, r["name"]);
    } else if (type == "trunc") {
        if (Collection* c = db->find(r["name"])) c->clear();
    } else if (type == "idx+") {
        if (Collection* c = db->find(r["c"])) {
            const Json& d = r["def"];
            IndexDef def{d["id"], d["name"], d["type"], d["fields"].get<std::vector<std::string>>(), d["unique"],
                         d["sparse"]};
            c->note_index_id(def.id);
            c->ensure_index(def);
        }
    } else if (type == "idx-") {
        if (Collection* c = db->find(r["c"])) c->drop_index(r["id"]);
    } else if (type == "graph") {
        if (r["def"].is_null()) db->graphs.erase(r["name"]);
        else db->graphs[r["name"]] = r["def"];
    } else if (type == "docs") {
        store.observe_tick(r.value("tick", std::uint64_t(0)));
        // Removing every touched document first keeps unique indexes free of transient conflicts.
        for (const auto& change : r["ch"])
            if (Collection* c = db->find(change["c"])) c->erase(change["k"].get<std::string>());
        for (const auto& change : r["ch"]) {
            Collection* c = db->find(change["c"]);
            if (c && !change["d"].is_null()) c->put(change["k"].get<std::string>(), make_val(change["d"]));
        }
    }
}

Journal::Journal(fs::path dir, Store& store, std::uint64_t compact_bytes, std::uint32_t max_record_bytes)
    : dir_(std::move(dir)), store_(store), compact_bytes_(compact_bytes), max_record_bytes_(max_record_bytes) {
    fs::create_directories(dir_);
    lock_fd_ = ::open((dir_ / "LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        throw std::runtime_error("data directory " + dir_.string() + " is in use by another server");
    }
    try {
        recover();
    } catch (...) {
        if (journal_fd_ >= 0) ::close(journal_fd_);
        ::close(lock_fd_);
        throw;
    }
    sync_thread_ = std::thread([this] { sync_written(); });
}

Journal::~Journal() {
    wait_for_snapshot();
    {
        std::lock_guard<std::mutex> lock(sync_mutex_);
        stopping_ = true;
    }
    sync_wanted_.notify_one();
    sync_thread_.join();
    if (journal_fd_ >= 0) ::close(journal_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path Journal::snapshot_path(std::uint64_t gen) const {
    return dir_ / (std::string(snapshot_prefix) + std::to_string(gen));
}
fs::path Journal::journal_path(std::uint64_t gen) const {
    return dir_ / (std::string(journal_prefix) + std::to_string(gen));
}

void Journal::recover() {
    std::vector<std::uint64_t> snapshots, journals;
    std::vector<fs::path> unfinished;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        if (auto gen = generation_of(name, snapshot_prefix)) snapshots.push_back(*gen);
        else if (auto gen = generation_of(name, journal_prefix)) journals.push_back(*gen);
        else if (generation_of(name, snapshot_prefix, unfinished_suffix)) unfinished.push_back(entry.path());
    }
    // The newest snapshot that ends with its end marker wins; a snapshot is renamed into place
    // only once whole, so one that is not was damaged afterwards and is left for inspection.
    std::sort(snapshots.rbegin(), snapshots.rend());
    std::uint64_t best = 0;
    for (std::uint64_t gen : snapshots)
        if (snapshot_complete(snapshot_path(gen), max_record_bytes_)) {
            best = gen;
            break;
        }
    generation_ = best;
    if (best > 0) {
        snapshot_bytes_ = fs::file_size(snapshot_path(best));
        replay(snapshot_path(best), max_record_bytes_, store_);
    }
    // Every journal begun since that snapshot, oldest first. All but the newest were synced
    // whole before the next was begun, so only the newest can end in a torn record.
    std::sort(journals.begin(), journals.end());
    std::uint64_t valid = 0;
    for (std::uint64_t gen : journals) {
        if (gen < best) continue;
        const fs::path path = journal_path(gen);
        valid = replay(path, max_record_bytes_, store_);
        if (gen != journals.back() && valid != fs::file_size(path))
            std::fprintf(stderr, "arangodb-standin: journal %s is damaged after byte %llu; its later records are lost\n",
                         path.c_str(), static_cast<unsigned long long>(valid));
        generation_ = gen;
    }
    if (journals.empty() || journals.back() < best) valid = 0;
    open_journal(valid);

    // What the snapshot replaced, and snapshots a crash left unfinished.
    std::error_code ignored;
    for (std::uint64_t gen : journals)
        if (gen < best) fs::remove(journal_path(gen), ignored);
    for (std::uint64_t gen : snapshots)
        if (gen < best) fs::remove(snapshot_path(gen), ignored);
    for (const auto& path : unfinished) fs::remove(path, ignored);
}

void Journal::open_journal(std::uint64_t valid_bytes) {
    const fs::path path = journal_path(generation_);
    journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (journal_fd_ < 0) throw io_failure("cannot open journal " + path.string());
    // A torn tail must not sit in front of the next record.
    if (::ftruncate(journal_fd_, static_cast<off_t>(valid_bytes)) != 0) throw io_failure("cannot truncate journal");
    ::fsync(journal_fd_);
    sync_dir(dir_);
    journal_bytes_ = valid_bytes;
}

std::uint64_t Journal::write(const Json& record) { return write_text(dump_record(record)); }

std::uint64_t Journal::write_text(const std::string& record) {
    const std::string header = frame_header(record, max_record_bytes_);
    std::lock_guard<std::mutex> lock(sync_mutex_);
    if (broken_) throw ArangoError(500, err::io_error, "journal is unusable after a failed write; restart the server");
    try {
        write_all(journal_fd_, header, record);
    } catch (...) {
        discard_partial_append();
        throw;
    }
    journal_bytes_ += header.size() + record.size();
    written_ += header.size() + record.size();
    sync_wanted_.notify_one();
    return written_;
}

void Journal::sync(std::uint64_t position) {
    std::unique_lock<std::mutex> lock(sync_mutex_);
    while (synced_ < position) {
        if (broken_) {
            errno = sync_error_;
            throw io_failure("journal sync failed; restart the server");
        }
        if (syncing_) {
            sync_done_.wait(lock);
            continue;
        }
        // The syncing thread has not got to it yet (a busy machine may not run it for a while),
        // so this caller syncs, its followers' records included.
        sync_once(lock);
    }
}

// The syncing thread: it starts a sync as soon as a record is written and none runs.
void Journal::sync_written() {
    std::unique_lock<std::mutex> lock(sync_mutex_);
    while (true) {
        sync_wanted_.wait(lock, [&] { return stopping_ || (!broken_ && !syncing_ && synced_ < written_); });
        if (broken_ || syncing_ || synced_ >= written_) return;  // stopping, with nothing left to sync
        sync_once(lock);
    }
}

// One sync, covering everything written before it began; called with the lock held and no sync
// running.
void Journal::sync_once(std::unique_lock<std::mutex>& lock) {
    syncing_ = true;
    const std::uint64_t target = written_;
    const int fd = journal_fd_;
    lock.unlock();
    const int failed = ::fdatasync(fd);
    const int error = errno;
    lock.lock();
    syncing_ = false;
    // After a failed sync the kernel may have dropped the pages it could not write, so no
    // later sync can prove them durable.
    if (failed) {
        broken_ = true;
        sync_error_ = error;
    } else {
        synced_ = std::max(synced_, target);
    }
    sync_done_.notify_all();
    sync_wanted_.notify_one();
}

std::uint64_t Journal::end() const {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    return written_;
}

// Replay stops at a broken record, so one left behind would hide every record after it.
void Journal::discard_partial_append() {
    if (::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0 || ::fdatasync(journal_fd_) != 0) {
        broken_ = true;
        sync_error_ = errno;
        sync_done_.notify_all();
    }
}

void Journal::compact_if_large() {
    if (snapshot_running_) return;
    if (journal_bytes_ > compact_bytes_ && journal_bytes_ > snapshot_bytes_) compact();
}

void Journal::compact() {
    wait_for_snapshot();
    begin_next_journal();
    SnapshotImage image = capture_snapshot();
    const std::uint64_t gen = generation_;
    snapshot_failed_ = false;
    snapshot_running_ = true;
    try {
        snapshot_thread_ = std::thread([this, gen, image = std::move(image)]() mutable {
            try {
                write_snapshot(gen, std::move(image));
                finish_snapshot(gen);
            } catch (const std::exception& e) {
                // The journals still hold every change, so a failed snapshot only postpones compaction.
                std::fprintf(stderr, "arangodb-standin: snapshot failed: %s\n", e.what());
                snapshot_failed_ = true;
            }
            snapshot_running_ = false;
        });
    } catch (...) {
        snapshot_running_ = false;
        throw;
    }
}

bool Journal::wait_for_snapshot() {
    if (snapshot_thread_.joinable()) snapshot_thread_.join();
    return !snapshot_failed_;
}

// Changes from here on go to the next journal, whose snapshot is the state at this moment.
void Journal::begin_next_journal() {
    const std::uint64_t next = generation_ + 1;
    const fs::path path = journal_path(next);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw io_failure("cannot create journal " + path.string());
    // Recovery finds the new journal by its name, so the name is on disk before any record.
    sync_dir(dir_);
    std::unique_lock<std::mutex> lock(sync_mutex_);
    sync_done_.wait(lock, [&] { return !syncing_; });
    // Writers whose records are in the old journal may still wait for their sync; it is done
    // here, since their next sync would go to the new file.
    if (!broken_ && synced_ < written_) {
        if (::fdatasync(journal_fd_) != 0) {
            broken_ = true;
            sync_error_ = errno;
        } else {
            synced_ = written_;
        }
        sync_done_.notify_all();
    }
    if (broken_) {
        ::close(fd);
        throw ArangoError(500, err::io_error, "journal sync failed; restart the server");
    }
    ::close(journal_fd_);
    journal_fd_ = fd;
    generation_ = next;
    journal_bytes_ = 0;
}

Journal::SnapshotImage Journal::capture_snapshot() const {
    SnapshotImage image;
    const std::size_t record_limit = std::min<std::size_t>(snapshot_record_bytes, max_record_bytes_);
    auto begin_record = [](std::size_t room) {
        std::string record;
        record.reserve(room);
        record.append(8, '\0');
        return record;
    };
    auto emit = [&](const Json& value) {
        std::string record = begin_record(64);
        append_json(record, value);
        check_record_size(record.size() - 8, max_record_bytes_);
        image.push_back(std::move(record));
    };
    for (const auto& name : store_.database_names()) {
        Database& db = store_.database(name);
        emit(Json{{"t", "db+"}, {"name", name}});
        for (const auto& [cname, c] : db.collections) {
            emit(collection_record(name, *c));
            for (const auto& index : c->indexes())
                emit(Json{{"t", "idx+"}, {"db", name}, {"c", cname}, {"def", index_def_json(index->def())}});
            // Documents go in docs records of bounded size; a full record's size is the room
            // reserved for the next, so most records are copied once.
            const std::string head = docs_record_head(name, store_.last_tick());
            std::string record = begin_record(8 + head.size() + 4096);
            record += head;
            std::size_t changes = 0;
            for (std::size_t pos = 0; pos < c->scan_end(); ++pos) {
                const Entry* e = c->at(pos);
                if (!e) continue;
                const std::size_t change_bytes = 12 + cname.size() + e->key.size() + e->packed.size();
                if (changes > 0 && record.size() - 8 + change_bytes > record_limit) {
                    const std::size_t room = record.size() + 4096;
                    check_record_size(record.size() - 8, max_record_bytes_);
                    image.push_back(std::move(record));
                    record = begin_record(room);
                    record += head;
                    changes = 0;
                }
                append_change(record, cname, e->key, &e->packed);
                ++changes;
            }
            if (changes > 0) {
                check_record_size(record.size() - 8, max_record_bytes_);
                image.push_back(std::move(record));
            }
        }
        for (const auto& [gname, def] : db.graphs) emit(Json{{"t", "graph"}, {"db", name}, {"name", gname}, {"def", def}});
    }
    emit(Json{{"t", "end"}});
    return image;
}

void Journal::write_snapshot(std::uint64_t gen, SnapshotImage image) {
    const fs::path tmp = snapshot_path(gen).string() + std::string(unfinished_suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw io_failure("cannot create snapshot");
    try {
        // Small records are gathered into one write; each record's memory goes once it is written.
        std::string pending;
        std::uint64_t written = 0;
        auto flush = [&](const std::string& data) {
            write_all(fd, data);
            // Writing back as it goes keeps the journal's syncs from waiting for a large backlog.
            const std::uint64_t begin = written;
            written += data.size();
            if (written / (8u << 20) != begin / (8u << 20))
                ::sync_file_range(fd, 0, static_cast<off_t>(written), SYNC_FILE_RANGE_WRITE);
        };
        for (auto& record : image) {
            frame_in_place(record, max_record_bytes_);
            if (record.size() < (64u << 10)) {
                pending += record;
            } else {
                if (!pending.empty()) flush(pending);
                pending.clear();
                flush(record);
            }
            if (pending.size() > (4u << 20)) {
                flush(pending);
                pending.clear();
            }
            std::string().swap(record);
        }
        if (!pending.empty()) flush(pending);
        if (::fsync(fd) != 0) throw io_failure("snapshot sync failed");
        // The older generations are deleted next, so the new one must read back whole first.
        if (!snapshot_complete(tmp, max_record_bytes_))
            throw ArangoError(500, err::io_error, "snapshot " + tmp.string() + " does not read back whole");
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    ::close(fd);
    fs::rename(tmp, snapshot_path(gen));
    sync_dir(dir_);
}

// The snapshot of `gen` is on disk whole: older snapshots and the journals it holds go.
void Journal::finish_snapshot(std::uint64_t gen) {
    snapshot_bytes_ = fs::file_size(snapshot_path(gen));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        auto older = generation_of(name, snapshot_prefix);
        if (!older) older = generation_of(name, journal_prefix);
        if (older && *older < gen) fs::remove(entry.path(), ignored);
    }
}

}  // namespace arangodb_standin
