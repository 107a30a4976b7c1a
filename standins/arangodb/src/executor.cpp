#include "executor.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "errors.hpp"

namespace arangodb_standin {

namespace {

bool is_barrier(const Op& op) { return op.kind == OpKind::Sort || op.kind == OpKind::Collect; }

bool is_write(OpKind kind) {
    return kind == OpKind::Insert || kind == OpKind::Update || kind == OpKind::Replace || kind == OpKind::Remove ||
           kind == OpKind::Upsert;
}

WriteOptions write_options(const Op& op) {
    WriteOptions w;
    w.keep_null = op.option_flag("keepNull", true);
    w.merge_objects = op.option_flag("mergeObjects", true);
    w.overwrite_mode = op.option_text("overwriteMode");
    if (w.overwrite_mode.empty() && op.option_flag("overwrite", false)) w.overwrite_mode = "replace";
    return w;
}

// ---------------------------------------------------------------- index planning

// An attribute path read from the loop variable: doc.a.b (or doc["a"]["b"]) -> "a.b".
bool attribute_path(const Expr& e, int slot, std::string& path) {
    std::string name;
    if (e.kind == ExprKind::Attr) name = e.name;
    else if (e.kind == ExprKind::Index && e.args[1]->is_const() && e.args[1]->value->is_string())
        name = e.args[1]->value->get<std::string>();
    else
        return false;
    if (e.args[0]->kind == ExprKind::Var && e.args[0]->slot == slot) {
        path = name;
        return true;
    }
    std::string inner;
    if (!attribute_path(*e.args[0], slot, inner)) return false;
    path = inner + "." + name;
    return true;
}

// True when the expression can be evaluated before the loop variable exists.
bool invariant(const Expr& e, int slot) {
    switch (e.kind) {
        case ExprKind::Var: return e.slot < slot;
        case ExprKind::Subquery:
        case ExprKind::Collection:
        case ExprKind::Expand: return false;
        case ExprKind::Call:
            if (!e.function->pure && e.name != "DOCUMENT") return false;
            break;
        default: break;
    }
    for (const auto& arg : e.args)
        if (arg && !invariant(*arg, slot)) return false;
    return true;
}

void conjuncts(const Expr& e, std::vector<const Expr*>& out) {
    if (e.kind == ExprKind::And) {
        for (const auto& arg : e.args) conjuncts(*arg, out);
    } else {
        out.push_back(&e);
    }
}

struct Condition {
    std::string path;
    const Expr* value;
    bool in_list;
};

// The equality and IN conditions on the loop variable among the conjuncts of `e`.
void conditions_of(const Expr& e, int slot, std::vector<Condition>& out) {
    std::vector<const Expr*> parts;
    conjuncts(e, parts);
    for (const Expr* part : parts) {
        if (part->kind != ExprKind::Binary || part->args.size() != 2) continue;
        const Expr& l = *part->args[0];
        const Expr& r = *part->args[1];
        std::string path;
        if (part->ops[0] == BinaryOp::Eq) {
            if (attribute_path(l, slot, path) && invariant(r, slot)) out.push_back({path, &r, false});
            else if (attribute_path(r, slot, path) && invariant(l, slot)) out.push_back({path, &l, false});
        } else if (part->ops[0] == BinaryOp::In) {
            if (attribute_path(l, slot, path) && invariant(r, slot)) out.push_back({path, &r, true});
        }
    }
}

// The FILTERs that directly follow a FOR (LETs may sit between them).
std::vector<const Expr*> loop_filters(const Query& query, std::size_t for_index) {
    std::vector<const Expr*> out;
    for (std::size_t k = for_index + 1; k < query.ops.size(); ++k) {
        const Op& op = query.ops[k];
        if (op.kind == OpKind::Let) continue;
        if (op.kind != OpKind::Filter) break;
        out.push_back(op.expr.get());
    }
    return out;
}

const Condition* find_condition(const std::vector<Condition>& conds, const std::string& path, bool allow_in) {
    for (const auto& c : conds)
        if (c.path == path && !c.in_list) return &c;
    if (allow_in)
        for (const auto& c : conds)
            if (c.path == path) return &c;
    return nullptr;
}

bool choose_plan(const std::vector<Condition>& conds, const Collection& c, IndexPlan& plan) {
    plan = IndexPlan{};
    if (conds.empty()) return false;
    auto single = [&](IndexPlan::Kind kind, const Condition* cond) {
        plan.kind = kind;
        plan.values = {cond->value};
        plan.in_list = cond->in_list;
        return true;
    };
    if (auto cond = find_condition(conds, "_key", true)) return single(IndexPlan::Kind::Primary, cond);
    if (auto cond = find_condition(conds, "_id", true)) return single(IndexPlan::Kind::Id, cond);
    if (c.is_edge()) {
        if (auto cond = find_condition(conds, "_from", true)) return single(IndexPlan::Kind::EdgeFrom, cond);
        if (auto cond = find_condition(conds, "_to", true)) return single(IndexPlan::Kind::EdgeTo, cond);
    }
    std::size_t best = 0;
    for (const auto& index : c.indexes()) {
        const auto& fields = index->def().fields;
        std::vector<const Expr*> values;
        bool in_list = false;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const Condition* cond = find_condition(conds, fields[f], f == 0);
            if (!cond) break;
            if (index->def().sparse && cond->value->is_const() && cond->value->value->is_null()) break;
            values.push_back(cond->value);
            if (cond->in_list) {
                in_list = true;
                break;
            }
        }
        if (values.size() > best) {
            best = values.size();
            plan.kind = IndexPlan::Kind::Secondary;
            plan.index_id = index->def().id;
            plan.values = values;
            plan.in_list = in_list;
        }
    }
    return best > 0;
}

void disjuncts(const Expr& e, std::vector<const Expr*>& out) {
    if (e.kind == ExprKind::Or) {
        for (const auto& arg : e.args) disjuncts(*arg, out);
    } else {
        out.push_back(&e);
    }
}

// An OR whose every branch can use an index becomes a union of lookups.
bool choose_union(const Expr& condition, int slot, const Collection& c, IndexPlan& plan) {
    std::vector<const Expr*> branches;
    disjuncts(condition, branches);
    if (branches.size() < 2) return false;
    IndexPlan out;
    out.kind = IndexPlan::Kind::Union;
    for (const Expr* branch : branches) {
        std::vector<Condition> conds;
        conditions_of(*branch, slot, conds);
        IndexPlan alternative;
        if (!choose_plan(conds, c, alternative)) return false;
        out.alternatives.push_back(std::move(alternative));
    }
    plan = std::move(out);
    return true;
}

// How many documents a plan would read, counted no further than `cap`, when its values are known
// before the loop runs (constants, bind parameters); nullopt when they come from an outer loop.
std::optional<std::size_t> planned_reads(const IndexPlan& plan, const Collection& c, std::size_t cap) {
    if (plan.kind == IndexPlan::Kind::Union) {
        std::size_t total = 0;
        for (const auto& alternative : plan.alternatives) {
            auto reads = planned_reads(alternative, c, cap);
            if (!reads) return std::nullopt;
            total += *reads;
        }
        return total;
    }
    std::vector<const Json*> key;
    for (const Expr* value : plan.values) {
        if (!value->is_const()) return std::nullopt;
        key.push_back(value->value.get());
    }
    const SecondaryIndex* index = nullptr;
    switch (plan.kind) {
        case IndexPlan::Kind::Primary:
        case IndexPlan::Kind::Id:
            return plan.in_list && key.back()->is_array() ? key.back()->size() : 1;
        case IndexPlan::Kind::EdgeFrom:
        case IndexPlan::Kind::EdgeTo: index = c.edge_index(plan.kind == IndexPlan::Kind::EdgeFrom); break;
        case IndexPlan::Kind::Secondary:
            for (const auto& candidate : c.indexes())
                if (candidate->def().id == plan.index_id) index = candidate.get();
            break;
        default: break;
    }
    if (!index) return std::nullopt;
    if (!plan.in_list) return index->count(key, cap);
    std::size_t total = 0;
    if (key.back()->is_array())
        for (const auto& probe : *key.back()) {
            key.back() = &probe;
            total += index->count(key, cap);
        }
    return total;
}

// An index plan for the FILTERs after a FOR: the equalities among their conjuncts, or a union of
// lookups for an OR. With both at hand, the one that reads fewer documents wins (a repository's
// every entity against the few of one file name, say), as the server's optimizer would choose by
// its estimates.
void plan_for(Query& query, std::size_t k, const Collection& c) {
    constexpr std::size_t CAP = 1024;
    Op& op = query.ops[k];
    op.plan = IndexPlan{};
    const auto filters = loop_filters(query, k);
    std::vector<Condition> conds;
    for (const Expr* filter : filters) conditions_of(*filter, op.slot, conds);
    const bool equalities = choose_plan(conds, c, op.plan);
    for (const Expr* filter : filters) {
        std::vector<const Expr*> parts;
        conjuncts(*filter, parts);
        for (const Expr* part : parts) {
            IndexPlan alternative;
            if (part->kind != ExprKind::Or || !choose_union(*part, op.slot, c, alternative)) continue;
            if (equalities) {
                auto union_reads = planned_reads(alternative, c, CAP);
                auto equality_reads = planned_reads(op.plan, c, CAP);
                if (!union_reads || !equality_reads || *union_reads >= *equality_reads) continue;
            }
            op.plan = std::move(alternative);
            return;
        }
    }
}

void plan_expr(Expr& e, const Database& db);

void plan_query(Query& query, const Database& db) {
    for (std::size_t k = 0; k < query.ops.size(); ++k) {
        Op& op = query.ops[k];
        for (Expr* e : {op.expr.get(), op.with.get(), op.update.get()})
            if (e) plan_expr(*e, db);
        for (auto& key : op.sort) plan_expr(*key.expr, db);
        for (auto& g : op.groups) plan_expr(*g.expr, db);
        for (auto& a : op.aggregates) plan_expr(*a.expr, db);
        if (op.into_expr) plan_expr(*op.into_expr, db);
        if (op.kind == OpKind::For && !op.collection.empty())
            if (const Collection* c = db.find(op.collection)) plan_for(query, k, *c);
    }
}

void plan_expr(Expr& e, const Database& db) {
    if (e.subquery) plan_query(*e.subquery, db);
    for (auto& arg : e.args)
        if (arg) plan_expr(*arg, db);
}

}  // namespace

