/*
 * Reads request text into JSON trees, offers typed access to their members, and writes replies
 * back as text. Parsing marks escaped raw bytes, lets simdjson parse the marked text, then builds
 * the tree while undoing the marks, so strings may hold bytes that are not valid UTF-8. The
 * accessors turn a missing or mistyped member into a BadRequest that names the key. Of the two
 * writers, dump replaces invalid bytes, while dump_keeping_names escapes them in the form the
 * parser restores.
 */
#include "request.hpp"

#include "errors.hpp"
#include "paths.hpp"

#include "utf8.hpp"

#include <simdjson.h>

#include <cmath>
#include <optional>

namespace qmcore {

namespace {

std::string field_error(const char* key, const char* expected) {
    return std::string("'") + key + "' must be " + expected;
}

// JSON parsers refuse a lone surrogate escape, so before parsing, each "\udcXX" escape of a
// byte (one not paired with a high surrogate) becomes "\u0000\u00XX", and a real "\u0000"
// becomes "\u0000\u0000"; the tree builder turns each NUL-led pair back into its byte.
// nullopt when the text holds no escaped byte, which is the usual case.
std::optional<std::string> mark_escaped_bytes(std::string_view text) {
    auto code_unit_at = [&](std::size_t i) -> std::optional<unsigned> {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            char c = text[k];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    };
    std::string marked;
    bool escaped_byte = false;
    std::size_t copied = 0;  // text before this is in `marked`
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        auto unit = code_unit_at(i);
        if (!unit) {
            i += 2;  // any other escape, or a stray backslash the parser will refuse
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            auto next = code_unit_at(i + 6);
            i += next && *next >= 0xDC00 && *next <= 0xDFFF ? 12 : 6;
            continue;
        }
        if (*unit == 0 || (*unit >= 0xDC80 && *unit <= 0xDCFF)) {
            static constexpr char kHex[] = "0123456789abcdef";
            marked.append(text.substr(copied, i - copied));
            marked += "\\u0000\\u00";
            marked += kHex[(*unit >> 4) & 0xF];
            marked += kHex[*unit & 0xF];
            escaped_byte = escaped_byte || *unit != 0;
            copied = i + 6;
        }
        i += 6;
    }
    if (!escaped_byte) return std::nullopt;
    marked.append(text.substr(copied));
    return marked;
}

// Undoes mark_escaped_bytes inside one parsed string.
void restore_escaped_bytes(std::string& text) {
    std::size_t nul = text.find('\0');
    if (nul == std::string::npos) return;
    // Rewrites in place: each step reads at least as many characters as the one it writes, so out
    // never passes i.
    std::size_t out = nul;
    for (std::size_t i = nul; i < text.size(); ++out) {
        if (text[i] != '\0') {
            text[out] = text[i++];
        } else if (i + 1 < text.size() && text[i + 1] == '\0') {
            text[out] = '\0';
            i += 2;
        } else {
            // The marker's second half is U+0080..U+00FF, two bytes in UTF-8.
            auto lead = static_cast<unsigned char>(text[i + 1]), trail = static_cast<unsigned char>(text[i + 2]);
            // Joins the low bits of the two UTF-8 bytes. For byte E9 the text holds C3 A9, and (3
            // << 6) | 0x29 is E9 again.
            text[out] = static_cast<char>(((lead & 0x1F) << 6) | (trail & 0x3F));
            i += 3;
        }
    }
    text.resize(out);
}

std::string nesting_error(const char* what) {
    return std::string(what) + " is nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

// simdjson finds the structure and unescapes the strings; the tree is then built here, with the
// nesting limit and escaped bytes restored. A state of megabytes in one string reads ten times
// faster than through the library's own character-at-a-time reader.
template <class Json>
Json tree_of(simdjson::dom::element element, const char* what, bool restore_bytes, int depth) {
    using simdjson::dom::element_type;
    // restore_bytes must be true only for text that was marked. In unmarked text a NUL is an
    // ordinary character, and restoring would swallow it together with what follows. The switch
    // has already settled the type, which is what allows the value_unsafe calls. Strings are
    // copied into the tree, so it does not depend on the parser's buffers.
    switch (element.type()) {
    case element_type::ARRAY: {
        // The root is at depth 0, so exactly kMaxNesting containers may lie inside one another; a
        // scalar in the innermost one is still accepted.
        if (depth >= kMaxNesting) throw BadRequest(nesting_error(what));
        Json array = Json::array();
        simdjson::dom::array items = element.get_array().value_unsafe();
        for (simdjson::dom::element item : items)
            array.push_back(tree_of<Json>(item, what, restore_bytes, depth + 1));
        return array;
    }
    case element_type::OBJECT: {
        if (depth >= kMaxNesting) throw BadRequest(nesting_error(what));
        Json object = Json::object();
        simdjson::dom::object members = element.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member : members) {
            std::string name(member.key);
            // Member names are marked along with the rest of the text, so they need restoring just
            // as values do.
            if (restore_bytes) restore_escaped_bytes(name);
            // A repeated name keeps its last value.
            object[std::move(name)] = tree_of<Json>(member.value, what, restore_bytes, depth + 1);
        }
        return object;
    }
    case element_type::INT64: {
        // Whole numbers that are not negative are unsigned, as the library reads them.
        std::int64_t value = element.get_int64().value_unsafe();
        return value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value);
    }
    case element_type::UINT64:
        return Json(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return Json(element.get_double().value_unsafe());
    case element_type::STRING: {
        std::string text(element.get_string().value_unsafe());
        if (restore_bytes) restore_escaped_bytes(text);
        return Json(std::move(text));
    }
    case element_type::BOOL:
        return Json(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
        break;
    }
    return Json();
}

template <class Json>
Json parse_nested(std::string_view text, const char* what) {
    // marked owns the rewritten text that input may point to, so it has to live until parsing is
    // done.
    std::optional<std::string> marked = mark_escaped_bytes(text);
    std::string_view input = marked ? std::string_view(*marked) : text;
    // A parser per call: the core's functions run without the GIL, on any thread.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // simdjson needs padding after its input, and parse by default makes a padded copy where
    // required, so a plain view will do.
    if (auto error = parser.parse(input.data(), input.size()).get(root)) {
        // The library has a depth limit of its own; hitting it is reported in the same words as
        // the check in tree_of.
        if (error == simdjson::DEPTH_ERROR) throw BadRequest(nesting_error(what));
        throw BadRequest(std::string(what) + " is not valid JSON: " + simdjson::error_message(error));
    }
    return tree_of<Json>(root, what, marked.has_value(), 0);
}

template <class Json>
Json require_object(Json value, const char* what) {
    if (!value.is_object()) throw BadRequest(std::string(what) + " must be a JSON object");
    return value;
}

}  // namespace

// Accepts any JSON value at the top, a bare number or null included, where the two functions below
// insist on an object.
json parse_value(std::string_view text, const char* what) {
    return parse_nested<json>(text, what);
}

json parse_object(std::string_view text, const char* what) {
    return require_object(parse_nested<json>(text, what), what);
}

// Members keep the order of the text. A repeated name stays at its first position with its last
// value: {"a":1,"b":2,"a":3} reads as a 3, b 2.
ordered_json parse_ordered_object(std::string_view text, const char* what) {
    return require_object(parse_nested<ordered_json>(text, what), what);
}

// Null is refused like a missing member, but an empty string passes.
std::string required_string(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw BadRequest(field_error(key, "a string"));
    return found->get<std::string>();
}

// Absent and null both give nullopt, while an empty string is returned as a value, so callers can
// tell them apart.
std::optional<std::string> optional_string(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw BadRequest(field_error(key, "a string or null"));
    return found->get<std::string>();
}

// The fallback stands in for an absent or null member only; a 0 or "false" is an error, not a
// conversion.
bool optional_bool(const json& object, const char* key, bool fallback) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    if (!found->is_boolean()) throw BadRequest(field_error(key, "true or false"));
    return found->get<bool>();
}

