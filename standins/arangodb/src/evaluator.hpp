#pragma once
// Expression evaluation. Subqueries and collection reads go back to the query runner.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ast.hpp"
#include "functions.hpp"

namespace arangodb_standin {

using Env = std::vector<Val>;

class QueryRunner {
public:
    virtual ~QueryRunner() = default;
    virtual Val run_subquery(const Query& query, const Env& env) = 0;
    virtual Val collection_documents(const std::string& name) = 0;
    // Called after each step that can build a large value.
    virtual void check_limits() = 0;
};

class Evaluator {
public:
    Evaluator(EvalContext& ctx, QueryRunner* runner) : ctx_(ctx), runner_(runner) {}
    Val eval(const Expr& e, Env& env);

private:
    Val checked(Val value) {
        if (runner_) runner_->check_limits();
        return value;
    }
    Val binary(const Expr& e, Env& env);
    Val apply(BinaryOp op, const Json& x, const Json& y);
    Val call(const Expr& e, Env& env);
    Val expand(const Expr& e, Env& env);
    Val range(const Expr& e, Env& env);
    Val index(const Val& base, const Json& at);
    const std::unordered_set<std::string>* constant_members(const Json& list);

    EvalContext& ctx_;
    QueryRunner* runner_;
    // The elements of long constant lists searched with IN, by the list's address in the query.
    std::unordered_map<const Json*, std::unordered_set<std::string>> constant_members_;
};

// For folding at parse time: expressions without variables, subqueries or collections.
Val evaluate_constant(const Expr& e, EvalContext& ctx);

constexpr std::size_t max_range_elements = 10'000'000;

}  // namespace arangodb_standin
