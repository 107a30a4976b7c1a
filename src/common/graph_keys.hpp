// The graph store's document-key rules, on UTF-8 text: plain C++ with no Python, shared by the
// graph store, the relationships indexer and their C++ tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t MAX_KEY_LENGTH = 254;

// Keys derived from names: one "_" per character outside [A-Za-z0-9_-], cut to 254 characters;
// with `prefixed`, a key that would start with "_" gets an "e" in front first.
enum class LeadingUnderscore { kept, prefixed };
std::string key_from_text(std::string_view utf8, LeadingUnderscore leading);

// True for a character the server accepts in a document key.
bool is_storable_key_char(char32_t c);
// True for a key the server can store.
bool is_storable_key(std::string_view key);

}  // namespace qm
