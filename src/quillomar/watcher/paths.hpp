// Path and address rules of the watcher, on plain C++ types.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::watcher {

// `path` relative to `root`, under the file's own name: the real location of the directory that
// holds it (a path reached through a symbolic link, such as a link back up the tree, names the
// same file as its plain path) joined with its name, relative to the root's real location. Both
// are taken as absolute paths against the working directory. nullopt when that location is not
// strictly inside the root.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// Whether `path` names `root` itself (both taken as absolute paths, compared lexically).
bool is_same_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// The regular files under `dir`, depth first in name order, as the repository scan sees them:
// symbolic links are not followed (so a link loop is never entered) and neither file nor directory
// links are reported; a subdirectory is entered only when `enter(subdir)` says so; an entry whose
// name is not UTF-8 goes to `undecodable` and is neither entered nor reported. A directory that
// cannot be read is passed over.
struct TreeVisitor {
    std::function<bool(const std::filesystem::path&)> enter;
    std::function<void(const std::filesystem::path&)> file;
    std::function<void(const std::filesystem::path&)> undecodable;
};
void walk_files(const std::filesystem::path& dir, const TreeVisitor& visitor);

// Whether the entry at `path` (not followed if a link) had its contents or its name changed at or
// after `since`, by its status change time; false when it cannot be read.
bool changed_since(const std::filesystem::path& path, std::chrono::system_clock::time_point since);

// A server URL fit for a log line: scheme, host, port and path, without credentials or query.
std::string address_without_credentials(std::string_view url);

}  // namespace qm::watcher