void plan_indexes(Query& query, const Database& db) { plan_query(query, db); }

// ---------------------------------------------------------------- execution

struct Executor::LevelState {
    const Query& query;
    std::vector<Val>& results;
    std::size_t segment_end = 0;
    std::size_t reached = 0;  // one past the index of the furthest LIMIT that is exhausted
    std::vector<Env> buffer;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> limits;  // per op: rows seen, rows passed
    std::unordered_set<std::string> distinct;
};

Executor::Executor(Store& store, Database& db, Changes& changes, EvalContext& ctx,
                   std::chrono::steady_clock::time_point deadline, std::uint64_t memory_limit)
    : store_(store), db_(db), changes_(changes), ctx_(ctx), eval_(ctx, this), writer_(store, changes),
      deadline_(deadline), memory_(memory_limit) {
    ctx_.db = &db_;
}

QueryStats Executor::stats() const {
    QueryStats out = stats_;
    out.peak_memory = memory_.peak();
    return out;
}

void Executor::check_limits() {
    // Two counter reads: cheap enough for every row, and one row can be large.
    memory_.check();
    if (++rows_since_check_ < 4096) return;
    rows_since_check_ = 0;
    if (std::chrono::steady_clock::now() > deadline_)
        throw ArangoError(410, err::query_killed, "query killed: it ran longer than its maximum runtime");
}

