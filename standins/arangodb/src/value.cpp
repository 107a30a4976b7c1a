#include "value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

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

void append_canonical(const Json& value, std::string& out) {
    switch (type_rank(value)) {
        case 2: out += number_text(value); return;
        case 4:
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i) out += ',';
                append_canonical(value[i], out);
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
                out += Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
                out += ':';
                append_canonical(*member, out);
            }
            out += '}';
            return;
        }
        default: out += value.is_discarded() ? "null" : value.dump(-1, ' ', false, Json::error_handler_t::replace); return;
    }
}

}  // namespace

std::string to_text(const Json& value) {
    switch (type_rank(value)) {
        case 0: return "";
        case 1: return value.get<bool>() ? "true" : "false";
        case 2: return number_text(value);
        case 3: return value.get<std::string>();
        default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string canonical(const Json& value) {
    std::string out;
    append_canonical(value, out);
    return out;
}

const char* type_name(const Json& value) {
    static const char* names[] = {"null", "bool", "number", "string", "array", "object"};
    return names[type_rank(value)];
}

namespace {

// A linear pre-scan is cheaper than a depth-tracking parser callback on large batches.
void check_nesting(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                throw ArangoError(400, err::corrupted_json, "JSON nesting is deeper than " + std::to_string(max_depth));
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

Json parse_json(std::string_view text, int max_depth) {
    check_nesting(text, max_depth);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw ArangoError(400, err::corrupted_json, std::string("malformed JSON: ") + e.what());
    }
}

}  // namespace arangodb_standin
