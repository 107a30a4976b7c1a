#include "value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "errors.hpp"

namespace arangodb_standin {

Val make_val(Json value) { return std::make_shared<const Json>(std::move(value)); }

const Val& null_val() {
    static const Val value = make_val(Json());
    return value;
}

const Val& bool_val(bool value) {
    static const Val yes = make_val(Json(true));
    static const Val no = make_val(Json(false));
    return value ? yes : no;
}

const Json& null_json() { return *null_val(); }

Val member_of(const Val& parent, const Json& member) { return Val(parent, &member); }

Val detached(Val value) {
    if (!value || value->is_structured()) return value;
    if (value->is_null()) return null_val();
    if (value->is_boolean()) return bool_val(value->get<bool>());
    return make_val(Json(*value));
}

int type_rank(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return 0;
        case Json::value_t::boolean: return 1;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return 2;
        case Json::value_t::string: return 3;
        case Json::value_t::array:
        case Json::value_t::binary: return 4;
        case Json::value_t::object: return 5;
    }
    return 0;
}

namespace {

int sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

int compare_numbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return sign(a.get<double>() - b.get<double>());
}

int compare_arrays(const Json& a, const Json& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Json& x = i < a.size() ? a[i] : null_json();
        const Json& y = i < b.size() ? b[i] : null_json();
        if (int c = compare(x, y)) return c;
    }
    return 0;
}

int compare_objects(const Json& a, const Json& b) {
    std::vector<std::string_view> names;
    names.reserve(a.size() + b.size());
    for (auto it = a.begin(); it != a.end(); ++it) names.push_back(it.key());
    for (auto it = b.begin(); it != b.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto name : names) {
        std::string key(name);
        auto ia = a.find(key);
        auto ib = b.find(key);
        const Json& x = ia == a.end() ? null_json() : *ia;
        const Json& y = ib == b.end() ? null_json() : *ib;
        if (int c = compare(x, y)) return c;
    }
    return 0;
}

}  // namespace

int compare(const Json& a, const Json& b) {
    const int ra = type_rank(a), rb = type_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: return 0;
        case 1: return int(a.get<bool>()) - int(b.get<bool>());
        case 2: return compare_numbers(a, b);
        case 3: {
            const auto& x = a.get_ref<const std::string&>();
            const auto& y = b.get_ref<const std::string&>();
            int c = x.compare(y);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 4: return compare_arrays(a, b);
        default: return compare_objects(a, b);
    }
}

bool truthy(const Json& value) {
    switch (type_rank(value)) {
        case 0: return false;
        case 1: return value.get<bool>();
        case 2: return value.get<double>() != 0.0;
        case 3: return !value.get_ref<const std::string&>().empty();
        default: return true;
    }
}

namespace {

double parse_number_text(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return 0.0;
    std::size_t end = text.find_last_not_of(" \t\r\n");
    std::string trimmed = text.substr(begin, end - begin + 1);
    char* stop = nullptr;
    double d = std::strtod(trimmed.c_str(), &stop);
    if (stop != trimmed.c_str() + trimmed.size() || !std::isfinite(d)) return 0.0;
    // strtod also reads hexadecimal and "nan"/"inf" forms that AQL does not accept.
    for (char c : trimmed)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return 0.0;
    return d;
}

}  // namespace

double to_double(const Json& value) {
    switch (type_rank(value)) {
        case 0: return 0.0;
        case 1: return value.get<bool>() ? 1.0 : 0.0;
        case 2: return value.get<double>();
        case 3: return parse_number_text(value.get_ref<const std::string&>());
        case 4: return value.size() == 1 ? to_double(value[0]) : 0.0;
        default: return 0.0;
    }
}

std::int64_t saturating_int(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return 0;
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

Json number_json(double value) {
    if (!std::isfinite(value)) return Json();
    if (std::floor(value) == value && std::fabs(value) < 9.007199254740992e15)
        return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

namespace {

std::string number_text(const Json& value) {
    if (value.is_number_integer()) return value.dump();
    double d = value.get<double>();
    if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
    return value.dump();
}

void append_canonical_impl(const Json& value, std::string& out) {
    switch (type_rank(value)) {
        case 2: out += number_text(value); return;
        case 4:
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i) out += ',';
                append_canonical_impl(value[i], out);
            }
            out += ']';
            return;
        case 5: {
            std::vector<std::pair<std::string_view, const Json*>> members;
            for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            bool first = true;
            for (auto& [name, member] : members) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, name);
                out += ':';
                append_canonical_impl(*member, out);
            }
            out += '}';
            return;
        }
        default: append_json(out, value); return;
    }
}

}  // namespace

