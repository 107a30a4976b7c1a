#include "functions.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <list>
#include <locale>
#include <map>
#include <unordered_map>

#include <re2/re2.h>

#include "errors.hpp"
#include "store.hpp"

namespace arangodb_standin {

namespace {

using Args = std::vector<Val>;

const Json& arg(const Args& args, std::size_t i) { return i < args.size() ? *args[i] : null_json(); }
Val value(Json j) { return make_val(std::move(j)); }

Val invalid(EvalContext& ctx, const char* function) {
    ctx.warn(err::query_function_argument_type_mismatch,
             std::string("invalid argument type in call to function '") + function + "()'");
    return null_val();
}

// ---------------------------------------------------------------- UTF-8

std::u32string decode(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 0x6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 0xE) { cp = c & 0x0F; n = 3; }
        else if ((c >> 3) == 0x1E) { cp = c & 0x07; n = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        if (i + n > s.size()) { out.push_back(0xFFFD); break; }
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

std::u32string chars(const Json& v) { return decode(to_text(v)); }

// Case mapping beyond ASCII comes from the C library's UTF-8 locale, whatever the process locale is.
const std::ctype<wchar_t>& wide_ctype() {
    static const std::locale locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

std::string change_case(const std::string& text, bool to_upper) {
    const auto& ctype = wide_ctype();
    std::u32string cps = decode(text);
    for (auto& cp : cps) {
        auto w = static_cast<wchar_t>(cp);
        cp = static_cast<char32_t>(to_upper ? ctype.toupper(w) : ctype.tolower(w));
    }
    return encode(cps);
}

std::int64_t as_int(const Json& v) { return saturating_int(to_double(v)); }

// ---------------------------------------------------------------- regular expressions

// RE2 runs in linear time without recursion, so no pattern or text can exhaust the stack.
class RegexCache {
public:
    const re2::RE2* get(const std::string& pattern, bool case_insensitive) {
        std::string key = (case_insensitive ? "i:" : "s:") + pattern;
        auto it = entries_.find(key);
        if (it != entries_.end()) return it->second.get();
        re2::RE2::Options options;
        options.set_case_sensitive(!case_insensitive);
        options.set_log_errors(false);
        auto compiled = std::make_unique<re2::RE2>(pattern, options);
        if (!compiled->ok()) return nullptr;
        if (entries_.size() >= 64) entries_.clear();
        return entries_.emplace(std::move(key), std::move(compiled)).first->second.get();
    }

private:
    std::unordered_map<std::string, std::unique_ptr<re2::RE2>> entries_;
};

thread_local RegexCache regex_cache;

// AQL replacements name groups as $1; RE2 writes them as \1.
std::string re2_rewrite(const std::string& replacement) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        char c = replacement[i];
        if (c == '\\') out += "\\\\";
        else if (c == '$' && i + 1 < replacement.size() && std::isdigit(static_cast<unsigned char>(replacement[i + 1])))
            out += '\\';
        else out += c;
    }
    return out;
}

}  // namespace

bool regex_test(EvalContext& ctx, const std::string& text, const std::string& pattern, bool case_insensitive) {
    const re2::RE2* re = regex_cache.get(pattern, case_insensitive);
    if (!re) {
        ctx.warn(err::query_invalid_regex, "invalid regex value");
        return false;
    }
    return re2::RE2::PartialMatch(text, *re);
}

bool like_match(const std::string& text, const std::string& pattern, bool case_insensitive) {
    std::u32string t = decode(case_insensitive ? change_case(text, false) : text);
    std::u32string p = decode(case_insensitive ? change_case(pattern, false) : pattern);
    // Tokens: literal code point, '%' (any run) or '_' (one); backslash escapes the next one.
    struct Tok {
        char32_t cp;
        int kind;  // 0 literal, 1 any run, 2 one
    };
    std::vector<Tok> toks;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == U'\\' && i + 1 < p.size()) toks.push_back({p[++i], 0});
        else if (p[i] == U'%') toks.push_back({0, 1});
        else if (p[i] == U'_') toks.push_back({0, 2});
        else toks.push_back({p[i], 0});
    }
    std::size_t ti = 0, pi = 0, star = std::string::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < toks.size() && (toks[pi].kind == 2 || (toks[pi].kind == 0 && toks[pi].cp == t[ti]))) {
            ++ti;
            ++pi;
        } else if (pi < toks.size() && toks[pi].kind == 1) {
            star = pi++;
            mark = ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < toks.size() && toks[pi].kind == 1) ++pi;
    return pi == toks.size();
}

