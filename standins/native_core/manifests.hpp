// The package manifests of the common ecosystems, read for the few fields the dependency graph
// needs: the package's own name and the packages it depends on, with a scope.
//   package.json (npm), pyproject.toml and setup.cfg (python), Cargo.toml (cargo),
//   go.mod (go), pom.xml (maven, names as "groupId:artifactId").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qmcore {

struct DeclaredDependency {
    std::string name;
    std::string scope;    // "runtime", "dev", "optional", "peer", "build" or "indirect"
    std::string version;  // the requirement as written, "" when none
};

struct Manifest {
    std::string package_type;
    std::vector<std::string> package_names;
    std::vector<DeclaredDependency> dependencies;
};

struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool is_manifest(std::string_view file_name);

// Throws ManifestError when the file cannot be parsed.
Manifest read_manifest(std::string_view file_name, std::string_view content);

// The distribution name of a PEP 508 requirement ("Requests[socks]>=2; python_version>'3'"
// gives "Requests"), "" when the text names none.
std::string python_requirement_name(std::string_view requirement);

// PEP 503 normalisation: lower case, runs of "-", "_" and "." become one "-".
std::string normalize_python_name(std::string_view name);

}  // namespace qmcore
