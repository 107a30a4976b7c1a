// Language detection by file name and extension, with mappings that a caller installs for the
// whole process or passes with one call; passed mappings win over installed ones, and both win
// over the built-in tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qmcore {

struct LanguageMappings {
    std::unordered_map<std::string, std::string> extensions;  // lower case, without the dot
    std::unordered_map<std::string, std::string> file_names;

    // A JSON object: keys ".ext" or "*.ext" map an extension, other keys an exact file name.
    static LanguageMappings from_json_text(std::string_view text);
};

std::optional<std::string> language_for_path(std::string_view path);
std::optional<std::string> language_for_path_with_mappings(std::string_view path, std::string_view mappings_json);

// Replaces the process-wide mappings; an empty object removes them.
void set_custom_lang_mappings(std::string_view mappings_json);

}  // namespace qmcore
