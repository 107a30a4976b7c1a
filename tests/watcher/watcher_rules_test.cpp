#include "paths.hpp"
#include "pending_changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace qm::watcher {
namespace {

namespace fs = std::filesystem;

struct Action {
    std::string path;
    ChangeKind kind;
    bool operator==(const Action&) const = default;
};

std::vector<Action> drain(PendingChanges& queue, bool present) {
    std::vector<Action> actions;
    while (!queue.empty()) {
        actions.push_back({queue.front_path(), queue.front_action(present)});
        queue.pop_front();
    }
    return actions;
}

TEST(PendingChanges, OnePathOnceInOrderOfFirstReport) {
    PendingChanges queue;
    queue.add(ChangeKind::modified, "/r/b.py");
    queue.add(ChangeKind::added, "/r/a.py");
    queue.add(ChangeKind::deleted, "/r/b.py");
    queue.add(ChangeKind::added, "/r/a.py");
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(drain(queue, true), (std::vector<Action>{{"/r/b.py", ChangeKind::modified}, {"/r/a.py", ChangeKind::added}}));
}

struct Case {
    std::vector<ChangeKind> reported;
    bool present;
    ChangeKind expected;
};

const char* name_of(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::added: return "added";
        case ChangeKind::modified: return "modified";
        case ChangeKind::deleted: return "deleted";
    }
    return "?";
}

void PrintTo(const Case& c, std::ostream* out) {
    for (ChangeKind kind : c.reported) *out << name_of(kind) << "+";
    *out << (c.present ? "present" : "absent") << "=" << name_of(c.expected);
}

class ActionByFileState : public ::testing::TestWithParam<Case> {};

TEST_P(ActionByFileState, FollowsTheFileAsItIsNow) {
    PendingChanges queue;
    for (ChangeKind kind : GetParam().reported) queue.add(kind, "/r/a.py");
    EXPECT_EQ(queue.front_action(GetParam().present), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionByFileState,
    ::testing::Values(
        // deleted then created again, in either order of report: the file is there, so it is indexed
        Case{{ChangeKind::deleted, ChangeKind::added}, true, ChangeKind::added},
        Case{{ChangeKind::added, ChangeKind::deleted}, true, ChangeKind::added},
        // created and gone again before the hand-off: removed, never indexed
        Case{{ChangeKind::added, ChangeKind::deleted}, false, ChangeKind::deleted},
        Case{{ChangeKind::modified}, false, ChangeKind::deleted},
        Case{{ChangeKind::modified, ChangeKind::modified}, true, ChangeKind::modified},
        Case{{ChangeKind::added, ChangeKind::modified}, true, ChangeKind::added},
        // a removal alone stands even while the file exists (a newly ignored file)
        Case{{ChangeKind::deleted}, true, ChangeKind::deleted},
        Case{{ChangeKind::deleted}, false, ChangeKind::deleted}));

TEST(RelativeUnder, KeepsOnlyPathsStrictlyInsideTheRoot) {
    EXPECT_EQ(relative_under("/repo/src/a.py", "/repo"), fs::path("src/a.py"));
    EXPECT_EQ(relative_under("/repo/src/../b.py", "/repo/"), fs::path("b.py"));
    EXPECT_EQ(relative_under("/repo", "/repo"), std::nullopt);
    EXPECT_EQ(relative_under("/repository/a.py", "/repo"), std::nullopt);
    EXPECT_EQ(relative_under("/repo/../etc/passwd", "/repo"), std::nullopt);
    EXPECT_EQ(relative_under("/elsewhere/a.py", "/repo"), std::nullopt);
}

TEST(RelativeUnder, RelativeRootMeetsAbsolutePaths) {
    fs::path cwd = fs::current_path();
    EXPECT_EQ(relative_under(cwd / "repo" / "a.py", "repo"), fs::path("a.py"));
    EXPECT_EQ(relative_under("repo/a.py", cwd / "repo"), fs::path("a.py"));
}

TEST(RelativeUnder, RootThroughASymbolicLink) {
    fs::path base = fs::temp_directory_path() / ("qm_watcher_rules_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(base);
    fs::create_directories(base / "real" / "src");
    fs::create_directory_symlink(base / "real", base / "link");
    EXPECT_EQ(relative_under(base / "real" / "src" / "a.py", base / "link"), fs::path("src/a.py"));
    fs::remove_all(base);
}

// A scratch directory of the test's own, removed when the test ends.
class ScratchTree : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = fs::temp_directory_path() / (std::string("qm_watcher_rules_") + test->name() + "_" +
                                              std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "repo");
    }
    void TearDown() override { fs::remove_all(base_); }
    void write(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x = 1\n";
    }
    fs::path base_;
};