std::optional<std::int64_t> optional_int(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    // True for unsigned values too, which matters because tree_of stores whole numbers that are
    // not negative as unsigned.
    if (found->is_number_integer()) return found->get<std::int64_t>();
    // A host may hand a whole number as a float (a timestamp); the fraction is dropped.
    if (found->is_number_float() && std::isfinite(found->get<double>()))
        return static_cast<std::int64_t>(std::floor(found->get<double>()));
    throw BadRequest(field_error(key, "an integer or null"));
}

// Absent and null both read as an empty list. One item that is not a string, null included, fails
// the whole list.
std::vector<std::string> string_list(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (!found->is_array()) throw BadRequest(field_error(key, "a list of strings"));
    std::vector<std::string> items;
    items.reserve(found->size());
    for (const auto& item : *found) {
        if (!item.is_string()) throw BadRequest(field_error(key, "a list of strings"));
        items.push_back(item.get<std::string>());
    }
    return items;
}

// The reference points into the object passed in, which must outlive it; calling this on a
// temporary would leave it dangling.
const json& required_object(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) throw BadRequest(field_error(key, "an object"));
    return *found;
}

// Null means absent or JSON null; an empty object still gives a pointer. Like the reference above,
// the pointer is good only while the object lives unchanged.
const json* optional_object(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    if (!found->is_object()) throw BadRequest(field_error(key, "an object or null"));
    return &*found;
}

std::string dump(const json& value) {
    // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
    // the library's default would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Plain characters can be copied unchanged: ASCII from the space upwards, except the quote and
    // the backslash.
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (plain(c)) {
            // Runs of plain ASCII go in whole: a stat cache is megabytes of them.
            std::size_t end = i + 1;
            while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        } else if (std::size_t length = utf8_sequence_length(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\\udc";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        }
    }
    out += '"';
}

// Recursion follows the value's nesting, which the core's own replies bound (a directory tree
// is as deep as the deepest path the filesystem allows).
void write_value(std::string& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            write_string(out, name);
            out += ':';
            write_value(out, member);
        }
        out += '}';
        break;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            write_value(out, item);
        }
        out += ']';
        break;
    }
    case json::value_t::string:
        write_string(out, value.get_ref<const std::string&>());
        break;
    default:
        // Numbers, booleans and null hold no text to escape, so the library writes them.
        out += value.dump();
    }
}

}  // namespace

std::string dump_keeping_names(const json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::vector<std::string> relative_path_list(const json& object, const char* key) {
    std::vector<std::string> paths;
    auto list = object.find(key);
    if (list == object.end() || list->is_null()) return paths;
    if (!list->is_array()) throw BadRequest(std::string("'") + key + "' must be a list");
    for (const auto& item : *list) {
        if (!item.is_string()) throw BadRequest(std::string("'") + key + "' must hold strings");
        // Normalising comes before the checks, so "a/../b" is kept as "b". Refused are paths that
        // climb out, absolute ones, and those that name the root itself, such as "." or "a/..",
        // which normalise to nothing. Order and duplicates stay as they were sent.
        auto path = lexical_normal(item.get_ref<const std::string&>());
        if (!path || path->empty() || path->front() == '/')
            throw BadRequest("'" + item.get<std::string>() + "' is not a path inside the repository");
        paths.push_back(std::move(*path));
    }
    return paths;
}

}  // namespace qmcore
