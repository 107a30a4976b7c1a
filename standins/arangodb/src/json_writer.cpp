// JSON text of stored values, for replies, journal records and snapshots. The library's writer
// decodes every string byte by byte through its UTF-8 state machine, which made writing the
// journal cost more than the fsync it precedes. Here a string is scanned once: runs of bytes
// that need no escape are copied whole, and the text is the library's, byte for byte (same
// escapes, numbers written by the library, invalid UTF-8 replaced as the library replaces it).
#include <array>
#include <charconv>
#include <cstdint>

#include "value.hpp"

namespace arangodb_standin {

namespace {

// 0: copied as it is; 1: ASCII that needs an escape; 2: the first byte of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 0x20; ++c) classes[c] = 1;
    classes['"'] = 1;
    classes['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
    return classes;
}();

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(const unsigned char* at, const unsigned char* end) {
    const unsigned char lead = at[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - at) < length) return 0;
    if (at[1] < low || at[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at[i] < 0x80 || at[i] > 0xBF) return 0;
    return length;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, sizeof(escaped));
        }
    }
}

// The library's writer, for what it alone decides: floating-point numbers and strings that are
// not well-formed UTF-8.
void append_by_library(std::string& out, const Json& value) {
    thread_local std::string buffer;
    thread_local nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(buffer), ' ',
                                                           Json::error_handler_t::replace);
    buffer.clear();
    writer.dump(value, false, false, 0);
    out += buffer;
}

void append_string(std::string& out, std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const std::size_t start = out.size();
    out += '"';
    const unsigned char* run = begin;
    for (const unsigned char* at = begin; at < end;) {
        const std::uint8_t kind = byte_classes[*at];
        if (kind == 0) {
            ++at;
        } else if (kind == 2) {
            const std::size_t length = utf8_sequence(at, end);
            if (length == 0) {
                out.resize(start);
                append_by_library(out, Json(std::string(text)));
                return;
            }
            at += length;
        } else {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
            append_escape(out, *at);
            run = ++at;
        }
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    char digits[24];
    auto [stop, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, static_cast<std::size_t>(stop - digits));
}

}  // namespace

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_string(out, name);
                out += ':';
                append_json(out, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; return;
        default: append_by_library(out, value); return;
    }
}

void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

std::string json_text(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace arangodb_standin