std::vector<Val> Executor::run(ParsedQuery& query) {
    read_only_ = !query.writes;
    for (const auto& name : query.collections) db_.get(name);
    plan_indexes(*query.root, db_);
    Env env(static_cast<std::size_t>(query.slot_count));
    return run_level(*query.root, env);
}

Val Executor::run_subquery(const Query& query, const Env& env) {
    auto rows = run_level(query, env);
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(rows.size());
    for (auto& row : rows) out.push_back(*row);
    return make_val(std::move(out));
}

Val Executor::collection_documents(const std::string& name) {
    const Collection& c = db_.get(name);
    Json out = Json::array();
    for (std::size_t pos = 0; pos < c.scan_end(); ++pos)
        if (const Entry* e = c.at(pos)) out.push_back(*c.document(e));
    stats_.scanned_full += out.size();
    return make_val(std::move(out));
}

std::vector<Val> Executor::run_level(const Query& query, const Env& input) {
    std::vector<Val> results;
    LevelState st{query, results, 0, 0, {}, {}, {}};
    st.limits.assign(query.ops.size(), {0, 0});
    std::vector<Env> rows{input};
    std::size_t i = 0;
    while (true) {
        std::size_t j = i;
        while (j < query.ops.size() && !is_barrier(query.ops[j])) ++j;
        st.segment_end = j;
        st.buffer.clear();
        st.reached = 0;
        for (auto& row : rows) {
            if (st.reached) break;
            push(st, i, row);
        }
        if (j == query.ops.size()) break;
        rows = apply_barrier(query.ops[j], std::move(st.buffer), input);
        i = j + 1;
    }
    return results;
}