namespace {

// ---------------------------------------------------------------- type functions

Val f_to_string(EvalContext&, const Args& a) { return value(Json(to_text(arg(a, 0)))); }
Val f_to_number(EvalContext&, const Args& a) { return value(number_json(to_double(arg(a, 0)))); }
Val f_to_bool(EvalContext&, const Args& a) { return bool_val(truthy(arg(a, 0))); }
Val f_to_array(EvalContext&, const Args& a) {
    const Json& v = arg(a, 0);
    if (v.is_null()) return value(Json::array());
    if (v.is_array()) return a[0];
    Json out = Json::array();
    if (v.is_object())
        for (const auto& item : v) out.push_back(item);
    else
        out.push_back(v);
    return value(std::move(out));
}
Val f_is_null(EvalContext&, const Args& a) { return bool_val(arg(a, 0).is_null()); }
Val f_is_bool(EvalContext&, const Args& a) { return bool_val(arg(a, 0).is_boolean()); }
Val f_is_number(EvalContext&, const Args& a) { return bool_val(arg(a, 0).is_number()); }
Val f_is_string(EvalContext&, const Args& a) { return bool_val(arg(a, 0).is_string()); }
Val f_is_array(EvalContext&, const Args& a) { return bool_val(arg(a, 0).is_array()); }
Val f_is_object(EvalContext&, const Args& a) { return bool_val(arg(a, 0).is_object()); }
Val f_typename(EvalContext&, const Args& a) { return value(Json(type_name(arg(a, 0)))); }
Val f_not_null(EvalContext&, const Args& a) {
    for (const auto& v : a)
        if (!v->is_null()) return v;
    return null_val();
}
Val f_passthru(EvalContext&, const Args& a) { return a[0]; }
Val f_fail(EvalContext&, const Args& a) {
    std::string reason = a.empty() ? "" : to_text(*a[0]);
    throw ArangoError(400, err::query_fail_called, "FAIL(" + reason + ") called");
}

// ---------------------------------------------------------------- strings

Val f_length(EvalContext&, const Args& a) {
    const Json& v = arg(a, 0);
    switch (type_rank(v)) {
        case 0: return value(Json(0));
        case 1: return value(Json(v.get<bool>() ? 1 : 0));
        case 2:
        case 3: return value(Json(chars(v).size()));
        default: return value(Json(v.size()));
    }
}

Val f_concat(EvalContext&, const Args& a) {
    std::string out;
    auto add = [&](const Json& v) {
        if (!v.is_null()) out += to_text(v);
    };
    if (a.size() == 1 && a[0]->is_array())
        for (const auto& item : *a[0]) add(item);
    else
        for (const auto& v : a) add(*v);
    return value(Json(std::move(out)));
}

Val f_concat_separator(EvalContext&, const Args& a) {
    std::string sep = to_text(arg(a, 0)), out;
    bool first = true;
    auto add = [&](const Json& v) {
        if (v.is_null()) return;
        if (!first) out += sep;
        first = false;
        out += to_text(v);
    };
    if (a.size() == 2 && a[1]->is_array())
        for (const auto& item : *a[1]) add(item);
    else
        for (std::size_t i = 1; i < a.size(); ++i) add(*a[i]);
    return value(Json(std::move(out)));
}

Val f_left(EvalContext&, const Args& a) {
    auto s = chars(arg(a, 0));
    auto n = std::max<std::int64_t>(0, as_int(arg(a, 1)));
    return value(Json(encode(s.substr(0, static_cast<std::size_t>(n)))));
}

Val f_right(EvalContext&, const Args& a) {
    auto s = chars(arg(a, 0));
    auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, as_int(arg(a, 1))));
    if (n >= s.size()) return value(Json(encode(s)));
    return value(Json(encode(s.substr(s.size() - n))));
}

Val f_lower(EvalContext&, const Args& a) { return value(Json(change_case(to_text(arg(a, 0)), false))); }
Val f_upper(EvalContext&, const Args& a) { return value(Json(change_case(to_text(arg(a, 0)), true))); }

Val f_contains(EvalContext&, const Args& a) {
    auto text = chars(arg(a, 0));
    auto search = chars(arg(a, 1));
    bool want_index = truthy(arg(a, 2));
    auto pos = text.find(search);
    if (want_index) return value(Json(pos == std::u32string::npos ? -1 : static_cast<std::int64_t>(pos)));
    return bool_val(pos != std::u32string::npos);
}

Val f_starts_with(EvalContext&, const Args& a) {
    std::string text = to_text(arg(a, 0));
    auto starts = [&](const Json& prefix) {
        std::string p = to_text(prefix);
        return text.compare(0, p.size(), p) == 0;
    };
    const Json& prefix = arg(a, 1);
    if (prefix.is_array()) {
        std::int64_t need = a.size() > 2 ? as_int(arg(a, 2)) : 1, hits = 0;
        for (const auto& p : prefix) hits += starts(p);
        return bool_val(hits >= need);
    }
    return bool_val(starts(prefix));
}

