// Ignore-file patterns as git reads them: comments, escaped and trailing blanks, negation,
// directory-only patterns, anchoring by an inner slash, and the glob operators * ? [..] and **.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmcore {

struct IgnorePattern {
    std::string glob;        // without "!", the trailing "/" and a leading "/"
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no slash: matched against the last path component at any depth
    enum class Kind { Literal, Suffix, Glob } kind = Kind::Glob;
    std::string literal;     // the text to compare for Literal, the suffix for Suffix
};

// One ignore file (or one configured list): its patterns apply to paths below `base`, a
// directory relative to the repository root ("" for the root).
struct PatternList {
    std::string base;
    std::vector<IgnorePattern> patterns;
};

std::optional<IgnorePattern> parse_ignore_line(std::string_view line);
std::vector<IgnorePattern> parse_ignore_text(std::string_view text);
PatternList make_pattern_list(std::string base, const std::vector<std::string>& lines);

// The verdict of the last matching pattern of `list` for `path` (relative to the repository
// root, below the list's base): true ignores, false re-includes, nullopt when none matches.
std::optional<bool> last_match(const PatternList& list, std::string_view path, std::string_view basename, bool is_dir);

// Glob matching. With `pathname`, wildcards stop at "/" and "**" between slashes crosses them.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace qmcore
