#pragma once
// Runs a parsed AQL query against one database. Writes go through DocumentWriter and are
// recorded in Changes, which the caller commits or rolls back as a whole.
#include <chrono>
#include <unordered_set>

#include "ast.hpp"
#include "documents.hpp"
#include "evaluator.hpp"
#include "memory.hpp"
#include "store.hpp"

namespace arangodb_standin {

struct QueryStats {
    std::uint64_t writes_executed = 0;
    std::uint64_t writes_ignored = 0;
    std::uint64_t scanned_full = 0;
    std::uint64_t scanned_index = 0;
    std::uint64_t filtered = 0;
    std::uint64_t document_lookups = 0;
    std::uint64_t peak_memory = 0;
};

class Executor : public QueryRunner {
public:
    // A query that holds more than `memory_limit` bytes (0: no limit) fails.
    Executor(Store& store, Database& db, Changes& changes, EvalContext& ctx,
             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
             std::uint64_t memory_limit = 0);

    // The rows of the top-level RETURN (empty for a query without one).
    std::vector<Val> run(ParsedQuery& query);
    QueryStats stats() const;

    Val run_subquery(const Query& query, const Env& env) override;
    Val collection_documents(const std::string& name) override;
    // Loops call this per row; the clock is read every few thousand calls.
    void check_limits() override;

private:
    struct LevelState;

    std::vector<Val> run_level(const Query& query, const Env& input);
    void push(LevelState& st, std::size_t k, Env& env);
    void run_for(LevelState& st, std::size_t k, Env& env);
    void run_limit(LevelState& st, std::size_t k, Env& env);
    void run_return(LevelState& st, const Op& op, Env& env);
    bool run_write(const Op& op, Env& env);
    std::vector<Env> apply_barrier(const Op& op, std::vector<Env> rows, const Env& input);
    std::vector<Env> sort_rows(const Op& op, std::vector<Env> rows);
    std::vector<Env> collect_rows(const Op& op, std::vector<Env> rows, const Env& input);
    // Documents an index can answer for a planned FOR; false when the plan does not apply at run time.
    bool index_candidates(const Op& op, const Collection& c, Env& env, std::vector<std::string>& out);
    bool index_entries(const IndexPlan& plan, const Collection& c, Env& env, std::vector<const Entry*>& entries);
    Val upsert_lookup(Collection& c, const Json& search);

    Store& store_;
    Database& db_;
    Changes& changes_;
    EvalContext& ctx_;
    Evaluator eval_;
    DocumentWriter writer_;
    QueryStats stats_;
    std::chrono::steady_clock::time_point deadline_;
    MemoryBudget memory_;
    std::uint32_t rows_since_check_ = 0;
    bool read_only_ = false;
};

// Chooses index lookups for FOR loops over collections (equality and IN filters that follow them).
void plan_indexes(Query& query, const Database& db);

}  // namespace arangodb_standin