Val f_substring(EvalContext&, const Args& a) {
    auto s = chars(arg(a, 0));
    auto size = static_cast<std::int64_t>(s.size());
    std::int64_t offset = as_int(arg(a, 1));
    if (offset < 0) offset = std::max<std::int64_t>(0, size + offset);
    if (offset >= size) return value(Json(""));
    std::int64_t length = a.size() > 2 && !a[2]->is_null() ? as_int(arg(a, 2)) : size - offset;
    if (length < 0) length = std::max<std::int64_t>(0, size - offset + length);
    return value(Json(encode(s.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)))));
}

Val f_split(EvalContext&, const Args& a) {
    std::string text = to_text(arg(a, 0));
    std::vector<std::string> seps;
    const Json& sep = arg(a, 1);
    if (sep.is_array())
        for (const auto& s : sep) seps.push_back(to_text(s));
    else if (!sep.is_null())
        seps.push_back(to_text(sep));
    std::int64_t limit = a.size() > 2 && !a[2]->is_null() ? as_int(arg(a, 2)) : -1;
    Json out = Json::array();
    auto push = [&](std::string part) {
        if (limit < 0 || static_cast<std::int64_t>(out.size()) < limit) out.push_back(std::move(part));
    };
    if (sep.is_null()) {
        push(text);
    } else if (seps.size() == 1 && seps[0].empty()) {
        for (char32_t cp : decode(text)) push(encode(std::u32string(1, cp)));
    } else {
        std::size_t start = 0, i = 0;
        while (i <= text.size()) {
            std::size_t hit = 0;
            for (const auto& s : seps)
                if (!s.empty() && text.compare(i, s.size(), s) == 0) hit = std::max(hit, s.size());
            if (hit) {
                push(text.substr(start, i - start));
                i += hit;
                start = i;
            } else if (i == text.size()) {
                push(text.substr(start));
                break;
            } else {
                ++i;
            }
        }
    }
    return value(std::move(out));
}

Val f_regex_test(EvalContext& ctx, const Args& a) {
    return bool_val(regex_test(ctx, to_text(arg(a, 0)), to_text(arg(a, 1)), truthy(arg(a, 2))));
}

Val f_regex_replace(EvalContext& ctx, const Args& a) {
    const re2::RE2* re = regex_cache.get(to_text(arg(a, 1)), truthy(arg(a, 3)));
    if (!re) {
        ctx.warn(err::query_invalid_regex, "invalid regex value");
        return null_val();
    }
    std::string text = to_text(arg(a, 0));
    re2::RE2::GlobalReplace(&text, *re, re2_rewrite(to_text(arg(a, 2))));
    return value(Json(std::move(text)));
}

Val f_like(EvalContext&, const Args& a) {
    return bool_val(like_match(to_text(arg(a, 0)), to_text(arg(a, 1)), truthy(arg(a, 2))));
}

Val trim_impl(const Args& a, bool left, bool right) {
    auto s = chars(arg(a, 0));
    std::u32string strip = U" \t\r\n";
    if (a.size() > 1 && a[1]->is_string()) strip = decode(a[1]->get<std::string>());
    else if (a.size() > 1 && a[1]->is_number()) {
        auto type = as_int(*a[1]);
        left = type == 0 || type == 1;
        right = type == 0 || type == 2;
    }
    std::size_t b = 0, e = s.size();
    if (left)
        while (b < e && strip.find(s[b]) != std::u32string::npos) ++b;
    if (right)
        while (e > b && strip.find(s[e - 1]) != std::u32string::npos) --e;
    return value(Json(encode(s.substr(b, e - b))));
}
Val f_trim(EvalContext&, const Args& a) { return trim_impl(a, true, true); }
Val f_ltrim(EvalContext&, const Args& a) { return trim_impl(a, true, false); }
Val f_rtrim(EvalContext&, const Args& a) { return trim_impl(a, false, true); }

Val f_reverse(EvalContext&, const Args& a) {
    const Json& v = arg(a, 0);
    if (v.is_array()) {
        Json out = v;
        std::reverse(out.begin(), out.end());
        return value(std::move(out));
    }
    auto s = chars(v);
    std::reverse(s.begin(), s.end());
    return value(Json(encode(s)));
}

Val f_substitute(EvalContext&, const Args& a) {
    std::string text = to_text(arg(a, 0));
    std::vector<std::pair<std::string, std::string>> pairs;
    const Json& search = arg(a, 1);
    if (search.is_object()) {
        for (auto it = search.begin(); it != search.end(); ++it) pairs.emplace_back(it.key(), to_text(*it));
    } else if (search.is_array()) {
        const Json& repl = arg(a, 2);
        for (std::size_t i = 0; i < search.size(); ++i)
            pairs.emplace_back(to_text(search[i]),
                               repl.is_array() ? (i < repl.size() ? to_text(repl[i]) : "") : to_text(repl));
    } else {
        pairs.emplace_back(to_text(search), to_text(arg(a, 2)));
    }
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool hit = false;
        for (const auto& [from, to] : pairs) {
            if (!from.empty() && text.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                hit = true;
                break;
            }
        }
        if (!hit) out += text[i++];
    }
    return value(Json(std::move(out)));
}

