/*
 * Parses gitignore-style lines into patterns and decides whether a list ignores a path, keeps it
 * or says nothing about it. Parsing prepares each pattern for a cheap test: plain text, a suffix,
 * a glob on the basename or, for a pattern with a slash, runs of components between double stars.
 * The last_match functions scan a list backwards, so its order must be kept: a later pattern
 * overrides an earlier one. Globs end in a backtracking matcher whose failure codes tell the
 * enclosing stars when a retry is pointless.
 */
#include "ignore_rules.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace qmcore {

namespace {

// The kind of failure tells the stars before it whether to go on. No lets a star take one more
// character; AbortAll means the text ran out, so a longer star cannot help; AbortToStarStar means
// a star was stopped by a slash, which only a star that crosses slashes can get over.
enum class Match { Yes, No, AbortAll, AbortToStarStar };

// A backslash counts as a wildcard, so text with an escape goes to the glob matcher, which
// resolves it, rather than to a plain comparison.
bool has_wildcard(std::string_view text) {
    return text.find_first_of("*?[\\") != std::string_view::npos;
}

// Trailing blanks are dropped unless the last one is escaped by a backslash.
std::string_view trim_trailing_blanks(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        std::size_t backslashes = 0;
        for (std::size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
        // An odd count means the blank itself is escaped. Two backslashes are one escaped
        // backslash, and the blank after them goes.
        if (backslashes % 2 == 1) break;
        --end;
    }
    return line.substr(0, end);
}

// "**/**/" matches what "**/" matches: repeats only multiply the ways to split a path.
std::string collapse_repeated_double_stars(std::string_view glob) {
    std::string kept;
    kept.reserve(glob.size());
    for (std::size_t i = 0; i < glob.size();) {
        bool starts_component = kept.empty() || kept.back() == '/';
        if (starts_component && glob.substr(i, 3) == "**/" && glob.substr(i + 3, 3) == "**/") {
            i += 3;
        } else if (glob[i] == '\\' && i + 1 < glob.size()) {
            kept.append(glob.substr(i, 2));
            i += 2;
        } else {
            kept += glob[i++];
        }
    }
    return kept;
}

// The character is unsigned because the ctype functions are undefined for negative values other
// than EOF. An unknown class name matches nothing.
bool class_matches(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// A bracket expression starting at p[i] == '['. Sets `next` past the closing bracket; returns
// nullopt for an unterminated bracket, which can then match nothing.
std::optional<bool> bracket(std::string_view p, std::size_t i, unsigned char c, std::size_t& next) {
    ++i;
    bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negate) ++i;
    bool matched = false;
    bool first = true;
    unsigned char previous = 0;
    bool have_previous = false;
    while (i < p.size() && (first || p[i] != ']')) {
        first = false;
        unsigned char pc = static_cast<unsigned char>(p[i]);
        if (pc == '\\' && i + 1 < p.size()) {
            pc = static_cast<unsigned char>(p[++i]);
            matched |= pc == c;
            previous = pc;
            have_previous = true;
            ++i;
        } else if (pc == '-' && have_previous && i + 1 < p.size() && p[i + 1] != ']') {
            // In [a-c] the a is already tested and remembered, so c closes the range. A hyphen
            // that comes first, last or right after a range is an ordinary member.
            unsigned char high = static_cast<unsigned char>(p[i + 1]);
            std::size_t step = 2;
            if (high == '\\' && i + 2 < p.size()) {
                high = static_cast<unsigned char>(p[i + 2]);
                step = 3;
            }
            matched |= c >= previous && c <= high;
            have_previous = false;
            i += step;
        } else if (pc == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            std::size_t close = p.find(":]", i + 2);
            if (close == std::string_view::npos) {
                matched |= pc == c;
                previous = pc;
                have_previous = true;
                ++i;
            } else {
                matched |= class_matches(p.substr(i + 2, close - i - 2), c);
                have_previous = false;
                i = close + 2;
            }
        } else {
            matched |= pc == c;
            previous = pc;
            have_previous = true;
            ++i;
        }
    }
    if (i >= p.size()) return std::nullopt;
    next = i + 1;
    return matched != negate;
}

// Start positions (pattern, text) already known not to match. Several star groups can reach
// the same start through different splits of the text; without this the retries multiply.
using Failures = std::unordered_map<std::uint64_t, Match>;

Match match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool pathname, Failures* failures);

