#pragma once
// The parsed form of an AQL query: operations per query level and expression trees.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "value.hpp"

namespace arangodb_standin {

struct Query;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
struct FunctionDef;

enum class ExprKind {
    Const,       // value
    Var,         // slot
    Attr,        // args[0].name
    Index,       // args[0][args[1]]
    Expand,      // args[0][* FILTER args[1] LIMIT args[3] RETURN args[2]], CURRENT in slot
    Not,         // !args[0]
    Neg,         // -args[0]
    Plus,        // +args[0]
    Binary,      // ((args[0] ops[0] args[1]) ops[1] args[2]) ...
    And,         // args[0] && args[1] && ...
    Or,          // args[0] || args[1] || ...
    Ternary,     // args[0] ? args[1] : args[2]; args[1] may be null for "?:"
    Range,       // args[0] .. args[1]
    Call,        // name(args...)
    Array,       // [args...]
    Object,      // {args[0]: args[1], ...}; keys are Const strings or computed expressions
    Subquery,    // (query)
    Collection,  // a collection named in an expression: all its documents
};

enum class BinaryOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn, Like, NotLike, RegexMatch, RegexNotMatch, Add, Sub, Mul, Div, Mod };

struct Expr {
    ExprKind kind;
    // A chain of binary operators is one node whatever its length, so long chains never deepen
    // the recursion that plans, evaluates or frees a tree.
    std::vector<BinaryOp> ops;
    Val value;
    int slot = -1;
    std::string name;
    std::vector<ExprPtr> args;
    std::unique_ptr<Query> subquery;
    const FunctionDef* function = nullptr;

    explicit Expr(ExprKind k) : kind(k) {}
    bool is_const() const { return kind == ExprKind::Const; }
};

enum class OpKind { For, Filter, Let, Sort, Limit, Collect, Return, Insert, Update, Replace, Remove, Upsert };

struct SortKey {
    ExprPtr expr;
    bool ascending = true;
};

struct Assignment {
    int slot = -1;
    std::string name;
    ExprPtr expr;
    std::string function;  // AGGREGATE only
};

// An equality or IN lookup that a FOR over a collection can answer from an index.
// An OR of such lookups is a Union: the documents any alternative finds, each once.
struct IndexPlan {
    enum class Kind { None, Primary, Id, EdgeFrom, EdgeTo, Secondary, Union } kind = Kind::None;
    std::string index_id;            // Secondary: which index
    std::vector<const Expr*> values;  // one per leading field (equality), evaluated per outer row
    bool in_list = false;             // the last value is an array of alternatives
    std::vector<IndexPlan> alternatives;  // Union
};

struct Op {
    OpKind kind;
    int slot = -1;        // For / Let variable
    ExprPtr expr;         // For source, Filter/Let/Return expression, write document or key
    ExprPtr with;         // UPDATE/REPLACE ... WITH; UPSERT insert document
    ExprPtr update;       // UPSERT update/replace document
    ExprPtr options;      // OPTIONS {...}
    std::string collection;  // For over a collection; write target
    bool distinct = false;   // RETURN DISTINCT
    bool upsert_replace = false;
    int old_slot = -1, new_slot = -1;
    std::vector<SortKey> sort;
    ExprPtr offset, count;   // LIMIT
    std::vector<Assignment> groups, aggregates;
    int count_slot = -1;     // WITH COUNT INTO
    int into_slot = -1;      // INTO
    ExprPtr into_expr;
    std::vector<std::pair<std::string, int>> into_names;  // the variables INTO captures
    IndexPlan plan;

    explicit Op(OpKind k) : kind(k) {}

    // A member of the constant OPTIONS object: its truth, or its text ("" when absent or not text).
    bool option_flag(const char* name, bool fallback) const {
        if (!options) return fallback;
        auto it = options->value->find(name);
        return it == options->value->end() ? fallback : truthy(*it);
    }
    std::string option_text(const char* name) const {
        if (!options) return {};
        auto it = options->value->find(name);
        return it != options->value->end() && it->is_string() ? it->get<std::string>() : std::string();
    }
};

struct Query {
    std::vector<Op> ops;
};

struct ParsedQuery {
    std::unique_ptr<Query> root;
    int slot_count = 0;
    std::set<std::string> collections;
    bool writes = false;
};

}  // namespace arangodb_standin
