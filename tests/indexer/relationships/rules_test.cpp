#include "rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::relationships {
namespace {

TEST(DependencyEdgeKey, JoinsTheFivePartsKeepingALeadingUnderscore) {
    EXPECT_EQ(dependency_edge_key({"repo_metadata/a", "depends_on", "repo_metadata/b", "pkg", "pyproject.toml"}),
              "repo_metadata_a__depends_on__repo_metadata_b__pkg__pyproject_toml");
    EXPECT_EQ(dependency_edge_key({"_a", "t", "b", "@scope/p\xC3\xA9", ""}), "_a__t__b___scope_p___");
    EXPECT_EQ(dependency_edge_key({std::string(300, 'x'), "t", "b", "p", "v"}), std::string(254, 'x'));
}

TEST(HoldsPath, ComparesWholeComponents) {
    struct Case {
        const char* root;
        const char* file;
        bool held;
    };
    for (const Case& c : std::vector<Case>{{"/src/app", "/src/app/x.py", true},
                                           {"/src/app", "/src/app", true},
                                           {"/src/app/", "/src/app/x.py", true},
                                           {"/", "/x", true},
                                           {"/src/app", "/src/app2/x.py", false},
                                           {"/src/app", "/src", false},
                                           {"", "/x", false}}) {
        EXPECT_EQ(holds_path(c.root, c.file), c.held) << c.root << " " << c.file;
    }
}

TEST(ClosestRoot, TheLongestHoldingRootFirstOfEquals) {
    const std::vector<std::string> roots = {"/w", "/w/app", "", "/w/app", "/w/app2"};
    EXPECT_EQ(closest_root(roots, "/w/app/src/x.py"), 1u);
    EXPECT_EQ(closest_root(roots, "/w/other.py"), 0u);
    EXPECT_EQ(closest_root(roots, "/elsewhere/x.py"), std::nullopt);
    EXPECT_EQ(closest_root({}, "/w"), std::nullopt);
}

TEST(NamingComponents, OutermostFirstWithoutAFileNameWithASuffix) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(naming_components("/a/b/main.py"), (Names{"/", "a", "b"}));
    EXPECT_EQ(naming_components("a/./b//Makefile"), (Names{"a", "b", "Makefile"}));
    EXPECT_EQ(naming_components("/a/.env"), (Names{"/", "a", ".env"}));
    EXPECT_EQ(naming_components("a/x."), (Names{"a", "x."}));
    EXPECT_TRUE(naming_components("").empty());
}

TEST(NormalizedPath, AbsoluteResolvedAndWithoutATrailingSeparator) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qm_rules_test_" + std::to_string(::getpid()));
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real", root / "link");
    const std::string real = fs::canonical(root / "real").string();
    EXPECT_EQ(normalized_path((root / "link" / "sub" / ".." / "").string()), real);
    EXPECT_EQ(normalized_path((root / "real" / "missing" / "..").string()), real);
    const fs::path before = fs::current_path();
    fs::current_path(root / "real");
    EXPECT_EQ(normalized_path("sub/"), real + "/sub");
    fs::current_path(before);
    fs::remove_all(root);
}

}  // namespace
}  // namespace qm::relationships