// ---------------------------------------------------------------- documents

Val f_merge(EvalContext& ctx, const Args& a) {
    std::vector<const Json*> docs;
    if (a.size() == 1 && a[0]->is_array())
        for (const auto& d : *a[0]) docs.push_back(&d);
    else
        for (const auto& d : a) docs.push_back(d.get());
    Json out = Json::object();
    std::size_t total = 0;
    for (const Json* d : docs) total += d->is_object() ? d->size() : 0;
    reserve_members(out, total);
    auto& members = out.get_ref<Json::object_t&>();
    for (const Json* d : docs) {
        if (!d->is_object()) return invalid(ctx, "MERGE");
        // The first object's names are distinct, so only later ones need a look-up.
        const bool first = members.empty();
        for (auto it = d->begin(); it != d->end(); ++it) {
            if (first) members.emplace_back(it.key(), *it);
            else out[it.key()] = *it;
        }
    }
    return value(std::move(out));
}

void merge_recursive(Json& into, const Json& from) {
    for (auto it = from.begin(); it != from.end(); ++it) {
        auto existing = into.find(it.key());
        if (existing != into.end() && existing->is_object() && it->is_object()) merge_recursive(*existing, *it);
        else into[it.key()] = *it;
    }
}

Val f_merge_recursive(EvalContext& ctx, const Args& a) {
    Json out = Json::object();
    for (const auto& d : a) {
        if (!d->is_object()) return invalid(ctx, "MERGE_RECURSIVE");
        merge_recursive(out, *d);
    }
    return value(std::move(out));
}

std::vector<std::string> names_from(const Args& a, std::size_t from) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < a.size(); ++i) {
        if (a[i]->is_array())
            for (const auto& n : *a[i]) names.push_back(to_text(n));
        else
            names.push_back(to_text(*a[i]));
    }
    return names;
}

Val f_unset(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_object()) return invalid(ctx, "UNSET");
    auto names = names_from(a, 1);
    Json out = Json::object();
    reserve_members(out, a[0]->size());
    auto& members = out.get_ref<Json::object_t&>();
    for (auto it = a[0]->begin(); it != a[0]->end(); ++it)
        if (std::find(names.begin(), names.end(), it.key()) == names.end()) members.emplace_back(it.key(), *it);
    return value(std::move(out));
}

Val f_keep(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_object()) return invalid(ctx, "KEEP");
    auto names = names_from(a, 1);
    Json out = Json::object();
    reserve_members(out, std::min(names.size(), a[0]->size()));
    auto& members = out.get_ref<Json::object_t&>();
    for (auto it = a[0]->begin(); it != a[0]->end(); ++it)
        if (std::find(names.begin(), names.end(), it.key()) != names.end()) members.emplace_back(it.key(), *it);
    return value(std::move(out));
}

Val f_has(EvalContext&, const Args& a) {
    const Json& d = arg(a, 0);
    return bool_val(d.is_object() && d.contains(to_text(arg(a, 1))));
}

Val f_attributes(EvalContext& ctx, const Args& a) {
    const Json& d = arg(a, 0);
    if (!d.is_object()) return invalid(ctx, "ATTRIBUTES");
    bool drop_system = truthy(arg(a, 1)), sorted = truthy(arg(a, 2));
    std::vector<std::string> names;
    for (auto it = d.begin(); it != d.end(); ++it)
        if (!drop_system || it.key().empty() || it.key()[0] != '_') names.push_back(it.key());
    if (sorted) std::sort(names.begin(), names.end());
    return value(Json(names));
}

Val f_values(EvalContext& ctx, const Args& a) {
    const Json& d = arg(a, 0);
    if (!d.is_object()) return invalid(ctx, "VALUES");
    bool drop_system = truthy(arg(a, 1));
    Json out = Json::array();
    for (auto it = d.begin(); it != d.end(); ++it)
        if (!drop_system || it.key().empty() || it.key()[0] != '_') out.push_back(*it);
    return value(std::move(out));
}

Val f_parse_identifier(EvalContext& ctx, const Args& a) {
    const Json& v = arg(a, 0);
    std::string id;
    if (v.is_string()) id = v.get<std::string>();
    else if (v.is_object() && v.contains("_id") && v["_id"].is_string()) id = v["_id"].get<std::string>();
    else return invalid(ctx, "PARSE_IDENTIFIER");
    auto slash = id.find('/');
    if (slash == std::string::npos) return invalid(ctx, "PARSE_IDENTIFIER");
    Json out = Json::object();
    out["collection"] = id.substr(0, slash);
    out["key"] = id.substr(slash + 1);
    return value(std::move(out));
}

