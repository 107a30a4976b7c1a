#include "evaluator.hpp"

#include <cmath>

#include "errors.hpp"

namespace arangodb_standin {

namespace {

bool in_array(const Json& needle, const Json& haystack) {
    if (!haystack.is_array()) return false;
    for (const auto& item : haystack)
        if (equals(needle, item)) return true;
    return false;
}

}  // namespace

// Shared with the REGEX_* functions through functions.cpp.
bool regex_test(EvalContext& ctx, const std::string& text, const std::string& pattern, bool case_insensitive);

Val Evaluator::eval(const Expr& e, Env& env) {
    switch (e.kind) {
        case ExprKind::Const: return e.value;
        case ExprKind::Var: {
            const Val& v = env[e.slot];
            return v ? v : null_val();
        }
        case ExprKind::Attr: {
            Val base = eval(*e.args[0], env);
            if (!base->is_object()) return null_val();
            auto it = base->find(e.name);
            return it == base->end() ? null_val() : member_of(base, *it);
        }
        case ExprKind::Index: {
            Val base = eval(*e.args[0], env);
            Val at = eval(*e.args[1], env);
            return index(base, *at);
        }
        case ExprKind::Expand: return checked(expand(e, env));
        case ExprKind::Not: return bool_val(!truthy(*eval(*e.args[0], env)));
        case ExprKind::Neg: return make_val(number_json(-to_double(*eval(*e.args[0], env))));
        case ExprKind::Plus: return make_val(number_json(to_double(*eval(*e.args[0], env))));
        case ExprKind::Binary: return binary(e, env);
        case ExprKind::And:
        case ExprKind::Or: {
            // Either yields the operand that decided it.
            const bool stop_when = e.kind == ExprKind::Or;
            Val value = eval(*e.args[0], env);
            for (std::size_t i = 1; i < e.args.size() && truthy(*value) != stop_when; ++i) value = eval(*e.args[i], env);
            return value;
        }
        case ExprKind::Ternary: {
            Val cond = eval(*e.args[0], env);
            if (truthy(*cond)) return e.args[1] ? eval(*e.args[1], env) : cond;
            return eval(*e.args[2], env);
        }
        case ExprKind::Range: return checked(range(e, env));
        case ExprKind::Call: return checked(call(e, env));
        case ExprKind::Array: {
            Json out = Json::array();
            for (const auto& item : e.args) out.push_back(*eval(*item, env));
            return checked(make_val(std::move(out)));
        }
        case ExprKind::Object: {
            Json out = Json::object();
            reserve_members(out, e.args.size() / 2);
            for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
                Val key = eval(*e.args[i], env);
                std::string name = key->is_string() ? key->get<std::string>() : to_text(*key);
                out[name] = *eval(*e.args[i + 1], env);
            }
            return checked(make_val(std::move(out)));
        }
        case ExprKind::Subquery:
            if (!runner_) throw bad_parameter("subquery outside a query");
            return runner_->run_subquery(*e.subquery, env);
        case ExprKind::Collection:
            if (!runner_) throw collection_not_found(e.name);
            return runner_->collection_documents(e.name);
    }
    return null_val();
}

Val Evaluator::index(const Val& base, const Json& at) {
    if (base->is_array()) {
        if (!at.is_number()) return null_val();
        auto n = saturating_int(at.get<double>());
        auto size = static_cast<std::int64_t>(base->size());
        if (n < 0) n += size;
        if (n < 0 || n >= size) return null_val();
        return member_of(base, (*base)[static_cast<std::size_t>(n)]);
    }
    if (base->is_object()) {
        std::string name = at.is_string() ? at.get<std::string>() : to_text(at);
        auto it = base->find(name);
        return it == base->end() ? null_val() : member_of(base, *it);
    }
    return null_val();
}

Val Evaluator::binary(const Expr& e, Env& env) {
    Val value = eval(*e.args[0], env);
    for (std::size_t i = 1; i < e.args.size(); ++i) {
        const BinaryOp op = e.ops[i - 1];
        const Expr& right = *e.args[i];
        if ((op == BinaryOp::In || op == BinaryOp::NotIn) && right.kind == ExprKind::Const) {
            if (const auto* members = constant_members(*right.value)) {
                const bool found = members->contains(canonical(*value));
                value = bool_val(op == BinaryOp::In ? found : !found);
                continue;
            }
        }
        value = apply(op, *value, *eval(right, env));
    }
    return value;
}

// `x IN @keys` with thousands of bound keys compared x with each of them, for every document a
// loop read: removing a batch's entities cost the product of the two. A long constant list is
// made a set of canonical texts (equal AQL values, equal texts) the first time it is searched.
const std::unordered_set<std::string>* Evaluator::constant_members(const Json& list) {
    static constexpr std::size_t shortest = 16;  // below this, comparing costs less than hashing
    if (!list.is_array() || list.size() < shortest) return nullptr;
    auto [it, fresh] = constant_members_.try_emplace(&list);
    if (fresh) {
        it->second.reserve(list.size());
        for (const auto& item : list) it->second.insert(canonical(item));
    }
    return &it->second;
}