Match match_again(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool pathname, Failures* failures) {
    if (!failures) return match_from(p, pi, t, ti, pathname, failures);
    // Since ti is at most t.size(), each pair gets its own key: with a text of 4 characters, pi 2
    // and ti 3 give 2 * 5 + 3 = 13.
    std::uint64_t key = static_cast<std::uint64_t>(pi) * (t.size() + 1) + ti;
    if (auto known = failures->find(key); known != failures->end()) return known->second;
    Match result = match_from(p, pi, t, ti, pathname, failures);
    if (result != Match::Yes) failures->emplace(key, result);
    return result;
}

// Adjacent stars count as one group, so a*b**c has two. Escaped stars count too, which can only
// turn the failure table on, not change a result.
std::size_t star_groups(std::string_view p) {
    std::size_t groups = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] == '*' && (i == 0 || p[i - 1] != '*')) ++groups;
    return groups;
}

Match match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool pathname, Failures* failures) {
    while (pi < p.size()) {
        unsigned char pc = static_cast<unsigned char>(p[pi]);
        if (pc == '*') {
            std::size_t stars_begin = pi;
            while (pi < p.size() && p[pi] == '*') ++pi;
            bool crosses_slash = !pathname;
            if (pathname && pi - stars_begin >= 2) {
                // In pathname mode two or more stars cross slashes only when they fill a whole
                // component; in a**b they act like one star.
                bool starts_component = stars_begin == 0 || p[stars_begin - 1] == '/';
                bool ends_component = pi == p.size() || p[pi] == '/';
                if (starts_component && ends_component) {
                    crosses_slash = true;
                    // "**/" also stands for no directory at all.
                    if (pi < p.size() && match_again(p, pi + 1, t, ti, pathname, failures) == Match::Yes) return Match::Yes;
                }
            }
            if (pi == p.size()) {
                if (!crosses_slash && t.find('/', ti) != std::string_view::npos) return Match::AbortToStarStar;
                return Match::Yes;
            }
            for (;; ++ti) {
                if (ti > t.size()) return Match::AbortAll;
                Match result = match_again(p, pi, t, ti, pathname, failures);
                // A star that crosses slashes treats AbortToStarStar like a plain No and tries
                // further on; Yes and AbortAll go straight up.
                if (result != Match::No) {
                    if (!crosses_slash || result != Match::AbortToStarStar) return result;
                }
                if (ti == t.size()) return Match::AbortAll;
                if (!crosses_slash && t[ti] == '/') return Match::AbortToStarStar;
            }
        }
        // The pattern still needs a character but the text has ended; starting later would leave
        // even less text.
        if (ti >= t.size()) return Match::AbortAll;
        unsigned char tc = static_cast<unsigned char>(t[ti]);
        if (pc == '?') {
            if (pathname && tc == '/') return Match::No;
        } else if (pc == '[') {
            std::size_t next = 0;
            auto verdict = bracket(p, pi, tc, next);
            if (!verdict || !*verdict || (pathname && tc == '/')) return Match::No;
            pi = next;
            ++ti;
            continue;
        } else {
            if (pc == '\\' && pi + 1 < p.size()) pc = static_cast<unsigned char>(p[++pi]);
            if (pc != tc) return Match::No;
        }
        ++pi;
        ++ti;
    }
    // Leftover text is a plain No, because an earlier star may still take more of it.
    return ti == t.size() ? Match::Yes : Match::No;
}

