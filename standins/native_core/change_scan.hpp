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

// The state after handling only some paths: {previous_stat_cache, removed, paths, repo_path,
// scan_config} in, {stat_cache, trie, root_hash, files, added, deleted} out, the
// last two naming the paths that entered or left the state. `removed` paths leave the state; `paths`
// are read again (repo_path and scan_config are needed for them only): one the walk would not
// meet as a file (gone, ignored, a link, below a link) leaves the state, the others take their
// current hash. A later
// scan against this state reports exactly the changes no one handled.
std::string update_change_state(std::string_view request);

}  // namespace qmcore