Val lookup_document(EvalContext& ctx, const std::string& collection, const std::string& key) {
    if (!ctx.db) return null_val();
    Collection* c = ctx.db->find(collection);
    if (!c) return null_val();
    Val doc = c->get(key);
    return doc ? doc : null_val();
}

Val lookup_handle(EvalContext& ctx, const Json& id) {
    if (!id.is_string()) return null_val();
    const auto& text = id.get_ref<const std::string&>();
    auto slash = text.find('/');
    if (slash == std::string::npos) return null_val();
    return lookup_document(ctx, text.substr(0, slash), text.substr(slash + 1));
}

Val f_document(EvalContext& ctx, const Args& a) {
    if (a.size() == 1) {
        const Json& ids = *a[0];
        if (!ids.is_array()) return lookup_handle(ctx, ids);
        Json out = Json::array();
        for (const auto& id : ids)
            if (Val d = lookup_handle(ctx, id); !d->is_null()) out.push_back(*d);
        return value(std::move(out));
    }
    if (!a[0]->is_string()) return invalid(ctx, "DOCUMENT");
    const std::string collection = a[0]->get<std::string>();
    if (ctx.db && !ctx.db->find(collection)) throw collection_not_found(collection);
    auto one = [&](const Json& k) -> Val {
        if (!k.is_string()) return null_val();
        const auto& text = k.get_ref<const std::string&>();
        auto slash = text.find('/');
        if (slash != std::string::npos) {
            if (text.substr(0, slash) != collection) return null_val();
            return lookup_document(ctx, collection, text.substr(slash + 1));
        }
        return lookup_document(ctx, collection, text);
    };
    if (!a[1]->is_array()) return one(*a[1]);
    Json out = Json::array();
    for (const auto& k : *a[1])
        if (Val d = one(k); !d->is_null()) out.push_back(*d);
    return value(std::move(out));
}

// ---------------------------------------------------------------- arrays

Val f_first(EvalContext&, const Args& a) {
    const Json& v = arg(a, 0);
    if (!v.is_array() || v.empty()) return null_val();
    return member_of(a[0], v.front());
}

Val f_last(EvalContext&, const Args& a) {
    const Json& v = arg(a, 0);
    if (!v.is_array() || v.empty()) return null_val();
    return member_of(a[0], v.back());
}

Val f_nth(EvalContext&, const Args& a) {
    const Json& v = arg(a, 0);
    if (!v.is_array()) return null_val();
    auto n = as_int(arg(a, 1));
    if (n < 0 || n >= static_cast<std::int64_t>(v.size())) return null_val();
    return member_of(a[0], v[static_cast<std::size_t>(n)]);
}

Json unique_of(const Json& v) {
    Json out = Json::array();
    std::set<std::string> seen;
    for (const auto& item : v)
        if (seen.insert(canonical(item)).second) out.push_back(item);
    return out;
}

Val f_unique(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "UNIQUE");
    return value(unique_of(*a[0]));
}

Json sorted_of(Json v) {
    std::stable_sort(v.begin(), v.end(), [](const Json& x, const Json& y) { return compare(x, y) < 0; });
    return v;
}

Val f_sorted(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "SORTED");
    return value(sorted_of(*a[0]));
}

Val f_sorted_unique(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "SORTED_UNIQUE");
    return value(sorted_of(unique_of(*a[0])));
}

Val f_count_distinct(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "COUNT_DISTINCT");
    return value(Json(unique_of(*a[0]).size()));
}

Val f_append(EvalContext&, const Args& a) {
    Json out = arg(a, 0).is_array() ? *a[0] : (arg(a, 0).is_null() ? Json::array() : Json::array({arg(a, 0)}));
    const Json& more = arg(a, 1);
    bool unique = truthy(arg(a, 2));
    auto add = [&](const Json& v) {
        if (unique)
            for (const auto& have : out)
                if (equals(have, v)) return;
        out.push_back(v);
    };
    if (more.is_array())
        for (const auto& v : more) add(v);
    else if (!more.is_null())
        add(more);
    return value(std::move(out));
}

Val f_push(EvalContext&, const Args& a) {
    Json out = arg(a, 0).is_array() ? *a[0] : Json::array();
    if (truthy(arg(a, 2)))
        for (const auto& have : out)
            if (equals(have, arg(a, 1))) return value(std::move(out));
    out.push_back(arg(a, 1));
    return value(std::move(out));
}

Val f_union(EvalContext& ctx, const Args& a) {
    Json out = Json::array();
    for (const auto& v : a) {
        if (!v->is_array()) return invalid(ctx, "UNION");
        for (const auto& item : *v) out.push_back(item);
    }
    return value(std::move(out));
}

Val f_union_distinct(EvalContext& ctx, const Args& a) {
    Val all = f_union(ctx, a);
    if (all->is_null()) return all;
    return value(unique_of(*all));
}

