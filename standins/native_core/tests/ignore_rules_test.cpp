/*
 * Tests the ignore rules from the bottom up: the glob matcher wildmatch, the line parser
 * parse_ignore_line, and last_match, which applies a parsed list to a path. Tables of cases drive
 * the matcher and the list verdicts. Further tests guard the matcher's running time and check
 * last_match against wildmatch, so a change to either one shows up as a disagreement.
 */
#include "ignore_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qmcore {
namespace {

// With pathname set, a slash in the text is special: a plain star, a question mark or a bracket
// set does not match it.
struct GlobCase {
    const char* pattern;
    const char* text;
    bool pathname;
    bool expected;
};

// Lets GoogleTest print a failing case readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const GlobCase& c) {
    return out << "'" << c.pattern << "' vs '" << c.text << "'" << (c.pathname ? " (pathname)" : "");
}

class Wildmatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(Wildmatch, MatchesLikeGit) {
    const GlobCase& c = GetParam();
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Wildmatch, ::testing::Values(
    GlobCase{"foo", "foo", true, true},
    GlobCase{"foo", "foobar", true, false},
    GlobCase{"*", "foo/bar", true, false},
    GlobCase{"*", "foo/bar", false, true},
    GlobCase{"f*o", "fo", true, true},
    GlobCase{"*.c", "src/a.c", true, false},
    GlobCase{"src/*.c", "src/a.c", true, true},
    GlobCase{"src/*.c", "src/x/a.c", true, false},
    GlobCase{"??", "ab", true, true},
    GlobCase{"a?b", "a/b", true, false},
    GlobCase{"**/foo", "foo", true, true},
    GlobCase{"**/foo", "a/b/foo", true, true},
    GlobCase{"**/foo", "a/b/foox", true, false},
    GlobCase{"a/**/b", "a/b", true, true},
    GlobCase{"a/**/b", "a/x/y/b", true, true},
    GlobCase{"a/**", "a/x/y", true, true},
    GlobCase{"a/**", "a", true, false},
    GlobCase{"a**b", "a/x/b", true, false},   // not between slashes: a plain star
    GlobCase{"a**b", "axxb", true, true},
    GlobCase{"[abc].txt", "b.txt", true, true},
    GlobCase{"[!abc].txt", "b.txt", true, false},
    GlobCase{"[^abc].txt", "d.txt", true, true},
    GlobCase{"[a-c]x", "bx", true, true},
    GlobCase{"[a-c]x", "dx", true, false},
    GlobCase{"[]]", "]", true, true},
    GlobCase{"[[:digit:]]*", "7up", true, true},
    GlobCase{"[[:upper:]]*", "lower", true, false},
    GlobCase{"a[/]b", "a/b", true, false},
    GlobCase{"\\*", "*", true, true},
    GlobCase{"\\*", "x", true, false},
    GlobCase{"[abc", "a", true, false},
    GlobCase{"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false, false}));

// A line with no pattern left gives no value, and that includes a lone "!" or "/" once its marker
// is taken off.
TEST(ParseIgnoreLine, SkipsCommentsBlanksAndBareSlash) {
    EXPECT_FALSE(parse_ignore_line(""));
    EXPECT_FALSE(parse_ignore_line("# comment"));
    EXPECT_FALSE(parse_ignore_line("   "));
    EXPECT_FALSE(parse_ignore_line("/"));
    EXPECT_FALSE(parse_ignore_line("!"));
}

// The slash at the end of "build/" sets dir_only and does not tie the pattern to a place, so
// basename_only stays true. A slash at the start or in the middle does tie it. The leading slash
// and the trailing carriage return are both gone from the glob.
TEST(ParseIgnoreLine, ReadsFlags) {
    auto negated_dir = parse_ignore_line("!build/");
    ASSERT_TRUE(negated_dir);
    EXPECT_TRUE(negated_dir->negated);
    EXPECT_TRUE(negated_dir->dir_only);
    EXPECT_TRUE(negated_dir->basename_only);
    EXPECT_EQ(negated_dir->glob, "build");

    auto anchored = parse_ignore_line("/docs/*.md\r");
    ASSERT_TRUE(anchored);
    EXPECT_FALSE(anchored->basename_only);
    EXPECT_EQ(anchored->glob, "docs/*.md");

    auto inner = parse_ignore_line("a/b");
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->basename_only);
}

// The backslash stays in the glob, since the matcher is what resolves escapes. It also keeps "#"
// and "!" from being read as a comment or a negation.
TEST(ParseIgnoreLine, TrailingBlanksUnlessEscaped) {
    EXPECT_EQ(parse_ignore_line("name   ")->glob, "name");
    EXPECT_EQ(parse_ignore_line("name\\ ")->glob, "name\\ ");
    EXPECT_EQ(parse_ignore_line("\\#hash")->glob, "\\#hash");
    EXPECT_FALSE(parse_ignore_line("\\!bang")->negated);
}

std::string repeated(std::string_view part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// Without remembering failed starts these take hours: every "**/" multiplies the ways to split
// the path among them.
TEST(Wildmatch, ManyDoubleStarsStayPolynomial) {
    std::string deep = repeated("d/", 40);
    EXPECT_FALSE(wildmatch(repeated("**/", 30) + "z", deep + "y", true));
    EXPECT_TRUE(wildmatch(repeated("**/", 30) + "z", deep + "z", true));
    // Three stars are a double star too, and are left as written.
    EXPECT_FALSE(wildmatch(repeated("***/", 30) + "z", deep + "y", true));
    EXPECT_TRUE(wildmatch(repeated("***/", 30) + "z", deep + "z", true));
}

// Patterns with a slash are matched component by component, so that a path's ancestors cost
// no more than the path; the whole-text glob matcher is the reference.
TEST(LastMatch, ComponentsAgreeWithTheWholePathGlob) {
    // Each pattern holds a slash, so none is matched by basename. None starts with "!" or ends
    // with "/", so having a verdict means the same as matching the glob.
    const std::vector<std::string> patterns = {
        "a/b", "a/*", "*/b", "a/**", "**/b", "a/**/b", "**/a/**/b", "a/**/b/**", "**/x/**/y/*", "a/[bc]/*.c",
        "a\\/b", "[a/b]x/c", "x[a/b]y/z", "a/**b/c", "?/?", "a/***/b", "/**", "**/**/b", "*/*/*", "a/b**",
        "a/[!b]/c", "a/[/]/c", "a[/c", "**/a/**/a/**", "x/**/**", "a/*/**/b"};
    const std::vector<std::string> paths = {
        "a", "b", "a/b", "a/c", "x/b", "a/x/b", "a/x/y/b", "a/b/c", "a/b/b", "x/a/y/b", "a/b/x/y", "x/y/z",
        "q/x/r/y/s", "a/c/m.c", "xay/z", "xby/z", "a/xb/c", "a/b/c/d/e", "bx/c", "ax/c", "a/d/c", "a/a/a",
        "a/a", "x", "x/q", "a/q/r/b"};
    for (const auto& line : patterns) {
        PatternList list = make_pattern_list("", {line});
        // A line that was dropped or split would make the comparison below meaningless, so these
        // stop the test at once.
        ASSERT_EQ(list.patterns.size(), 1u) << line;
        ASSERT_FALSE(list.patterns[0].basename_only) << line;
        for (const auto& path : paths) {
            bool expected = wildmatch(list.patterns[0].glob, path, true);
            EXPECT_EQ(last_match(list, path, false).has_value(), expected) << line << " vs " << path;
        }
    }
}

TEST(ParseIgnoreLine, CollapsesRepeatedDoubleStars) {
    EXPECT_EQ(parse_ignore_line("**/**/**/a/**/**/b")->glob, "**/a/**/b");
    EXPECT_EQ(parse_ignore_line("/**/**/x")->glob, "**/x");
    EXPECT_EQ(parse_ignore_line("a**/**/b")->glob, "a**/**/b");
    EXPECT_EQ(parse_ignore_line("\\**/**/**/b")->glob, "\\**/**/b");
    EXPECT_EQ(parse_ignore_line("x/**/**")->glob, "x/**/**");
}

// The expected verdict has three states: true for ignored, false for re-included by a "!" line,
// and nullopt when no pattern matches. The path is given from the root, not from base.
struct ListCase {
    const char* base;
    std::vector<std::string> lines;
    const char* path;
    bool is_dir;
    std::optional<bool> expected;
};

std::ostream& operator<<(std::ostream& out, const ListCase& c) {
    out << "base '" << c.base << "' patterns";
    for (const auto& line : c.lines) out << " '" << line << "'";
    return out << " path '" << c.path << "'" << (c.is_dir ? " (dir)" : "");
}

class LastMatch : public ::testing::TestWithParam<ListCase> {};

// The optional is compared whole, so "no match" and "re-included" are not mistaken for each other.
TEST_P(LastMatch, GivesTheLastMatchingVerdict) {
    const ListCase& c = GetParam();
    PatternList list = make_pattern_list(c.base, c.lines);
    EXPECT_EQ(last_match(list, c.path, c.is_dir), c.expected) << c.path;
}

// The two "keep.log" cases hold the same lines in opposite order, and the later line wins.
// "build/" matches the directory but not a file of that name. With base "sub", patterns reach
// paths below it, not other directories nor "sub" itself, and "/only" is anchored at "sub" rather
// than at the root.
INSTANTIATE_TEST_SUITE_P(Cases, LastMatch, ::testing::Values(
    ListCase{"", {"*.log"}, "a/b/x.log", false, true},
    ListCase{"", {"*.log", "!keep.log"}, "keep.log", false, false},
    ListCase{"", {"!keep.log", "*.log"}, "keep.log", false, true},
    ListCase{"", {"build/"}, "build", false, std::nullopt},
    ListCase{"", {"build/"}, "build", true, true},
    ListCase{"", {"/top.txt"}, "top.txt", false, true},
    ListCase{"", {"/top.txt"}, "sub/top.txt", false, std::nullopt},
    ListCase{"", {"doc/*.md"}, "doc/a.md", false, true},
    ListCase{"", {"doc/*.md"}, "x/doc/a.md", false, std::nullopt},
    ListCase{"sub", {"*.tmp"}, "sub/x/a.tmp", false, true},
    ListCase{"sub", {"*.tmp"}, "other/a.tmp", false, std::nullopt},
    ListCase{"sub", {"/only"}, "sub/only", false, true},
    ListCase{"sub", {"/only"}, "sub/x/only", false, std::nullopt},
    ListCase{"sub", {"*.tmp"}, "sub", true, std::nullopt}));

}  // namespace
}  // namespace qmcore
