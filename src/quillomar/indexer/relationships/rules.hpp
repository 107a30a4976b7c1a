// The pure rules of this module, on plain C++ types: dependency-edge keys and how a file path is
// matched to a repository.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::relationships {

// The five parts (from, type, to, package, via) joined by "__", with one "_" per character outside
// [A-Za-z0-9_-], cut to 254 characters; no prefix for a leading "_".
std::string dependency_edge_key(const std::array<std::string, 5>& parts);

// The file path made absolute against the working directory, symbolic links and "." / ".." steps
// resolved as far as the path exists; no trailing separator.
std::string normalized_path(std::string_view path);

// True when the repository rooted at `root` holds `file`: `root` is `file` itself or one of its
// ancestors, compared component by component, so "/src/app" does not hold "/src/app2/x".
bool holds_path(std::string_view root, std::string_view file);

// The index of the root that holds `file` most closely (the longest), the first of equals; nullopt
// when none does. Empty roots hold nothing.
std::optional<std::size_t> closest_root(const std::vector<std::string>& roots, std::string_view file);

// The path components that may name a repository, outermost first: all of them, less the last
// when it is a file name with a suffix ("main.py"; not ".env", not "Makefile").
std::vector<std::string> naming_components(std::string_view path);

}  // namespace qm::relationships