void Executor::push(LevelState& st, std::size_t k, Env& env) {
    if (k == st.segment_end) {
        if (k < st.query.ops.size()) st.buffer.push_back(env);
        return;
    }
    const Op& op = st.query.ops[k];
    switch (op.kind) {
        case OpKind::For: return run_for(st, k, env);
        case OpKind::Filter:
            if (truthy(*eval_.eval(*op.expr, env))) push(st, k + 1, env);
            else ++stats_.filtered;
            return;
        case OpKind::Let:
            env[op.slot] = eval_.eval(*op.expr, env);
            return push(st, k + 1, env);
        case OpKind::Limit: return run_limit(st, k, env);
        case OpKind::Return: return run_return(st, op, env);
        default:
            if (is_write(op.kind) && run_write(op, env)) push(st, k + 1, env);
            return;
    }
}

void Executor::run_for(LevelState& st, std::size_t k, Env& env) {
    const Op& op = st.query.ops[k];
    auto stop = [&] { return st.reached && k + 1 < st.reached; };
    if (op.collection.empty()) {
        Val source = eval_.eval(*op.expr, env);
        if (!source->is_array())
            throw ArangoError(400, err::query_array_expected,
                              std::string("collection or array expected as operand to FOR loop; you provided a value of type '") +
                                  type_name(*source) + "'");
        for (const auto& item : *source) {
            check_limits();
            env[op.slot] = member_of(source, item);
            push(st, k + 1, env);
            if (stop()) break;
        }
        return;
    }
    Collection& c = db_.get(op.collection);
    std::vector<std::string> candidates;
    if (op.plan.kind != IndexPlan::Kind::None && index_candidates(op, c, env, candidates)) {
        stats_.scanned_index += candidates.size();
        for (const auto& key : candidates) {
            // One the loop's own writes removed meanwhile is skipped, as the full scan skips it.
            const Entry* entry = c.find_entry(key);
            if (!entry) continue;
            check_limits();
            env[op.slot] = c.document(entry);
            push(st, k + 1, env);
            if (stop()) break;
        }
        return;
    }
    const std::size_t end = c.scan_end();
    for (std::size_t pos = 0; pos < end; ++pos) {
        const Entry* entry = c.at(pos);
        if (!entry) continue;
        check_limits();
        ++stats_.scanned_full;
        env[op.slot] = c.document(entry);
        push(st, k + 1, env);
        if (stop()) break;
    }
}

// The candidates' keys, not their documents: each is unpacked when the loop reaches it, so a loop
// over a hundred thousand candidates (removing a repository) holds one unpacked document at a
// time rather than all of them, which took three times their stored size.
bool Executor::index_candidates(const Op& op, const Collection& c, Env& env, std::vector<std::string>& out) {
    std::vector<const Entry*> entries;
    if (!index_entries(op.plan, c, env, entries)) return false;
    out.reserve(entries.size());
    if (op.plan.kind == IndexPlan::Kind::Union) {
        std::unordered_set<const Entry*> seen;
        for (const Entry* entry : entries)
            if (seen.insert(entry).second) out.push_back(entry->key);
        return true;
    }
    for (const Entry* entry : entries) out.push_back(entry->key);
    return true;
}

