// The per-path ignore decision that a watcher asks for every changed file, and the cache reset
// it asks for when an ignore file changes.
#pragma once

#include <string_view>

namespace qmcore {

// PathFilterRequest text in: true when the path passes the ignore rules of its scan configuration.
bool should_index_path(std::string_view request);

// Forgets the ignore rules cached for that root, so edited ignore files are read again.
void invalidate_ignore_cache(std::string_view root);

}  // namespace qmcore
