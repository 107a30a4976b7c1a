// Stored documents are packed on every write. The library's writer emits each byte through a
// virtual output adapter, which made packing a large share of a batch insert; this one appends
// to the string directly and writes the same bytes, so documents stored by either read alike.
#include <cstdint>
#include <cstring>
#include <limits>

#include "value.hpp"

namespace arangodb_standin {

namespace {

// Shifts out the most significant byte first, so the result doesn't depend on the byte order of
// the host. The width comes from T: a 16-bit 0x0102 appends 01 02, and the same number passed as
// 32 bits appends 00 00 01 02, so callers cast to the exact width that their head byte announces.
template <typename T>
void put_big_endian(std::string& out, T value) {
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
    out.append(bytes, sizeof(T));
}

void put_head(std::string& out, unsigned char head) { out.push_back(static_cast<char>(head)); }

// Picks the shortest form that holds n. 127 is its own head byte 7F, 128 becomes CC 80, and 256
// becomes CD 01 00.
void put_unsigned(std::string& out, std::uint64_t n) {
    if (n < 128) {
        put_head(out, static_cast<unsigned char>(n));
    } else if (n <= std::numeric_limits<std::uint8_t>::max()) {
        put_head(out, 0xCC);
        put_big_endian(out, static_cast<std::uint8_t>(n));
    } else if (n <= std::numeric_limits<std::uint16_t>::max()) {
        put_head(out, 0xCD);
        put_big_endian(out, static_cast<std::uint16_t>(n));
    } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
        put_head(out, 0xCE);
        put_big_endian(out, static_cast<std::uint32_t>(n));
    } else {
        put_head(out, 0xCF);
        put_big_endian(out, n);
    }
}

// Non-negative values take the unsigned forms, so 200 gives CC C8 whether the Json holds it as
// signed or unsigned.
void put_signed(std::string& out, std::int64_t n) {
    if (n >= 0) return put_unsigned(out, static_cast<std::uint64_t>(n));
    if (n >= -32) {
        // From -32 to -1 the two's complement byte is itself the head: -1 is FF and -32 is E0. -33
        // would be DF, which is a different head, so it needs D0 in front.
        put_head(out, static_cast<unsigned char>(static_cast<std::int8_t>(n)));
    } else if (n >= std::numeric_limits<std::int8_t>::min()) {
        put_head(out, 0xD0);
        put_big_endian(out, static_cast<std::uint8_t>(static_cast<std::int8_t>(n)));
    } else if (n >= std::numeric_limits<std::int16_t>::min()) {
        put_head(out, 0xD1);
        put_big_endian(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(n)));
    } else if (n >= std::numeric_limits<std::int32_t>::min()) {
        put_head(out, 0xD2);
        put_big_endian(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
    } else {
        put_head(out, 0xD3);
        put_big_endian(out, static_cast<std::uint64_t>(n));
    }
}

// A number that a float holds exactly takes four bytes, as the library writes it.
void put_float(std::string& out, double n) {
    // The range test must come before the cast, because converting a double outside float's range
    // is undefined. NaN fails the comparisons and infinities fall outside the bounds, so they take
    // the eight-byte form. 1.5 survives the round trip and becomes CA 3F C0 00 00, while 0.1 does
    // not and is written as a double.
    if (n >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
        n <= static_cast<double>(std::numeric_limits<float>::max()) &&
        static_cast<double>(static_cast<float>(n)) == n) {
        const float f = static_cast<float>(n);
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        put_head(out, 0xCA);
        put_big_endian(out, bits);
    } else {
        std::uint64_t bits;
        std::memcpy(&bits, &n, sizeof bits);
        put_head(out, 0xCB);
        put_big_endian(out, bits);
    }
}

// The length counts bytes, not characters, and goes out before the text. "abc" becomes A3 61 62
// 63, and a text of 32 bytes is the first to need D9.
void put_string(std::string& out, const std::string& text) {
    const std::size_t n = text.size();
    if (n <= 31) {
        put_head(out, static_cast<unsigned char>(0xA0 | n));
    } else if (n <= std::numeric_limits<std::uint8_t>::max()) {
        put_head(out, 0xD9);
        put_big_endian(out, static_cast<std::uint8_t>(n));
    } else if (n <= std::numeric_limits<std::uint16_t>::max()) {
        put_head(out, 0xDA);
        put_big_endian(out, static_cast<std::uint16_t>(n));
    } else {
        put_head(out, 0xDB);
        put_big_endian(out, static_cast<std::uint32_t>(n));
    }
    out.append(text);
}

// Shared by arrays and objects, which differ in their head bytes alone. There is no 8-bit form
// here: with the array heads, 15 elements give 9F and 16 give DC 00 10.
void put_count(std::string& out, std::size_t n, unsigned char fixed, unsigned char u16, unsigned char u32) {
    if (n <= 15) {
        put_head(out, static_cast<unsigned char>(fixed | n));
    } else if (n <= std::numeric_limits<std::uint16_t>::max()) {
        put_head(out, u16);
        put_big_endian(out, static_cast<std::uint16_t>(n));
    } else {
        put_head(out, u32);
        put_big_endian(out, static_cast<std::uint32_t>(n));
    }
}

}  // namespace

// Appends to out without clearing it, and recurses into arrays and objects, so a nested value
// lands directly behind its parent's head.
void append_msgpack(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return put_head(out, 0xC0);
        case Json::value_t::boolean: return put_head(out, value.get<bool>() ? 0xC3 : 0xC2);
        case Json::value_t::number_integer: return put_signed(out, value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return put_unsigned(out, value.get<std::uint64_t>());
        case Json::value_t::number_float: return put_float(out, value.get<double>());
        case Json::value_t::string: return put_string(out, value.get_ref<const std::string&>());
        case Json::value_t::array:
            put_count(out, value.size(), 0x90, 0xDC, 0xDD);
            for (const auto& element : value.get_ref<const Json::array_t&>()) append_msgpack(out, element);
            return;
        case Json::value_t::object:
            // The count is the number of name and value pairs, not of the items that follow, so an
            // object with two members is written as 82 and then four items.
            put_count(out, value.size(), 0x80, 0xDE, 0xDF);
            for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
                put_string(out, name);
                append_msgpack(out, member);
            }
            return;
        default:
            // Binary values never come from JSON text; the library writes whatever else there is.
            Json::to_msgpack(value, out);
            return;
    }
}

}  // namespace arangodb_standin