bool Executor::index_entries(const IndexPlan& plan, const Collection& c, Env& env, std::vector<const Entry*>& entries) {
    if (plan.kind == IndexPlan::Kind::Union) {
        for (const auto& alternative : plan.alternatives)
            if (!index_entries(alternative, c, env, entries)) return false;
        return true;
    }
    std::vector<Val> values;
    for (const Expr* e : plan.values) values.push_back(eval_.eval(*e, env));
    // IN lists become one probe per distinct value.
    std::vector<Json> probes;
    if (plan.in_list) {
        const Json& list = *values.back();
        if (list.is_array()) {
            std::unordered_set<std::string> seen;
            for (const auto& v : list)
                if (seen.insert(canonical(v)).second) probes.push_back(v);
        }
    } else {
        probes.push_back(*values.back());
    }
    auto add_key = [&](std::string_view key) {
        if (const Entry* entry = c.find_entry(key)) entries.push_back(entry);
    };
    for (const Json& probe : probes) {
        switch (plan.kind) {
            case IndexPlan::Kind::Primary:
                if (probe.is_string()) add_key(probe.get_ref<const std::string&>());
                break;
            case IndexPlan::Kind::Id:
                if (probe.is_string()) {
                    const auto& id = probe.get_ref<const std::string&>();
                    auto slash = id.find('/');
                    if (slash == c.name().size() && id.compare(0, slash, c.name()) == 0)
                        add_key(std::string_view(id).substr(slash + 1));
                }
                break;
            case IndexPlan::Kind::EdgeFrom:
            case IndexPlan::Kind::EdgeTo:
                c.edge_index(plan.kind == IndexPlan::Kind::EdgeFrom)->lookup({&probe}, entries);
                break;
            case IndexPlan::Kind::Secondary: {
                const SecondaryIndex* index = nullptr;
                for (const auto& candidate : c.indexes())
                    if (candidate->def().id == plan.index_id) index = candidate.get();
                if (!index) return false;
                std::vector<const Json*> key;
                for (std::size_t i = 0; i + 1 < values.size(); ++i) key.push_back(values[i].get());
                key.push_back(&probe);
                if (index->def().sparse)
                    for (const Json* v : key)
                        if (v->is_null()) return false;
                index->lookup(key, entries);
                break;
            }
            case IndexPlan::Kind::None:
            case IndexPlan::Kind::Union: return false;
        }
    }
    return true;
}

void Executor::run_limit(LevelState& st, std::size_t k, Env& env) {
    const Op& op = st.query.ops[k];
    // Both are non-negative (checked when parsed); a huge one means no bound.
    auto offset = op.offset ? static_cast<std::uint64_t>(saturating_int(op.offset->value->get<double>())) : 0;
    const Json& limit = *op.count->value;
    auto count = limit.is_null() ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(saturating_int(limit.get<double>()));
    auto& [seen, passed] = st.limits[k];
    if (passed >= count) {
        st.reached = std::max(st.reached, k + 1);
        return;
    }
    if (seen++ < offset) return;
    ++passed;
    push(st, k + 1, env);
    if (passed >= count) st.reached = std::max(st.reached, k + 1);
}

void Executor::run_return(LevelState& st, const Op& op, Env& env) {
    Val v = eval_.eval(*op.expr, env);
    if (op.distinct && !st.distinct.insert(canonical(*v)).second) return;
    st.results.push_back(detached(std::move(v)));
}

// ---------------------------------------------------------------- writes

Val Executor::upsert_lookup(Collection& c, const Json& search) {
    auto key = search.find("_key");
    if (key != search.end()) {
        if (!key->is_string()) return nullptr;
        Val doc = c.get(key->get<std::string>());
        if (!doc) return nullptr;
        ++stats_.scanned_index;
        for (auto it = search.begin(); it != search.end(); ++it) {
            auto have = doc->find(it.key());
            if (!equals(have == doc->end() ? null_json() : *have, *it)) return nullptr;
        }
        return doc;
    }
    auto matches = [&](const Json& doc) {
        for (auto it = search.begin(); it != search.end(); ++it) {
            auto have = doc.find(it.key());
            if (!equals(have == doc.end() ? null_json() : *have, *it)) return false;
        }
        return true;
    };
    // The index covering the most leading search attributes narrows the candidates.
    const SecondaryIndex* best = nullptr;
    std::vector<const Json*> best_key;
    auto consider = [&](const SecondaryIndex* index) {
        std::vector<const Json*> key;
        for (const auto& field : index->def().fields) {
            auto it = search.find(field);
            if (it == search.end() || (index->def().sparse && it->is_null())) break;
            key.push_back(&*it);
        }
        if (key.size() > best_key.size()) {
            best = index;
            best_key = key;
        }
    };
    for (const auto& index : c.indexes()) consider(index.get());
    if (c.is_edge()) {
        consider(c.edge_index(true));
        consider(c.edge_index(false));
    }
    if (best) {
        std::vector<const Entry*> entries;
        best->lookup(best_key, entries);
        stats_.scanned_index += entries.size();
        for (const Entry* e : entries)
            if (Val doc = c.document(e); matches(*doc)) return doc;
        return nullptr;
    }
    for (std::size_t pos = 0; pos < c.scan_end(); ++pos) {
        const Entry* e = c.at(pos);
        if (!e) continue;
        ++stats_.scanned_full;
        if (Val doc = c.document(e); matches(*doc)) return doc;
    }
    return nullptr;
}