bool is_double_star(std::string_view component) {
    return component.size() >= 2 && component.find_first_not_of('*') == std::string_view::npos;
}

// Cuts the glob at the slashes that match a slash of the path: not one inside a bracket
// expression (which never matches a slash), but an escaped one.
void cut_into_runs(IgnorePattern& pattern) {
    std::string_view glob = pattern.glob;
    std::vector<std::string> components(1);
    for (std::size_t i = 0; i < glob.size();) {
        if (glob[i] == '/' || (glob[i] == '\\' && i + 1 < glob.size() && glob[i + 1] == '/')) {
            i += glob[i] == '/' ? 1 : 2;
            components.emplace_back();
        } else if (glob[i] == '\\' && i + 1 < glob.size()) {
            components.back().append(glob.substr(i, 2));
            i += 2;
        } else if (glob[i] == '[') {
            std::size_t next = 0;
            // Only the end position is wanted, so the character tested is a dummy 0. An
            // unterminated bracket makes the whole pattern unmatchable, and no runs are built.
            if (!bracket(glob, i, 0, next)) {
                pattern.matches_nothing = true;
                return;
            }
            components.back().append(glob.substr(i, next - i));
            i = next;
        } else {
            components.back() += glob[i++];
        }
    }
    pattern.runs.emplace_back();
    bool after_double_star = false;
    for (auto& component : components) {
        if (is_double_star(component)) {
            // Repeated "**" components match what one matches.
            if (!after_double_star) pattern.runs.emplace_back();
            after_double_star = true;
        } else {
            pattern.runs.back().push_back(std::move(component));
            after_double_star = false;
        }
    }
    pattern.ends_with_double_star = after_double_star;
}

bool component_matches(const std::string& glob, std::string_view name) {
    return has_wildcard(glob) ? wildmatch(glob, name, true) : glob == name;
}

// Components [at, at + run.size()) of `path` match `run` one by one.
bool run_matches(const std::vector<std::string>& run, const PathComponents& path, std::size_t at) {
    for (std::size_t i = 0; i < run.size(); ++i)
        if (!component_matches(run[i], path[at + i])) return false;
    return true;
}

// Components [first, last) of `path` against a pattern with a slash. The first run is anchored
// at the start and the last at the end; each run between two "**" takes its leftmost place,
// which leaves the most room for the runs after it.
bool matches_components(const IgnorePattern& pattern, const PathComponents& path, std::size_t first, std::size_t last) {
    // This test must come first: cut_into_runs gave up on such a pattern before adding a run, and
    // front() on an empty vector is undefined.
    if (pattern.matches_nothing) return false;
    const auto& runs = pattern.runs;
    std::size_t count = last - first;
    if (runs.size() == 1) return count == runs[0].size() && run_matches(runs[0], path, first);
    const auto& head = runs.front();
    const auto& tail = runs.back();
    std::size_t needed_after = pattern.ends_with_double_star ? 1 : tail.size();
    if (head.size() + needed_after > count || !run_matches(head, path, first)) return false;
    std::size_t at = first + head.size();
    std::size_t end = last - needed_after;
    for (std::size_t r = 1; r + 1 < runs.size(); ++r) {
        const auto& run = runs[r];
        while (at + run.size() <= end && !run_matches(run, path, at)) ++at;
        if (at + run.size() > end) return false;
        at += run.size();
    }
    return pattern.ends_with_double_star || run_matches(tail, path, end);
}

bool matches(const IgnorePattern& pattern, std::string_view text, bool pathname) {
    switch (pattern.kind) {
    case IgnorePattern::Kind::Literal:
        return text == pattern.literal;
    // The literal is the text after the star, so *.o compares only the last two characters. In
    // pathname mode a slash in the text rules out a match, as one star cannot cross it.
    case IgnorePattern::Kind::Suffix:
        return text.size() >= pattern.literal.size() &&
               text.compare(text.size() - pattern.literal.size(), pattern.literal.size(), pattern.literal) == 0 &&
               (!pathname || text.find('/') == std::string_view::npos);
    case IgnorePattern::Kind::Glob:
        break;
    }
    return wildmatch(pattern.glob, text, pathname);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    // One star group never revisits a start: the common patterns need no bookkeeping.
    Failures failures;
    return match_from(pattern, 0, text, 0, pathname, star_groups(pattern) > 1 ? &failures : nullptr) == Match::Yes;
}

