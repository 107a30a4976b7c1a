/*
 * Counts, checks, repairs and writes UTF-8 one byte at a time. The two counting functions only
 * look for bytes that start a character and do no validation. utf8_sequence_length does the strict
 * check, and replace_invalid_utf8 steps through text with it, using append_utf8 to write the
 * replacement.
 */
#include "utf8.hpp"

namespace qmcore {

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx; every other byte counts as the start of a
    // character, even in malformed text.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Tested at the start of the next character, so the cut never falls inside one: for a,
            // e-acute, euro and a limit of 2 it returns 3.
            if (seen == limit) return i;
            ++seen;
        }
    }
    return text.size();
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by
    // the end fails without a separate length check.
    auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (at >= text.size()) return 0;
    unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    // Leads C0 and C1 could only encode values below 0x80 in overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte's range excludes overlong forms (E0) and surrogates (ED).
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return byte(1) >= low && byte(1) <= high && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // From F0 the second byte starts at 90, which rules out values below U+10000; after F4 it
        // ends at 8F, which caps the range at U+10FFFF.
        unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return byte(1) >= low && byte(1) <= high && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t length = utf8_sequence_length(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            append_utf8(out, 0xFFFD);
            // Moves on by one byte only, so a valid character right after a bad byte is kept: E2
            // 82 z gives two replacements and then z.
            ++i;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        // U+20AC takes this branch and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace qmcore