Val f_intersection(EvalContext& ctx, const Args& a) {
    for (const auto& v : a)
        if (!v->is_array()) return invalid(ctx, "INTERSECTION");
    Json out = unique_of(*a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) {
        Json kept = Json::array();
        for (const auto& item : out)
            for (const auto& other : *a[i])
                if (equals(item, other)) {
                    kept.push_back(item);
                    break;
                }
        out = std::move(kept);
    }
    return value(std::move(out));
}

Val f_minus(EvalContext& ctx, const Args& a) {
    for (const auto& v : a)
        if (!v->is_array()) return invalid(ctx, "MINUS");
    Json out = Json::array();
    for (const auto& item : unique_of(*a[0])) {
        bool found = false;
        for (std::size_t i = 1; i < a.size() && !found; ++i)
            for (const auto& other : *a[i])
                if (equals(item, other)) {
                    found = true;
                    break;
                }
        if (!found) out.push_back(item);
    }
    return value(std::move(out));
}

void flatten_into(const Json& v, std::int64_t depth, Json& out) {
    for (const auto& item : v) {
        if (item.is_array() && depth > 0) flatten_into(item, depth - 1, out);
        else out.push_back(item);
    }
}

Val f_flatten(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "FLATTEN");
    std::int64_t depth = a.size() > 1 ? std::min<std::int64_t>(as_int(*a[1]), 64) : 1;
    Json out = Json::array();
    flatten_into(*a[0], depth, out);
    return value(std::move(out));
}

Val f_position(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "POSITION");
    bool want_index = truthy(arg(a, 2));
    std::int64_t i = 0;
    for (const auto& item : *a[0]) {
        if (equals(item, arg(a, 1))) return want_index ? value(Json(i)) : bool_val(true);
        ++i;
    }
    return want_index ? value(Json(-1)) : bool_val(false);
}

Val f_slice(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "SLICE");
    auto size = static_cast<std::int64_t>(a[0]->size());
    std::int64_t start = as_int(arg(a, 1));
    if (start < 0) start = std::max<std::int64_t>(0, size + start);
    std::int64_t end = size;
    if (a.size() > 2 && !a[2]->is_null()) {
        std::int64_t len = as_int(*a[2]);
        end = len < 0 ? size + len : (len >= size - start ? size : start + len);
    }
    Json out = Json::array();
    for (std::int64_t i = start; i < std::min(end, size); ++i) out.push_back((*a[0])[static_cast<std::size_t>(i)]);
    return value(std::move(out));
}

// ---------------------------------------------------------------- numbers

std::vector<double> numbers_of(const Json& v) {
    std::vector<double> out;
    for (const auto& item : v)
        if (!item.is_null()) out.push_back(to_double(item));
    return out;
}

Val f_sum(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "SUM");
    double total = 0;
    for (double d : numbers_of(*a[0])) total += d;
    return value(number_json(total));
}

Val f_average(EvalContext& ctx, const Args& a) {
    if (!arg(a, 0).is_array()) return invalid(ctx, "AVERAGE");
    auto nums = numbers_of(*a[0]);
    if (nums.empty()) return null_val();
    double total = 0;
    for (double d : nums) total += d;
    return value(number_json(total / static_cast<double>(nums.size())));
}

Val extreme(EvalContext& ctx, const Args& a, bool want_max, const char* name) {
    if (!arg(a, 0).is_array()) return invalid(ctx, name);
    const Json* best = nullptr;
    for (const auto& item : *a[0]) {
        if (item.is_null()) continue;
        if (!best || (want_max ? compare(item, *best) > 0 : compare(item, *best) < 0)) best = &item;
    }
    return best ? member_of(a[0], *best) : null_val();
}
Val f_min(EvalContext& ctx, const Args& a) { return extreme(ctx, a, false, "MIN"); }
Val f_max(EvalContext& ctx, const Args& a) { return extreme(ctx, a, true, "MAX"); }

Val math1(const Args& a, double (*fn)(double)) { return value(number_json(fn(to_double(arg(a, 0))))); }
Val f_sqrt(EvalContext&, const Args& a) { return math1(a, [](double d) { return std::sqrt(d); }); }
Val f_abs(EvalContext&, const Args& a) { return math1(a, [](double d) { return std::fabs(d); }); }
Val f_floor(EvalContext&, const Args& a) { return math1(a, [](double d) { return std::floor(d); }); }
Val f_ceil(EvalContext&, const Args& a) { return math1(a, [](double d) { return std::ceil(d); }); }
Val f_round(EvalContext&, const Args& a) { return math1(a, [](double d) { return std::floor(d + 0.5); }); }
Val f_pow(EvalContext&, const Args& a) {
    return value(number_json(std::pow(to_double(arg(a, 0)), to_double(arg(a, 1)))));
}
Val f_range(EvalContext&, const Args& a) {
    double from = to_double(arg(a, 0)), to = to_double(arg(a, 1));
    double step = a.size() > 2 && !a[2]->is_null() ? to_double(*a[2]) : (from <= to ? 1 : -1);
    if (step == 0 || (from < to && step < 0) || (from > to && step > 0)) return value(Json::array());
    double steps = std::floor((to - from) / step);
    if (!(steps <= 10'000'000)) throw ArangoError(400, err::query_number_out_of_range, "RANGE is too large");
    // Counting steps, not adding to x: a step below the spacing of large doubles would never move x.
    Json out = Json::array();
    for (std::int64_t i = 0; i <= static_cast<std::int64_t>(steps); ++i) out.push_back(number_json(from + i * step));
    return value(std::move(out));
}

