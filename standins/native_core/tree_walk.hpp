// One pass over a working tree: directories the ignore rules exclude are never entered,
// symbolic links are never followed (they could lead out of the repository), and entries come in
// a stable order: a directory's files first, then its subdirectories, each sorted by name.
#pragma once

#include "ignore_matcher.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qmcore {

struct WalkedFile {
    std::string path;          // relative to the root, "/"-separated
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// Throws std::filesystem::filesystem_error when the root itself cannot be read; unreadable
// directories below it are skipped, as git skips them.
void walk_files(IgnoreMatcher& matcher, const std::function<void(const WalkedFile&)>& visit);

}  // namespace qmcore
