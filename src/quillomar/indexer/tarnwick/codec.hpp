// How a baseline's content is kept: zlib at level 3 in standard Base64, with a SHA-256 digest and a
// line count. Plain C++ on bytes; the Python edge lives in tarnwick.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace qm::tarnwick {

// zlib (RFC 1950) at level 3, then standard Base64 with padding and no line breaks.
std::string compress_to_base64(std::string_view bytes);

// The bytes a compress_to_base64 text stands for, or the reason it stands for none.
struct DecodeError {
    std::string message;
};
std::variant<std::string, DecodeError> decompress_from_base64(std::string_view ascii);

// Lower-case hexadecimal SHA-256 digest.
std::string sha256_hex(std::string_view bytes);

// Line feeds only: a last line without one is not counted, carriage returns are not lines.
std::size_t count_line_feeds(std::string_view bytes);

}  // namespace qm::tarnwick
