// Path and address rules of the watcher, on plain C++ types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::watcher {

// `path` relative to `root`, both taken as absolute paths (against the working directory) and
// normalised lexically; failing that, through their real locations, so a root reached through a
// symbolic link still matches. nullopt when `path` is not strictly inside `root`.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// A server URL fit for a log line: scheme, host, port and path, without credentials or query.
std::string address_without_credentials(std::string_view url);

}  // namespace qm::watcher
