/*
 * Feeds small manifests of several ecosystems to read_manifest, which picks the format by file
 * name, and checks the package names and dependencies that come out. Format-specific sections are
 * mapped to shared scopes such as runtime, dev and optional. The helper names flattens each
 * dependency to one string so that a whole list fits one comparison; versions are checked
 * separately.
 */
#include "manifests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qmcore {
namespace {

// The scope is what follows the last slash, as names such as "golang.org/x/net" hold slashes
// themselves.
std::vector<std::string> names(const Manifest& manifest) {
    std::vector<std::string> out;
    for (const auto& dependency : manifest.dependencies) out.push_back(dependency.name + "/" + dependency.scope);
    return out;
}

using Names = std::vector<std::string>;

// The order is also checked: runtime, then dev, then peer.
TEST(Manifests, PackageJson) {
    Manifest m = read_manifest("package.json", R"({"name": "@acme/web", "dependencies": {"react": "^18"},
        "devDependencies": {"jest": "29"}, "peerDependencies": {"vue": "3"}})");
    EXPECT_EQ(m.package_type, "npm");
    EXPECT_EQ(m.package_names, Names{"@acme/web"});
    EXPECT_EQ(names(m), (Names{"react/runtime", "jest/dev", "vue/peer"}));
    EXPECT_EQ(m.dependencies[0].version, "^18");
}

// Both table styles in one file add to the same list. The "python" entry is absent from the
// result, as it constrains the interpreter and is not a package. The Poetry group "test" is
// reported as dev.
TEST(Manifests, PyprojectWithProjectAndPoetryTables) {
    Manifest m = read_manifest("pyproject.toml", R"(
[project]
name = "acme-core"
dependencies = ["requests[socks]>=2.0; python_version>'3.8'", "Flask"]
[project.optional-dependencies]
cli = ["click"]
[tool.poetry.dependencies]
python = "^3.11"
pydantic = {version = "^2"}
[tool.poetry.group.test.dependencies]
pytest = "*"
)");
    EXPECT_EQ(m.package_names, Names{"acme-core"});
    EXPECT_EQ(names(m), (Names{"requests/runtime", "Flask/runtime", "click/optional", "pydantic/runtime", "pytest/dev"}));
    // The version is all that follows the name, with extras and environment marker kept.
    EXPECT_EQ(m.dependencies[0].version, "[socks]>=2.0; python_version>'3.8'");
    EXPECT_EQ(m.dependencies[3].version, "^2");
}

// Requirements sit on indented lines under an empty key, and the comment among them must not
// become a dependency. A value on the key's own line, as in "fast = orjson", is read as well.
TEST(Manifests, SetupCfgContinuationLines) {
    Manifest m = read_manifest("setup.cfg", "[metadata]\nname = acme_util\n\n[options]\ninstall_requires =\n"
                                            "    numpy>=1\n    # a comment\n    attrs\n[options.extras_require]\n"
                                            "fast = orjson\n");
    EXPECT_EQ(m.package_names, Names{"acme_util"});
    EXPECT_EQ(names(m), (Names{"numpy/runtime", "attrs/runtime", "orjson/optional"}));
}

// A renamed dependency is reported by its real package, "serde_json", not by the local key "json".
// Tables under a target count like the top-level ones, so libc is runtime.
TEST(Manifests, CargoTomlWithRenamesAndTargets) {
    Manifest m = read_manifest("Cargo.toml", R"(
[package]
name = "acme-engine"
[dependencies]
serde = "1"
json = { package = "serde_json", version = "1.0" }
[dev-dependencies]
proptest = "1"
[target.'cfg(unix)'.dependencies]
libc = "0.2"
)");
    EXPECT_EQ(m.package_names, Names{"acme-engine"});
    // TOML tables carry no order; compare as sets.
    Names found = names(m);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Names{"libc/runtime", "proptest/dev", "serde/runtime", "serde_json/runtime"}));
}

// Covers the single-line and the block form of require, and a quoted module path. A trailing
// comment is cut from the module line, but "// indirect" on a requirement decides its scope.
TEST(Manifests, GoModRequireForms) {
    Manifest m = read_manifest("go.mod", "module github.com/acme/api // the API\n\ngo 1.22\n"
                                         "require github.com/acme/lib v1.2.0\nrequire (\n"
                                         "\tgolang.org/x/net v0.1.0 // indirect\n\t\"example.com/q\" v2.0.0\n)\n");
    EXPECT_EQ(m.package_names, Names{"github.com/acme/api"});
    EXPECT_EQ(names(m), (Names{"github.com/acme/lib/runtime", "golang.org/x/net/indirect", "example.com/q/runtime"}));
    EXPECT_EQ(m.dependencies[0].version, "v1.2.0");
}

// The project has no groupId of its own, so the parent's is used, giving "com.acme:billing". Scope
// "test" becomes dev, and a missing scope means runtime.
TEST(Manifests, PomXmlWithParentGroup) {
    Manifest m = read_manifest("pom.xml", R"(<project><parent><groupId>com.acme</groupId></parent>
        <artifactId>billing</artifactId><dependencies>
        <dependency><groupId>com.acme</groupId><artifactId>ledger</artifactId><version>1.0</version></dependency>
        <dependency><groupId>junit</groupId><artifactId>junit</artifactId><scope>test</scope></dependency>
        </dependencies></project>)");
    EXPECT_EQ(m.package_names, Names{"com.acme:billing"});
    EXPECT_EQ(names(m), (Names{"com.acme:ledger/runtime", "junit:junit/dev"}));
}

// Whatever the format, a syntax error surfaces as the one ManifestError, so callers need not know
// which parser ran.
TEST(Manifests, BrokenFilesRaiseManifestError) {
    EXPECT_THROW(read_manifest("package.json", "{nope"), ManifestError);
    EXPECT_THROW(read_manifest("Cargo.toml", "[package\nname="), ManifestError);
    EXPECT_THROW(read_manifest("pom.xml", "<project><a></project>"), ManifestError);
}

// Extracting the name keeps its case and dots; normalising lowers the case and turns a run of
// separators into one dash, so "__" and "-." each become "-". An option line such as "-e ." has no
// name and gives an empty string.
TEST(PythonNames, RequirementNameAndNormalisation) {
    EXPECT_EQ(python_requirement_name("  Django>=4"), "Django");
    EXPECT_EQ(python_requirement_name("zope.interface"), "zope.interface");
    EXPECT_EQ(python_requirement_name("-e ."), "");
    EXPECT_EQ(normalize_python_name("Zope.Interface"), "zope-interface");
    EXPECT_EQ(normalize_python_name("a__b-.c"), "a-b-c");
}

}  // namespace
}  // namespace qmcore
