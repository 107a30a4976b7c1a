// How a baseline's content is kept: zlib at level 3 in Base64, with a SHA-256 digest and a line
// count. Plain C++ on bytes; the Python edge lives in tarnwick.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tarnwick {

// zlib (RFC 1950) at level 3, then standard Base64 with padding and no line breaks.
std::string compress_to_base64(std::string_view bytes);

// Why a payload stands for no bytes.
struct DecodeError {
    std::string message;
};
// Decodes a compress_to_base64 text into `bytes` (replacing what it held, keeping its capacity so
// a caller reading many payloads allocates once); on failure `bytes` holds nothing meaningful.
std::optional<DecodeError> decompress_from_base64(std::string_view ascii, std::string& bytes);

// Lower-case hexadecimal SHA-256 digest.
std::string sha256_hex(std::string_view bytes);

// Line feeds only: a last line without one is not counted, carriage returns are not lines.
std::size_t count_line_feeds(std::string_view bytes);

// What a stored baseline keeps of one content besides its path and language.
struct EncodedContent {
    std::string content_hash;  // sha256_hex
    std::size_t line_count;    // count_line_feeds
    std::string payload;       // compress_to_base64
};

EncodedContent encode_content(std::string_view bytes);

}  // namespace qm::tarnwick