bool Executor::run_write(const Op& op, Env& env) {
    // Such a query runs beside other readers, where a write would race them.
    if (read_only_) throw ArangoError(500, err::internal, "internal error: a write in a query parsed as read-only");
    Collection& c = db_.get(op.collection);
    const WriteOptions options = write_options(op);
    const bool ignore_errors = op.option_flag("ignoreErrors", false);
    const bool ignore_revs = op.option_flag("ignoreRevs", true);
    try {
        WriteResult result;
        switch (op.kind) {
            case OpKind::Insert: {
                Val doc = eval_.eval(*op.expr, env);
                result = writer_.insert(c, *doc, options);
                break;
            }
            case OpKind::Update:
            case OpKind::Replace: {
                Val selector = eval_.eval(*op.expr, env);
                Val body = op.with ? eval_.eval(*op.with, env) : selector;
                std::string key = key_of_selector(*selector, c);
                std::optional<std::string> rev;
                if (!ignore_revs && selector->is_object() && selector->contains("_rev") && (*selector)["_rev"].is_string())
                    rev = (*selector)["_rev"].get<std::string>();
                result = op.kind == OpKind::Update ? writer_.update(c, key, *body, options, rev)
                                                   : writer_.replace(c, key, *body, rev);
                break;
            }
            case OpKind::Remove: {
                Val selector = eval_.eval(*op.expr, env);
                result = writer_.remove(c, key_of_selector(*selector, c));
                break;
            }
            case OpKind::Upsert: {
                Val search = eval_.eval(*op.expr, env);
                if (!search->is_object())
                    throw ArangoError(400, err::query_function_argument_type_mismatch,
                                      "UPSERT search document must be an object");
                ++stats_.document_lookups;
                Val found = upsert_lookup(c, *search);
                if (found) {
                    env[op.old_slot] = found;
                    Val patch = eval_.eval(*op.update, env);
                    const std::string key = (*found)["_key"].get<std::string>();
                    result = op.upsert_replace ? writer_.replace(c, key, *patch, std::nullopt, found)
                                               : writer_.update(c, key, *patch, options, std::nullopt, found);
                } else {
                    env[op.old_slot] = null_val();
                    Val doc = eval_.eval(*op.with, env);
                    result = writer_.insert(c, *doc, WriteOptions{});
                }
                break;
            }
            default: return false;
        }
        ++stats_.writes_executed;
        // A document left as it was (overwriteMode "ignore") has no new version, and such an
        // INSERT declares no OLD.
        if (op.old_slot >= 0) env[op.old_slot] = result.old_doc && !result.ignored ? result.old_doc : null_val();
        env[op.new_slot] = result.new_doc && !result.ignored ? result.new_doc : null_val();
        return true;
    } catch (const ArangoError&) {
        if (!ignore_errors) throw;
        ++stats_.writes_ignored;
        return false;
    }
}

// ---------------------------------------------------------------- SORT and COLLECT

std::vector<Env> Executor::apply_barrier(const Op& op, std::vector<Env> rows, const Env& input) {
    if (op.kind == OpKind::Sort) return sort_rows(op, std::move(rows));
    return collect_rows(op, std::move(rows), input);
}

