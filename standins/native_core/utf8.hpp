// UTF-8 as the core meets it: text from Python is well formed, but file names, file contents and
// what git stores need not be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmcore {

// Number of characters (code points) of UTF-8 text, and the byte length of its first `limit` characters.
std::size_t utf8_length(std::string_view text);
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t limit);

// Byte length of the well-formed UTF-8 sequence starting at text[at] (as the Unicode standard
// and Python's decoder define it: no overlong forms, no surrogates, nothing above U+10FFFF),
// or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// `text` with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qmcore