Val Evaluator::apply(BinaryOp op, const Json& x, const Json& y) {
    switch (op) {
        case BinaryOp::Eq: return bool_val(compare(x, y) == 0);
        case BinaryOp::Ne: return bool_val(compare(x, y) != 0);
        case BinaryOp::Lt: return bool_val(compare(x, y) < 0);
        case BinaryOp::Le: return bool_val(compare(x, y) <= 0);
        case BinaryOp::Gt: return bool_val(compare(x, y) > 0);
        case BinaryOp::Ge: return bool_val(compare(x, y) >= 0);
        case BinaryOp::In: return bool_val(in_array(x, y));
        case BinaryOp::NotIn: return bool_val(!in_array(x, y));
        case BinaryOp::Like: return bool_val(like_match(to_text(x), to_text(y), false));
        case BinaryOp::NotLike: return bool_val(!like_match(to_text(x), to_text(y), false));
        case BinaryOp::RegexMatch: return bool_val(regex_test(ctx_, to_text(x), to_text(y), false));
        case BinaryOp::RegexNotMatch: return bool_val(!regex_test(ctx_, to_text(x), to_text(y), false));
        case BinaryOp::Add: return make_val(number_json(to_double(x) + to_double(y)));
        case BinaryOp::Sub: return make_val(number_json(to_double(x) - to_double(y)));
        case BinaryOp::Mul: return make_val(number_json(to_double(x) * to_double(y)));
        case BinaryOp::Div: {
            double d = to_double(y);
            if (d == 0.0) {
                ctx_.warn(err::query_division_by_zero, "division by zero");
                return null_val();
            }
            return make_val(number_json(to_double(x) / d));
        }
        case BinaryOp::Mod: {
            double d = to_double(y);
            if (d == 0.0) {
                ctx_.warn(err::query_division_by_zero, "division by zero");
                return null_val();
            }
            return make_val(number_json(std::fmod(to_double(x), d)));
        }
    }
    return null_val();
}

Val Evaluator::call(const Expr& e, Env& env) {
    std::vector<Val> args;
    args.reserve(e.args.size());
    for (std::size_t i = 0; i < e.args.size(); ++i) {
        const Expr& arg = *e.args[i];
        // DOCUMENT names its collection; reading the whole collection would be wasted work.
        if (i == 0 && arg.kind == ExprKind::Collection && e.name == "DOCUMENT" && e.args.size() == 2)
            args.push_back(make_val(Json(arg.name)));
        else
            args.push_back(eval(arg, env));
    }
    return e.function->impl(ctx_, args);
}

Val Evaluator::expand(const Expr& e, Env& env) {
    Val source = eval(*e.args[0], env);
    Json out = Json::array();
    if (!source->is_array()) return make_val(std::move(out));
    std::int64_t limit = -1;
    if (e.args[3]) limit = saturating_int(to_double(*eval(*e.args[3], env)));
    Val saved = env[e.slot];
    for (const auto& item : *source) {
        if (limit >= 0 && static_cast<std::int64_t>(out.size()) >= limit) break;
        env[e.slot] = member_of(source, item);
        if (e.args[1] && !truthy(*eval(*e.args[1], env))) continue;
        out.push_back(e.args[2] ? *eval(*e.args[2], env) : item);
    }
    env[e.slot] = saved;
    return make_val(std::move(out));
}

Val Evaluator::range(const Expr& e, Env& env) {
    // Checked as doubles: the bounds may lie far outside any integer type.
    const double from_d = std::trunc(to_double(*eval(*e.args[0], env)));
    const double to_d = std::trunc(to_double(*eval(*e.args[1], env)));
    const double count_d = std::fabs(to_d - from_d) + 1;
    if (!(count_d <= max_range_elements))
        throw ArangoError(400, err::query_number_out_of_range, "range is too large: " + to_text(number_json(count_d)) + " elements");
    constexpr double max_exact = 9007199254740992.0;  // 2^53: beyond it doubles skip integers
    if (std::fabs(from_d) > max_exact || std::fabs(to_d) > max_exact)
        throw ArangoError(400, err::query_number_out_of_range, "range bounds are out of range");
    const auto from = static_cast<std::int64_t>(from_d), to = static_cast<std::int64_t>(to_d);
    const auto count = static_cast<std::uint64_t>(count_d);
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(count);
    if (from <= to)
        for (auto i = from; i <= to; ++i) out.push_back(i);
    else
        for (auto i = from; i >= to; --i) out.push_back(i);
    return make_val(std::move(out));
}

Val evaluate_constant(const Expr& e, EvalContext& ctx) {
    Env env;
    Evaluator evaluator(ctx, nullptr);
    return evaluator.eval(e, env);
}

}  // namespace arangodb_standin
