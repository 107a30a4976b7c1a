// The lexical tokens of source text and prose: runs of letters and digits (bytes of multi-byte
// UTF-8 characters count as letters), ASCII lower-cased. For code, identifiers are also split
// at underscores, lower-to-upper case changes, acronym ends ("HTTPServer") and letter/digit
// boundaries, and a split identifier is kept whole as well, so both "parse_url" and its parts
// match. Tokens shorter than the minimum (in characters) are dropped.
#pragma once

#include "utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qmcore {

struct TokenizerOptions {
    bool code_pretokenize = true;
    std::size_t min_token_len = 2;
};

void for_each_token(std::string_view text, const TokenizerOptions& options,
                    const std::function<void(std::string_view)>& emit);

// FNV-1a, 32 bits: stable across processes, platforms and releases.
std::uint32_t token_hash(std::string_view token);

}  // namespace qmcore
