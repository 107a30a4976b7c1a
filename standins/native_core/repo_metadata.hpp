// What a repository is, as the dependency graph between repositories needs it: its packages and
// their types, its languages, its declared dependencies; and which of those dependencies are
// packages of other indexed repositories.
#pragma once

#include <string>
#include <string_view>

namespace qmcore {

// RepoMetadataScanRequest text in, RepoMetadataScanReply text out.
std::string scan_repo_metadata(std::string_view request);

// RepoDependencyRequest text in, a JSON list of RepoDependencyMatch out.
std::string find_repo_dependencies(std::string_view request);

}  // namespace qmcore
