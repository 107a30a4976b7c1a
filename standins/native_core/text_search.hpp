// Which files of a tree hold any of a set of words: how the indexer finds the files whose calls
// may name a definition that appeared, went or moved, without reading the tree in Python.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmcore {

// The paths, in the order given, whose bytes under `root` contain at least one of `needles`. A
// path that cannot be read as a regular file (gone, a link, a directory) holds nothing. The files
// are read on several threads.
std::vector<std::string> files_containing(const std::string& root, const std::vector<std::string>& paths,
                                          const std::vector<std::string>& needles);

// The same over a JSON request {"repo_path", "paths", "needles"}; the reply is the JSON list.
std::string files_containing(std::string_view request);

}  // namespace qmcore
