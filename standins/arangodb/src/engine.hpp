#pragma once
// The server's state behind one lock: the store, the journal and the open cursors.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "executor.hpp"
#include "journal.hpp"
#include "parser.hpp"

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

    std::mutex& mutex() { return mutex_; }
    Store& store() { return store_; }

    // Runs a query atomically: every write it made is kept, or none. A query still running after
    // `max_runtime_seconds` (0: the default) is stopped and rolled back.
    QueryOutcome query(const std::string& db, std::string_view text, Json bind_vars, double max_runtime_seconds = 0);

    // Runs `work` with a change log; commits (journal) on success, rolls back on any error.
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
        if (journal_) journal_->append(record);
        apply();
        compact_if_large();
    }

    // Cursors hold the rows a client has yet to fetch; they expire when unused for their ttl.
    std::string open_cursor(Cursor cursor);
    Cursor* find_cursor(const std::string& id);
    bool drop_cursor(const std::string& id);
    void expire_cursors();

private:
    void commit(const std::string& db, Changes& changes);
    void compact_if_large();

    std::mutex mutex_;
    Store store_;
    ParseLimits limits_;
    std::unique_ptr<Journal> journal_;
    // Cursor ids are ticks in decimal; shorter texts are smaller numbers, so begin() is the oldest.
    struct OlderFirst {
        bool operator()(const std::string& a, const std::string& b) const {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        }
    };
    std::map<std::string, Cursor, OlderFirst> cursors_;
};

constexpr std::size_t max_open_cursors = 4096;
constexpr double default_max_runtime_seconds = 300;

}  // namespace arangodb_standin