// ---------------------------------------------------------------- dates

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Days from civil date (proleptic Gregorian), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool parse_iso(const std::string& s, std::int64_t& ms) {
    int y = 0, mo = 1, d = 1, h = 0, mi = 0, sec = 0, frac = 0;
    char rest[64] = {0};
    int n = std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &mo, &d);
    if (n != 3) return false;
    std::size_t i = 10;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &h, &mi) != 2) return false;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            if (std::sscanf(s.c_str() + i + 1, "%2d", &sec) != 1) return false;
            i += 3;
            if (i < s.size() && s[i] == '.') {
                ++i;
                int digits = 0;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                    if (digits < 3) frac = frac * 10 + (s[i] - '0');
                    ++digits;
                    ++i;
                }
                for (; digits < 3; ++digits) frac *= 10;
            }
        }
    }
    std::int64_t offset_min = 0;
    if (i < s.size()) {
        std::strncpy(rest, s.c_str() + i, sizeof(rest) - 1);
        if (rest[0] == 'Z' && rest[1] == 0) {
        } else if ((rest[0] == '+' || rest[0] == '-') && std::strlen(rest) >= 6) {
            int oh = 0, om = 0;
            if (std::sscanf(rest + 1, "%2d:%2d", &oh, &om) != 2) return false;
            offset_min = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
        } else {
            return false;
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return false;
    std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    ms = ((days * 24 + h) * 60 + mi - offset_min) * 60000 + sec * 1000 + frac;
    return true;
}

// Dates span 100 million days either side of 1970; beyond, the calendar arithmetic would overflow.
constexpr double max_date_ms = 8.64e15;

bool date_ms(const Json& v, std::int64_t& ms) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!(std::fabs(d) <= max_date_ms)) return false;
        ms = static_cast<std::int64_t>(d);
        return true;
    }
    if (v.is_string()) return parse_iso(v.get<std::string>(), ms);
    return false;
}

std::string iso_of(std::int64_t ms) {
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t rem = ms - days * 86400000;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rem / 3600000), static_cast<int>(rem / 60000 % 60),
                  static_cast<int>(rem / 1000 % 60), static_cast<int>(rem % 1000));
    return buf;
}

Val f_date_now(EvalContext&, const Args&) { return value(Json(now_ms())); }

Val f_date_iso8601(EvalContext& ctx, const Args& a) {
    std::int64_t ms;
    if (a.size() >= 3) {
        auto part = [&](std::size_t i) { return i < a.size() ? std::trunc(to_double(*a[i])) : 0.0; };
        bool parts_in_range = true;
        for (std::size_t i = 0; i < 7; ++i) parts_in_range = parts_in_range && std::fabs(part(i)) <= 1e9;
        double total = 0;
        if (parts_in_range) {
            const auto days = days_from_civil(static_cast<std::int64_t>(part(0)), static_cast<unsigned>(static_cast<std::int64_t>(part(1))),
                                              static_cast<unsigned>(static_cast<std::int64_t>(part(2))));
            total = ((static_cast<double>(days) * 24 + part(3)) * 60 + part(4)) * 60000 + part(5) * 1000 + part(6);
        }
        if (!parts_in_range || !date_ms(Json(total), ms)) {
            ctx.warn(err::query_invalid_date_value, "invalid date value");
            return null_val();
        }
    } else if (!date_ms(arg(a, 0), ms)) {
        ctx.warn(err::query_invalid_date_value, "invalid date value");
        return null_val();
    }
    return value(Json(iso_of(ms)));
}

Val f_date_timestamp(EvalContext& ctx, const Args& a) {
    std::int64_t ms;
    if (!date_ms(arg(a, 0), ms)) {
        ctx.warn(err::query_invalid_date_value, "invalid date value");
        return null_val();
    }
    return value(Json(ms));
}

// ---------------------------------------------------------------- registry

