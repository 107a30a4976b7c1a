#include "engine.hpp"

#include <cstdio>

#include "errors.hpp"

namespace arangodb_standin {

Engine::Engine(std::optional<std::filesystem::path> data_dir, ParseLimits limits, std::uint64_t compact_bytes)
    : limits_(limits) {
    if (data_dir) journal_ = std::make_unique<Journal>(*data_dir, store_, compact_bytes);
}

QueryOutcome Engine::query(const std::string& db_name, std::string_view text, Json bind_vars,
                           double max_runtime_seconds) {
    auto started = std::chrono::steady_clock::now();
    if (max_runtime_seconds <= 0) max_runtime_seconds = default_max_runtime_seconds;
    auto deadline = started + std::chrono::microseconds(static_cast<long long>(std::min(max_runtime_seconds, 1e9) * 1e6));
    Database& db = store_.database(db_name);
    ParsedQuery parsed = parse_query(text, std::move(bind_vars), limits_);
    QueryOutcome outcome;
    EvalContext ctx;
    write(db_name, [&](Changes& changes) {
        Executor executor(store_, db, changes, ctx, deadline);
        outcome.rows = executor.run(parsed);
        outcome.stats = executor.stats();
        return 0;
    });
    for (auto& [name, c] : db.collections) c->compact_if_sparse();
    outcome.warnings = std::move(ctx.warnings);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

void Engine::commit(const std::string& db, Changes& changes) {
    if (changes.empty() || !journal_) return;
    journal_->append(docs_record(db, changes, store_.last_tick()));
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

std::string Engine::open_cursor(Cursor cursor) {
    expire_cursors();
    while (cursors_.size() >= max_open_cursors) cursors_.erase(cursors_.begin());
    cursor.expires = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(cursor.ttl_seconds * 1000));
    std::string id = std::to_string(store_.tick());
    cursors_.emplace(id, std::move(cursor));
    return id;
}

Cursor* Engine::find_cursor(const std::string& id) {
    expire_cursors();
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return nullptr;
    it->second.expires = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long long>(it->second.ttl_seconds * 1000));
    return &it->second;
}

bool Engine::drop_cursor(const std::string& id) { return cursors_.erase(id) > 0; }

void Engine::expire_cursors() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = cursors_.begin(); it != cursors_.end();)
        it = it->second.expires < now ? cursors_.erase(it) : std::next(it);
}

}  // namespace arangodb_standin
