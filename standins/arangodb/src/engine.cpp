#include "engine.hpp"

#include <cstdio>

#include "errors.hpp"

namespace arangodb_standin {

Engine::Engine(std::optional<std::filesystem::path> data_dir, ParseLimits limits, std::uint64_t compact_bytes)
    : limits_(limits) {
    if (data_dir) journal_ = std::make_unique<Journal>(*data_dir, store_, compact_bytes);
}

QueryOutcome Engine::query(const std::string& db_name, std::string_view text, Json bind_vars,
                           double max_runtime_seconds, std::uint64_t memory_limit_bytes) {
    auto started = std::chrono::steady_clock::now();
    if (max_runtime_seconds <= 0) max_runtime_seconds = default_max_runtime_seconds;
    auto deadline = started + std::chrono::microseconds(static_cast<long long>(std::min(max_runtime_seconds, 1e9) * 1e6));
    const std::uint64_t memory_limit = memory_limit_bytes ? memory_limit_bytes : default_query_memory_limit;
    {
        auto lock = read_lock();
        store_.database(db_name);
    }
    // Parsing needs no store, so it happens outside the lock and decides which lock the query takes.
    ParsedQuery parsed = parse_query(text, std::move(bind_vars), limits_);
    QueryOutcome outcome;
    if (!parsed.writes) {
        auto lock = read_lock();
        Changes none;
        outcome = run_query(store_.database(db_name), parsed, none, deadline, memory_limit);
    } else {
        outcome = alone([&] {
            Database& db = store_.database(db_name);
            QueryOutcome written = write(db_name, [&](Changes& changes) {
                return run_query(db, parsed, changes, deadline, memory_limit);
            });
            for (auto& [name, c] : db.collections) c->compact_if_sparse();
            return written;
        });
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

QueryOutcome Engine::run_query(Database& db, ParsedQuery& parsed, Changes& changes,
                               std::chrono::steady_clock::time_point deadline, std::uint64_t memory_limit) {
    QueryOutcome outcome;
    EvalContext ctx;
    Executor executor(store_, db, changes, ctx, deadline, memory_limit);
    outcome.rows = executor.run(parsed);
    outcome.stats = executor.stats();
    outcome.warnings = std::move(ctx.warnings);
    return outcome;
}

void Engine::commit(const std::string& db, Changes& changes) {
    if (changes.empty() || !journal_) return;
    journal_->write_text(docs_record(db, changes, store_.last_tick()));
}

void Engine::record(const Json& record) {
    record_then_apply(record, [] {});
}

void Engine::compact_if_large() {
    if (!journal_) return;
    // The change is durable in the journal already; a failed snapshot only postpones compaction.
    try {
        journal_->compact_if_large();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "arangodb-standin: snapshot failed: %s\n", e.what());
    }
}

void Engine::make_durable(std::unique_lock<WriterFirstMutex>& lock, std::uint64_t before) {
    const std::uint64_t after = journal_end();
    lock.unlock();
    if (after != before) journal_->sync(after);
}

void Engine::keep_cursor(const std::string& id, Cursor cursor) {
    std::lock_guard<std::mutex> lock(cursor_mutex_);
    expire_cursors();
    while (cursors_.size() >= max_open_cursors) cursors_.erase(cursors_.begin());
    cursor.expires = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(cursor.ttl_seconds * 1000));
    cursors_.insert_or_assign(id, std::move(cursor));
}

std::string Engine::open_cursor(Cursor cursor) {
    std::string id = new_cursor_id();
    keep_cursor(id, std::move(cursor));
    return id;
}

bool Engine::with_cursor(const std::string& id, const std::function<void(Cursor&)>& use) {
    std::lock_guard<std::mutex> lock(cursor_mutex_);
    expire_cursors();
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return false;
    it->second.expires = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long long>(it->second.ttl_seconds * 1000));
    use(it->second);
    return true;
}

bool Engine::has_cursor(const std::string& id) {
    return with_cursor(id, [](Cursor&) {});
}

bool Engine::drop_cursor(const std::string& id) {
    std::lock_guard<std::mutex> lock(cursor_mutex_);
    return cursors_.erase(id) > 0;
}

void Engine::expire_cursors() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = cursors_.begin(); it != cursors_.end();)
        it = it->second.expires < now ? cursors_.erase(it) : std::next(it);
}

}  // namespace arangodb_standin