const std::map<std::string, FunctionDef>& registry() {
    static const std::map<std::string, FunctionDef> functions = [] {
        std::map<std::string, FunctionDef> m;
        auto add = [&](const char* name, int min, int max, FunctionImpl impl, bool pure = true,
                       bool reads_documents = false) {
            m.emplace(name, FunctionDef{name, min, max, impl, pure, reads_documents});
        };
        add("TO_STRING", 1, 1, f_to_string);
        add("TO_NUMBER", 1, 1, f_to_number);
        add("TO_BOOL", 1, 1, f_to_bool);
        add("TO_ARRAY", 1, 1, f_to_array);
        add("TO_LIST", 1, 1, f_to_array);
        add("IS_NULL", 1, 1, f_is_null);
        add("IS_BOOL", 1, 1, f_is_bool);
        add("IS_NUMBER", 1, 1, f_is_number);
        add("IS_STRING", 1, 1, f_is_string);
        add("IS_ARRAY", 1, 1, f_is_array);
        add("IS_LIST", 1, 1, f_is_array);
        add("IS_OBJECT", 1, 1, f_is_object);
        add("IS_DOCUMENT", 1, 1, f_is_object);
        add("TYPENAME", 1, 1, f_typename);
        add("NOT_NULL", 1, -1, f_not_null);
        add("PASSTHRU", 1, 1, f_passthru);
        add("NOOPT", 1, 1, f_passthru);
        add("FAIL", 0, 1, f_fail, false);
        add("LENGTH", 1, 1, f_length);
        add("COUNT", 1, 1, f_length);
        add("CHAR_LENGTH", 1, 1, f_length);
        add("CONCAT", 1, -1, f_concat);
        add("CONCAT_SEPARATOR", 2, -1, f_concat_separator);
        add("LEFT", 2, 2, f_left);
        add("RIGHT", 2, 2, f_right);
        add("LOWER", 1, 1, f_lower);
        add("UPPER", 1, 1, f_upper);
        add("CONTAINS", 2, 3, f_contains);
        add("STARTS_WITH", 2, 3, f_starts_with);
        add("SUBSTRING", 2, 3, f_substring);
        add("SPLIT", 1, 3, f_split);
        add("REGEX_TEST", 2, 3, f_regex_test);
        add("REGEX_REPLACE", 3, 4, f_regex_replace);
        add("LIKE", 2, 3, f_like);
        add("TRIM", 1, 2, f_trim);
        add("LTRIM", 1, 2, f_ltrim);
        add("RTRIM", 1, 2, f_rtrim);
        add("REVERSE", 1, 1, f_reverse);
        add("SUBSTITUTE", 2, 4, f_substitute);
        add("MERGE", 1, -1, f_merge);
        add("MERGE_RECURSIVE", 1, -1, f_merge_recursive);
        add("UNSET", 1, -1, f_unset);
        add("KEEP", 1, -1, f_keep);
        add("HAS", 2, 2, f_has);
        add("ATTRIBUTES", 1, 3, f_attributes);
        add("KEYS", 1, 3, f_attributes);
        add("VALUES", 1, 2, f_values);
        add("PARSE_IDENTIFIER", 1, 1, f_parse_identifier);
        add("DOCUMENT", 1, 2, f_document, false, true);
        add("FIRST", 1, 1, f_first);
        add("LAST", 1, 1, f_last);
        add("NTH", 2, 2, f_nth);
        add("UNIQUE", 1, 1, f_unique);
        add("SORTED", 1, 1, f_sorted);
        add("SORTED_UNIQUE", 1, 1, f_sorted_unique);
        add("COUNT_DISTINCT", 1, 1, f_count_distinct);
        add("COUNT_UNIQUE", 1, 1, f_count_distinct);
        add("APPEND", 2, 3, f_append);
        add("PUSH", 2, 3, f_push);
        add("UNION", 1, -1, f_union);
        add("UNION_DISTINCT", 1, -1, f_union_distinct);
        add("INTERSECTION", 1, -1, f_intersection);
        add("MINUS", 1, -1, f_minus);
        add("FLATTEN", 1, 2, f_flatten);
        add("POSITION", 2, 3, f_position);
        add("CONTAINS_ARRAY", 2, 3, f_position);
        add("SLICE", 2, 3, f_slice);
        add("SUM", 1, 1, f_sum);
        add("AVERAGE", 1, 1, f_average);
        add("AVG", 1, 1, f_average);
        add("MIN", 1, 1, f_min);
        add("MAX", 1, 1, f_max);
        add("SQRT", 1, 1, f_sqrt);
        add("ABS", 1, 1, f_abs);
        add("FLOOR", 1, 1, f_floor);
        add("CEIL", 1, 1, f_ceil);
        add("ROUND", 1, 1, f_round);
        add("POW", 2, 2, f_pow);
        add("RANGE", 2, 3, f_range);
        add("DATE_NOW", 0, 0, f_date_now, false);
        add("DATE_ISO8601", 1, 7, f_date_iso8601);
        add("DATE_TIMESTAMP", 1, 1, f_date_timestamp);
        return m;
    }();
    return functions;
}

}  // namespace

const FunctionDef* find_function(const std::string& upper_name) {
    const auto& functions = registry();
    auto it = functions.find(upper_name);
    return it == functions.end() ? nullptr : &it->second;
}

}  // namespace arangodb_standin
