// The graph store's collection names, shared by several capabilities and by the pure rules.
#pragma once

namespace qm::arango {

inline constexpr const char* CODE_ENTITIES = "code_entities";
inline constexpr const char* SYMBOL_NODES = "symbol_nodes";
inline constexpr const char* COMMITS = "commits";
inline constexpr const char* FILES = "files";
inline constexpr const char* EMBEDDING_CACHE = "embedding_cache";
inline constexpr const char* FILE_BASELINES = "file_baselines";
inline constexpr const char* INDEXING_CHECKPOINTS = "indexing_checkpoints";
inline constexpr const char* REPOS = "repos";
inline constexpr const char* RELATIONSHIPS = "relationships";
inline constexpr const char* MODIFIED_IN = "modified_in";
inline constexpr const char* FILE_CONTAINS = "file_contains";
inline constexpr const char* COMMIT_TOUCHES = "commit_touches";
inline constexpr const char* CHANGE_DETECTION_STATE = "change_detection_state";
inline constexpr const char* REPO_METADATA = "repo_metadata";
inline constexpr const char* REPO_DEPENDENCIES = "repo_dependencies";
inline constexpr const char* MERKLE_TREE = "merkle_tree";
inline constexpr const char* CODE_GRAPH = "code_graph";

}  // namespace qm::arango
