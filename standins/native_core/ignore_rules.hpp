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

    // A pattern with a slash, cut at its slashes: runs of component globs between the "**"
    // components, which stand for any number of directories. Matching a path against these
    // costs time linear in its number of components, whatever the depth.
    std::vector<std::vector<std::string>> runs;
    bool ends_with_double_star = false;  // "a/**": at least one component must follow
    bool matches_nothing = false;        // an unterminated bracket expression
};

// A "/"-separated path cut into components once, so that each of its ancestors is a slice.
class PathComponents {
public:
    explicit PathComponents(std::string_view path);
    std::size_t size() const { return starts_.size() - 1; }
    std::string_view operator[](std::size_t i) const {
        return path_.substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
    }
    // The first `count` components, as the path writes them.
    std::string_view prefix(std::size_t count) const {
        return count == 0 ? std::string_view() : path_.substr(0, starts_[count] - 1);
    }

private:
    std::string_view path_;
    std::vector<std::size_t> starts_;  // where each component starts, then one past the end + 1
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

// The verdict of the last matching pattern of `list` for the entry made of the first `depth`
// components of `path`, where the list's base is made of the first `base_depth`: true
// ignores, false re-includes, nullopt when none matches.
std::optional<bool> last_match(const PatternList& list, const PathComponents& path, std::size_t base_depth,
                               std::size_t depth, bool is_dir);
// The same for `path` (relative to the repository root), which need not lie below the base.
std::optional<bool> last_match(const PatternList& list, std::string_view path, bool is_dir);

// Glob matching. With `pathname`, wildcards stop at "/" and "**" between slashes crosses them.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace qmcore