using OwnPath = ScratchTree;

TEST_F(OwnPath, APathThroughALinkLoopNamesTheFileByItsOwnPath) {
    fs::path root = base_ / "repo";
    write(root / "sub" / "deep.py");
    fs::create_directory_symlink("..", root / "sub" / "back");
    fs::create_directory_symlink("..", root / "up_loop");  // the root's parent, which holds the root
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", root / "outside");
    EXPECT_EQ(relative_under(root / "sub/back/sub/deep.py", root), fs::path("sub/deep.py"));
    EXPECT_EQ(relative_under(root / "sub/back/sub/back/gone.py", root), fs::path("gone.py"));
    EXPECT_EQ(relative_under(root / "sub/back/up_loop/repo/after_loop.py", root), fs::path("after_loop.py"));
    // Reached only through a link to somewhere else, a file is not the tree's.
    EXPECT_EQ(relative_under(root / "outside/elsewhere.py", root), std::nullopt);
    // A file that is a link is the link itself.
    fs::create_symlink(root / "sub" / "deep.py", root / "alias.py");
    EXPECT_EQ(relative_under(root / "alias.py", root), fs::path("alias.py"));
}

using WalkFiles = ScratchTree;

TEST_F(WalkFiles, ReportsRegularFilesInNameOrderWithoutFollowingLinks) {
    fs::path root = base_ / "repo";
    write(root / "b.py");
    write(root / "a" / "z.py");
    write(root / "a" / "skip" / "hidden.py");
    write(root / std::string("bad\xff.py"));
    fs::create_directory_symlink("..", root / "a" / "loop");
    fs::create_symlink(root / "b.py", root / "link.py");
    std::vector<std::string> files, undecodable;
    TreeVisitor visitor{
        [](const fs::path& dir) { return dir.filename() != "skip"; },
        [&](const fs::path& file) { files.push_back(file.lexically_relative(root).string()); },
        [&](const fs::path& name) { undecodable.push_back(name.lexically_relative(root).string()); },
    };
    walk_files(root, visitor);
    EXPECT_EQ(files, (std::vector<std::string>{"b.py", "a/z.py"}));
    EXPECT_EQ(undecodable, (std::vector<std::string>{"bad\xff.py"}));
    walk_files(root / "missing", visitor);  // passed over
    EXPECT_EQ(files.size(), 2u);
}

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
    EXPECT_TRUE(is_utf8(""));
    EXPECT_TRUE(is_utf8("src/caf\xc3\xa9.py"));
    EXPECT_TRUE(is_utf8("\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
    for (std::string_view bad : {"bad\xff.py", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xc3", "\xe2\x82", "\x80", "\xc3\x28"}) {
        EXPECT_FALSE(is_utf8(bad)) << bad;
    }
}

TEST(AddressWithoutCredentials, DropsUserInfoAndQuery) {
    EXPECT_EQ(address_without_credentials("redis://127.0.0.1:6379/0"), "redis://127.0.0.1:6379/0");
    EXPECT_EQ(address_without_credentials("redis://:s3cret@cache:6380/1"), "redis://cache:6380/1");
    EXPECT_EQ(address_without_credentials("rediss://user:p@ss@host:1/2?password=x"), "rediss://host:1/2");
    EXPECT_EQ(address_without_credentials("redis://host#frag"), "redis://host");
    EXPECT_EQ(address_without_credentials("unix:///run/redis.sock"), "unix:///run/redis.sock");
}

}  // namespace
}  // namespace qm::watcher