std::string to_text(const Json& value) {
    switch (type_rank(value)) {
        case 0: return "";
        case 1: return value.get<bool>() ? "true" : "false";
        case 2: return number_text(value);
        case 3: return value.get<std::string>();
        default: return json_text(value);
    }
}

std::string canonical(const Json& value) {
    std::string out;
    append_canonical_impl(value, out);
    return out;
}

void append_canonical(const Json& value, std::string& out) { append_canonical_impl(value, out); }

const char* type_name(const Json& value) {
    static const char* names[] = {"null", "bool", "number", "string", "array", "object"};
    return names[type_rank(value)];
}

namespace {

void add_member(Json::object_t& members, std::string key, Json value, bool check_repeats) {
    // A repeated name keeps its first position and its last value.
    if (check_repeats) {
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it->first == key) {
                it->second = std::move(value);
                return;
            }
        }
    }
    members.emplace_back(std::move(key), std::move(value));
}

Json from_simdjson(simdjson::dom::element e, int depth, int max_depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::ARRAY: {
            if (depth >= max_depth)
                throw ArangoError(400, err::corrupted_json, "JSON nesting is deeper than " + std::to_string(max_depth));
            simdjson::dom::array items = e.get_array().value_unsafe();
            Json::array_t out;
            out.reserve(items.size());
            for (simdjson::dom::element item : items) out.push_back(from_simdjson(item, depth + 1, max_depth));
            return Json(std::move(out));
        }
        case element_type::OBJECT: {
            if (depth >= max_depth)
                throw ArangoError(400, err::corrupted_json, "JSON nesting is deeper than " + std::to_string(max_depth));
            simdjson::dom::object fields = e.get_object().value_unsafe();
            Json out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            const std::size_t count = fields.size();
            members.reserve(count);
            // Long objects are checked for repeated names once, by a set, instead of per member.
            std::unordered_map<std::string_view, std::size_t> positions;
            for (auto field : fields) {
                Json value = from_simdjson(field.value, depth + 1, max_depth);
                if (count <= 16) {
                    add_member(members, std::string(field.key), std::move(value), true);
                    continue;
                }
                auto [it, fresh] = positions.emplace(field.key, members.size());
                if (fresh) members.emplace_back(std::string(field.key), std::move(value));
                else (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
            }
            return out;
        }
        case element_type::INT64: return Json(e.get_int64().value_unsafe());
        case element_type::UINT64: return Json(e.get_uint64().value_unsafe());
        case element_type::DOUBLE: return Json(e.get_double().value_unsafe());
        case element_type::STRING: return Json(std::string(e.get_string().value_unsafe()));
        case element_type::BOOL: return Json(e.get_bool().value_unsafe());
        case element_type::NULL_VALUE: return Json();
    }
    return Json();
}

// Calls `use` with a parser for `text`. One shared parser keeps its buffers between requests
// (parsing is short next to the rest of a request, so the lock is seldom contended); a very large
// text gets a parser of its own, so the shared one never holds buffers of that size afterwards.
template <typename Use>
auto with_parser(std::string_view text, Use&& use) {
    static std::mutex shared_lock;
    static simdjson::dom::parser shared;
    std::unique_lock<std::mutex> lock(shared_lock, std::defer_lock);
    simdjson::dom::parser one_off;
    simdjson::dom::parser* parser = &one_off;
    if (text.size() <= (4u << 20)) {
        lock.lock();
        parser = &shared;
    }
    return use(*parser);
}

}  // namespace

Json parse_json(std::string_view text, int max_depth) {
    return with_parser(text, [&](simdjson::dom::parser& parser) {
        simdjson::dom::element root;
        auto error = parser.parse(text.data(), text.size()).get(root);
        if (error)
            throw ArangoError(400, err::corrupted_json, std::string("malformed JSON: ") + simdjson::error_message(error));
        return from_simdjson(root, 0, max_depth);
    });
}

bool well_formed_json(std::string_view text) {
    return with_parser(text, [&](simdjson::dom::parser& parser) {
        simdjson::dom::element root;
        return !parser.parse(text.data(), text.size()).get(root);
    });
}

void reserve_members(Json& object, std::size_t count) {
    if (object.is_object()) object.get_ref<Json::object_t&>().reserve(count);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace arangodb_standin
