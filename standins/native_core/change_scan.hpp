// Change detection over a working tree: one walk under the ignore rules, content hashes reused
// from the previous stat cache when size and modification time are unchanged, a content-hash
// tree whose root hash summarises the whole tree, and the added, modified and deleted files
// against the previous state, with whether they can change the repository's metadata.
#pragma once

#include <string>
#include <string_view>

namespace qmcore {

// RepoChangeScanRequest text in, RepoChangeScanReply text out.
std::string detect_changes_from_repo(std::string_view request);

}  // namespace qmcore
