/*
 * Pins down how paths and commit ids from callers are normalised or refused. lexical_normal
 * reports an escaping path as nullopt, while the functions that take a root, and
 * require_commit_id, throw BadRequest.
 */
#include "errors.hpp"
#include "paths.hpp"

#include <gtest/gtest.h>

namespace qmcore {
namespace {

// A ".." at the root of an absolute path is dropped, but a relative path that climbs above its
// start gives nullopt. An empty string is a valid result and means the start itself.
TEST(LexicalNormal, ResolvesDotsAndSeparators) {
    EXPECT_EQ(lexical_normal("a//b/./c/"), "a/b/c");
    EXPECT_EQ(lexical_normal("a/b/../c"), "a/c");
    EXPECT_EQ(lexical_normal("/x/../../y"), "/y");
    EXPECT_EQ(lexical_normal("./"), "");
    EXPECT_EQ(lexical_normal("/"), "/");
    EXPECT_EQ(lexical_normal("a/../.."), std::nullopt);
    EXPECT_EQ(lexical_normal("../a"), std::nullopt);
}

TEST(RelativeToRoot, KeepsPathsInsideTheRoot) {
    EXPECT_EQ(relative_to_root("/repo", "/repo/src/a.py"), "src/a.py");
    EXPECT_EQ(relative_to_root("/repo", "/repo/src/../b.py"), "b.py");
    EXPECT_EQ(relative_to_root("/repo", "/repo"), "");
    EXPECT_EQ(relative_to_root("/", "/etc/x"), "etc/x");
    // The root must match as a whole component; a plain prefix test would accept "/repository".
    EXPECT_THROW(relative_to_root("/repo", "/repository/a.py"), BadRequest);
    EXPECT_THROW(relative_to_root("/repo", "/repo/../etc/passwd"), BadRequest);
    EXPECT_THROW(relative_to_root("/repo", ""), BadRequest);
    // The explicit length of 9 carries the NUL byte into the view; without it the text would end
    // at "/repo/a".
    EXPECT_THROW(relative_to_root("/repo", std::string_view("/repo/a\0b", 9)), BadRequest);
}

TEST(RepositoryRelative, AcceptsRelativeAndAbsoluteInsideTheWorkTree) {
    std::string workdir = "/work/repo/";
    EXPECT_EQ(repository_relative("src/./a.py", &workdir), "src/a.py");
    EXPECT_EQ(repository_relative("/work/repo/src/a.py", &workdir), "src/a.py");
    EXPECT_THROW(repository_relative("../outside", &workdir), BadRequest);
    EXPECT_THROW(repository_relative("src/../../outside", &workdir), BadRequest);
    EXPECT_THROW(repository_relative("/etc/passwd", &workdir), BadRequest);
    EXPECT_THROW(repository_relative("/work/repo/x", nullptr), BadRequest);
    // The work tree itself is refused here, whereas relative_to_root returns an empty string for
    // the root.
    EXPECT_THROW(repository_relative(".", &workdir), BadRequest);
}

TEST(RequireCommitId, OnlyHexOfFourToFortyDigits) {
    EXPECT_NO_THROW(require_commit_id("abcd", "id"));
    EXPECT_NO_THROW(require_commit_id("0123456789ABCDEFabcdef0123456789abcdef01", "id"));
    // "HEAD" and "abcd~1" are revisions git could resolve, yet they are not plain ids. The last
    // entry has 41 digits, one too many.
    for (const char* bad : {"abc", "HEAD", "main", "abcd~1", "-n1", "abcd efgh", "",
                            "0123456789abcdef0123456789abcdef012345678"})
        EXPECT_THROW(require_commit_id(bad, "id"), BadRequest) << bad;
}

}  // namespace
}  // namespace qmcore
