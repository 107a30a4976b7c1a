// The relationship graph's pure rules: edge identity, endpoint kinds, the choice among entity
// candidates and the normalising of caller input. Plain C++ on UTF-8 text, no Python objects, so
// the single writes, the batch writes and the repairs all apply the very same rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::arango {

// The kind of vertex an edge end resolved to, as stored in `from_kind` / `to_kind`.
enum class EndpointKind { CodeEntity, File, Symbol, Custom };

std::string_view endpoint_kind_name(EndpointKind kind);

// The kind named by the collection part of a vertex id (the text before the first "/", or the
// whole id when it has none).
EndpointKind endpoint_kind_of_vertex_id(std::string_view vertex_id);

// True for "<collection>/<key>" that the server accepts as an edge end.
bool is_document_handle(std::string_view vertex_id);

// What identifies one relationship edge. `repo` and `file_path` may be empty; `line` is the
// decimal text of the line.
struct EdgeIdentity {
    std::string_view repo;
    std::string_view file_path;
    std::string_view line;
    std::string_view from_label;
    std::string_view rel_type;
    std::string_view to_label;
};

// The deterministic edge key: the six parts joined by "__" under the document key rule. Lossy
// on purpose (no hash): identities that differ only where the key rule maps to "_", or beyond the
// key length, share one edge.
std::string relationship_edge_key(const EdgeIdentity& identity);

// POSIX root or Windows drive path ("C:\..." or "C:/..."); the caller trims if it wants to.
bool is_absolute_filesystem_path(std::string_view text);

std::string resolution_status(std::string_view from_kind, std::string_view to_kind, std::string_view rel_type);

// One row of an entity candidate probe: the document id and the file group (the file's text,
// empty for an entity without a file).
struct EntityCandidate {
    std::string id;
    std::string file_group;
};

// Probe sizes of the entity choice: one row from the hinted file, then a few repository-wide.
inline constexpr int FILE_LOCAL_PROBE_LIMIT = 1;
inline constexpr int REPOSITORY_PROBE_LIMIT = 6;

// The entity an endpoint label names: the hinted file's first match, else the only repository-wide
// match, else the first of matches that all lie in one file; none when the label is ambiguous.
std::optional<std::string> choose_entity(const std::vector<EntityCandidate>& file_local,
                                         const std::vector<EntityCandidate>& repository_wide);

// An inclusive line range with 1 <= start <= end.
struct LineRange {
    long long start;
    long long end;
};

LineRange normalise_line_range(long long start, long long end);

// The texts without empty ones and duplicates, sorted by code point (UTF-8 byte order is code
// point order).
std::vector<std::string> unique_sorted_non_empty(std::vector<std::string> texts);

}  // namespace qm::arango