std::vector<Env> Executor::sort_rows(const Op& op, std::vector<Env> rows) {
    std::vector<std::pair<std::vector<Val>, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<Val> keys;
        for (const auto& key : op.sort) keys.push_back(eval_.eval(*key.expr, rows[i]));
        keyed.emplace_back(std::move(keys), i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        for (std::size_t k = 0; k < op.sort.size(); ++k) {
            int c = compare(*a.first[k], *b.first[k]);
            if (c) return op.sort[k].ascending ? c < 0 : c > 0;
        }
        return false;
    });
    std::vector<Env> out;
    out.reserve(rows.size());
    for (auto& [keys, i] : keyed) out.push_back(std::move(rows[i]));
    return out;
}

namespace {

struct KeyLess {
    bool operator()(const std::vector<Json>& a, const std::vector<Json>& b) const {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (int c = compare(a[i], b[i])) return c < 0;
        return false;
    }
};

Json aggregate(const std::string& function, const std::vector<Json>& values) {
    if (function == "LENGTH" || function == "COUNT") return Json(values.size());
    if (function == "PUSH") return Json(values);
    std::vector<Json> present;
    for (const auto& v : values)
        if (!v.is_null()) present.push_back(v);
    if (function == "SUM" || function == "AVERAGE" || function == "AVG") {
        double total = 0;
        for (const auto& v : present) total += to_double(v);
        if (function == "SUM") return number_json(total);
        return present.empty() ? Json() : number_json(total / static_cast<double>(present.size()));
    }
    if (function == "MIN" || function == "MAX") {
        const Json* best = nullptr;
        for (const auto& v : present)
            if (!best || (function == "MIN" ? compare(v, *best) < 0 : compare(v, *best) > 0)) best = &v;
        return best ? *best : Json();
    }
    // UNIQUE, SORTED_UNIQUE, COUNT_DISTINCT, COUNT_UNIQUE
    Json unique = Json::array();
    std::unordered_set<std::string> seen;
    for (const auto& v : present)
        if (seen.insert(canonical(v)).second) unique.push_back(v);
    if (function == "COUNT_DISTINCT" || function == "COUNT_UNIQUE") return Json(unique.size());
    if (function == "SORTED_UNIQUE")
        std::stable_sort(unique.begin(), unique.end(), [](const Json& a, const Json& b) { return compare(a, b) < 0; });
    return unique;
}

}  // namespace

std::vector<Env> Executor::collect_rows(const Op& op, std::vector<Env> rows, const Env& input) {
    struct Group {
        Env env;
        std::uint64_t count = 0;
        Json into = Json::array();
        std::vector<std::vector<Json>> aggregate_values;
    };
    std::map<std::vector<Json>, Group, KeyLess> groups;
    for (auto& row : rows) {
        std::vector<Json> key;
        for (const auto& g : op.groups) key.push_back(*eval_.eval(*g.expr, row));
        auto [it, fresh] = groups.try_emplace(std::move(key));
        Group& group = it->second;
        if (fresh) {
            group.env = row;
            group.aggregate_values.resize(op.aggregates.size());
        }
        ++group.count;
        for (std::size_t a = 0; a < op.aggregates.size(); ++a)
            group.aggregate_values[a].push_back(*eval_.eval(*op.aggregates[a].expr, row));
        if (op.into_slot >= 0) {
            if (op.into_expr) {
                group.into.push_back(*eval_.eval(*op.into_expr, row));
            } else {
                Json item = Json::object();
                for (const auto& [name, slot] : op.into_names) item[name] = row[slot] ? *row[slot] : Json();
                group.into.push_back(std::move(item));
            }
        }
    }
    if (groups.empty() && op.groups.empty()) {
        Group& group = groups[{}];
        group.env = input;
        group.aggregate_values.resize(op.aggregates.size());
    }
    std::vector<Env> out;
    out.reserve(groups.size());
    for (auto& [key, group] : groups) {
        Env env = std::move(group.env);
        for (std::size_t g = 0; g < op.groups.size(); ++g) env[op.groups[g].slot] = make_val(key[g]);
        for (std::size_t a = 0; a < op.aggregates.size(); ++a)
            env[op.aggregates[a].slot] = make_val(aggregate(op.aggregates[a].function, group.aggregate_values[a]));
        if (op.count_slot >= 0) env[op.count_slot] = make_val(Json(group.count));
        if (op.into_slot >= 0) env[op.into_slot] = make_val(std::move(group.into));
        out.push_back(std::move(env));
    }
    return out;
}

}  // namespace arangodb_standin
