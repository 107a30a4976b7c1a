// Paths from requests never leave the repository: they are normalised lexically (no filesystem
// access, so a symlink cannot smuggle a path out) and checked against the root before any use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmcore {

// Resolves "." and ".." and repeated separators. Absolute input keeps its leading "/".
// nullopt when ".." would climb above the start of a relative path.
std::optional<std::string> lexical_normal(std::string_view path);

// The repository root as an absolute, normalised path; a relative root is taken from the
// process's working directory, as the filesystem itself would read it.
std::string absolute_root(std::string_view root);

// `path` relative to `root` ("" for the root itself). Absolute paths and paths relative to the
// working directory are both accepted; anything outside the root is a BadRequest.
std::string relative_to_root(const std::string& root, std::string_view path);

// A path that names an entry of the repository's history: relative to the repository root (or
// absolute inside `workdir` when the repository has one). BadRequest when it escapes.
std::string repository_relative(std::string_view path, const std::string* workdir);

// The last component of a "/"-separated path.
std::string_view basename_of(std::string_view path);

// Full or abbreviated hexadecimal commit ids only; anything else is a BadRequest naming `what`.
void require_commit_id(std::string_view id, const char* what);

}  // namespace qmcore
