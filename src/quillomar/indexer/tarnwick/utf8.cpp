#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qm::tarnwick {

namespace {

bool is_surrogate(std::uint32_t c) { return (c & 0xFFFFF800u) == 0xD800u; }

// Two- and four-byte code points, sized in a first pass so the second writes into place; false at
// a surrogate.
template <typename Unit>
bool encode_wide(const Unit* units, std::size_t length, std::string& out) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = units[i];
        if (is_surrogate(c)) return false;
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    out.resize(size);
    auto* next = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = units[i];
        if (c < 0x80) {
            *next++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *next++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *next++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *next++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *next++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *next++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *next++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *next++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *next++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *next++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// Latin-1, the usual form of source text that is not all ASCII: every code point takes one or two
// bytes, and the ASCII runs between the others are copied eight bytes at a time.
void encode_latin1(const std::uint8_t* units, std::size_t length, std::string& out) {
    std::size_t high = 0;
    for (std::size_t i = 0; i < length; ++i) high += units[i] >> 7;
    out.resize(length + high);
    auto* next = reinterpret_cast<unsigned char*>(out.data());
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    std::size_t i = 0;
    while (i < length) {
        for (std::uint64_t word; i + 8 <= length; i += 8, next += 8) {
            std::memcpy(&word, units + i, 8);
            if (word & HIGH_BITS) break;
            std::memcpy(next, &word, 8);
        }
        if (i == length) break;
        std::uint8_t c = units[i++];
        if (c < 0x80) {
            *next++ = c;
        } else {
            *next++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *next++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
}

}  // namespace

std::optional<std::string_view> utf8_of(const CodePoints& text, std::string& buffer) {
    if (text.ascii) return std::string_view(static_cast<const char*>(text.data), text.length);
    bool encoded = true;
    switch (text.width) {
        case 1: encode_latin1(static_cast<const std::uint8_t*>(text.data), text.length, buffer); break;
        case 2: encoded = encode_wide(static_cast<const std::uint16_t*>(text.data), text.length, buffer); break;
        default: encoded = encode_wide(static_cast<const std::uint32_t*>(text.data), text.length, buffer); break;
    }
    if (!encoded) return std::nullopt;
    return std::string_view(buffer);
}

}  // namespace qm::tarnwick