// The carriage return goes first, as it would hide trailing blanks, and the negation mark goes
// before the slashes are looked at. A line that is blank, a comment or only ! or / gives no
// pattern.
std::optional<IgnorePattern> parse_ignore_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    line = trim_trailing_blanks(line);
    IgnorePattern pattern;
    if (!line.empty() && line.front() == '!') {
        pattern.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        pattern.dir_only = true;
        line.remove_suffix(1);
    }
    // Tested after the trailing slash is gone but before the leading one: build/ matches at every
    // depth, /build only directly under the list's base.
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    pattern.glob = collapse_repeated_double_stars(line);
    if (!pattern.basename_only) cut_into_runs(pattern);
    if (!has_wildcard(line)) {
        pattern.kind = IgnorePattern::Kind::Literal;
        pattern.literal = pattern.glob;
    } else if (line.front() == '*' && !has_wildcard(line.substr(1))) {
        // *.o leaves the literal .o; a lone * leaves an empty one and so matches every basename.
        pattern.kind = IgnorePattern::Kind::Suffix;
        pattern.literal = std::string(line.substr(1));
    }
    return pattern;
}

std::vector<IgnorePattern> parse_ignore_text(std::string_view text) {
    std::vector<IgnorePattern> patterns;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto pattern = parse_ignore_line(text.substr(start, end - start))) patterns.push_back(std::move(*pattern));
        start = end + 1;
    }
    return patterns;
}

PatternList make_pattern_list(std::string base, const std::vector<std::string>& lines) {
    PatternList list{std::move(base), {}};
    for (const auto& line : lines)
        if (auto pattern = parse_ignore_line(line)) list.patterns.push_back(std::move(*pattern));
    return list;
}

PathComponents::PathComponents(std::string_view path) : path_(path) {
    starts_.push_back(0);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        starts_.push_back(slash + 1);
    // The extra entry acts as the start of a further component, so each component ends one
    // character before the next entry: a/bc gives 0, 2 and 5.
    starts_.push_back(path.size() + 1);
}

// An empty result means that no pattern matched, so the caller can ask a weaker list; false means
// that a negated pattern keeps the path. depth counts components from the root and must be at
// least 1.
std::optional<bool> last_match(const PatternList& list, const PathComponents& path, std::size_t base_depth,
                               std::size_t depth, bool is_dir) {
    std::string_view basename = path[depth - 1];
    for (auto it = list.patterns.rbegin(); it != list.patterns.rend(); ++it) {
        const IgnorePattern& pattern = *it;
        if (pattern.dir_only && !is_dir) continue;
        bool hit = pattern.basename_only ? matches(pattern, basename, false) : matches_components(pattern, path, base_depth, depth);
        if (hit) return !pattern.negated;
    }
    return std::nullopt;
}

std::optional<bool> last_match(const PatternList& list, std::string_view path, bool is_dir) {
    std::size_t base_depth = 0;
    if (!list.base.empty()) {
        // The slash test keeps base src from taking in srcx/a, and the size test leaves out the
        // base itself. For src/a.c base_depth becomes 1, so patterns with a slash are matched from
        // a.c on.
        if (path.size() <= list.base.size() || path.compare(0, list.base.size(), list.base) != 0 || path[list.base.size()] != '/')
            return std::nullopt;
        base_depth = PathComponents(list.base).size();
    }
    PathComponents components(path);
    return last_match(list, components, base_depth, components.size(), is_dir);
}

}  // namespace qmcore
