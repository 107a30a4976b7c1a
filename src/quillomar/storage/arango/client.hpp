// The graph store client: one class whose operations live in one source file per capability.
#pragma once

#include "collections.hpp"
#include "state.hpp"

#include "common/graph_documents.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qm::arango {
namespace py = pybind11;

class ArangoClient {
public:
    // client.cpp: connection and query helpers
    void connect();
    void close();
    py::object db() const;
    py::list aql_list(py::object aql, py::object bind_vars = py::none()) const;
    py::list aql_dicts(py::object aql, py::object bind_vars = py::none()) const;
    // How many rows `aql` returns with `documents` bound as `list_name`: a batch write answering one
    // row per document. Any failure but cancellation is logged at debug as "Failed to batch upsert
    // <what>" and counts 0, so a failed batch never fails the indexing run that sent it.
    py::int_ batch_upsert(const char* aql, const char* list_name, py::handle documents, const char* what) const;
    static py::object coerce_doc(py::object value);

    // schema.cpp
    void ensure_collections();
    void ensure_index(py::object collection, py::object index);
    void ensure_graph();
    // Entities stored without FILE_NAME_FIELD get it, so look-ups by file name find them.
    void backfill_file_names();

    // keys.cpp
    static py::str sanitize_key(py::handle key);
    static py::str file_key(py::handle file_path, py::handle repo = py::none());
    static py::str file_vertex_id(py::handle file_path, py::handle repo = py::none());
    static py::str symbol_key(py::handle symbol_name, py::handle repo = py::none(),
                              py::handle kind = py::str("symbol"));
    static py::str base_entity_name(py::handle entity_name);

    // entities/entities.cpp
    py::str upsert_entity(py::object entity);
    py::object get_entity(py::object entity_id);
    bool entity_exists(py::object name, py::object repo = py::none());
    bool file_exists_in_entities(py::object file_path, py::object repo = py::none());
    py::list get_entity_by_name(py::object name, py::object file = py::none(), py::object repo = py::none());
    py::list get_entities_by_file(py::object file_path, py::object repo, py::object entity_types,
                                  py::object limit, py::object offset, py::object include_text,
                                  py::object max_text_length);
    py::list get_entity_records_by_file(py::object file_path, py::object repo, py::object limit);
    py::set get_entity_base_names_by_file(py::object file_path, py::object repo = py::none());

    // entities/fencing.cpp
    py::object upsert_entities_with_fencing(py::object repo, py::object entities, py::object lock_token,
                                            py::object lock_owner_id);

    // entities/rename.cpp
    py::object update_entity_path(py::object old_path, py::object new_path, py::object repo = py::none());

    // entities/vertices.cpp: file and symbol vertices, containment edges
    py::str ensure_file_node(py::object file_path, py::object repo = py::none());
    void ensure_file_nodes(const py::dict& vertices);  // vertex documents by key
    py::str ensure_symbol_node(py::object symbol_name, py::object repo = py::none(),
                               py::object kind = py::str("symbol"));
    py::list get_indexed_file_paths(py::object repo);
    py::object cleanup_orphan_symbol_nodes(py::object repo = py::none(), py::object limit = py::int_(10000));
    void add_file_contains_edge(py::object file_path, py::object entity_id, py::object repo = py::none());
    py::object add_file_contains_edges_batch(py::object edges);

    // entities/deletion.cpp: deleting entities, clearing a repository and the whole index
    py::object delete_entities_by_file(py::object file_path, py::object repo = py::none());
    py::object delete_entities_by_ids(py::object entity_ids);
    py::dict clear_repo_index_data(py::object repo, py::object clear_commits = py::bool_(true),
                                   py::object clear_repo_metadata = py::bool_(false));
    py::object clear_repo_dependency_edges(py::object repo, py::object include_incoming = py::bool_(true));
    py::dict clear_all_index_data();

    // entities/counts.cpp
    py::object count_entities(py::object repo = py::none());
    py::dict get_entity_counts_by_repo(py::object repo = py::none());
    py::dict get_stats();

    // ---- relationship graph: edges between entities, files and symbols -------------------------
    // relationships/edge_identity.cpp
    static py::str relationship_edge_key(py::handle repo, py::handle file_path, py::handle line,
                                         py::handle from_entity, py::handle rel_type, py::handle to_entity);
    static py::object canonical_relationship_from_entity(py::object from_entity, py::handle rel_type,
                                                         py::object file_path);
    static bool is_absolute_filesystem_path(py::handle value);
    static py::str relationship_resolution_status(py::handle from_kind, py::handle to_kind, py::handle rel_type);

    // relationships/endpoints.cpp
    py::list entity_candidates(py::object entity_name, py::object repo = py::none(),
                               py::object file_path = py::none(), py::object limit = py::int_(10)) const;
    py::object resolve_entity_vertex(py::object entity_name, py::object repo = py::none(),
                                     py::object file_hint = py::none()) const;
    py::tuple resolve_relationship_endpoint(py::handle endpoint, py::object entity_name, py::handle rel_type,
                                            py::object repo, py::object file_path,
                                            py::object explicit_vertex_id = py::none());

    // relationships/relationships.cpp
    void add_relationship(py::object from_entity, py::object to_entity, py::object rel_type,
                          py::object metadata = py::none(), py::object from_vertex_id = py::none(),
                          py::object to_vertex_id = py::none());
    py::object add_relationships_batch(py::object relationships, py::object repo = py::none());

    // relationships/reconciliation.cpp
    py::object reconcile_relationship_endpoints(py::object repo = py::none(), py::object limit = py::int_(50000));
    py::dict reconcile_relationship_endpoints_scoped(py::object repo, py::object changed_files,
                                                     py::object impacted_names, py::object include_dangling,
                                                     py::object limit);

    // relationships/relationship_deletion.cpp
    py::object delete_relationships_by_file_and_line_ranges(py::object file_path, py::object line_ranges,
                                                            py::object repo = py::none());

    // relationships/import_backfill.cpp
    py::dict backfill_import_relationship_sources(py::object repo = py::none(), py::object limit = py::int_(50000));

    // relationships/dependencies.cpp
    py::list find_dependencies(py::object entity_name, py::object depth = py::none(),
                               py::object direction = py::str("ANY"), py::object repo = py::none());

    // relationships/relationship_diagnostics.cpp
    py::object count_invalid_relationship_metadata(py::object repo = py::none());
    py::dict get_invalid_relationship_metadata_counts_by_repo(py::object repo = py::none());
    py::object count_dangling_relationships(py::object repo = py::none());
    py::dict get_dangling_relationship_counts_by_repo(py::object repo = py::none());
    py::object count_imports_with_absolute_from_name(py::object repo = py::none());
    py::dict get_imports_with_absolute_from_name_counts_by_repo(py::object repo = py::none());
    py::list get_relationship_confidence_by_file(py::object repo, py::object file_paths = py::none());
    // ---- end of the relationship graph ---------------------------------------------------------

    // ==== repository state and commit store =====================================================
    // repository/repo_config.cpp
    py::dict upsert_repo_config(py::object repo, py::object path, py::object ingest_commits,
                                py::object summarize_commits, py::object embed_commits, py::object commit_limit,
                                py::object last_commit_sha, py::object last_embedded_commit_sha,
                                py::object last_summarized_commit_sha, py::object indexed_at,
                                py::object version_stamp, py::object generations);
    py::object get_repo_config(py::object repo);
    bool delete_repo_config(py::object repo);
    py::list list_repos();

    // repository/checkpoints.cpp
    void save_indexing_checkpoint(py::object repo, py::object batch_index, py::object files_completed,
                                  py::object stats, py::object tree_hash, py::object head_sha,
                                  py::object rust_checkpoint, py::object generation_id);
    py::object get_indexing_checkpoint(py::object repo);
    void delete_indexing_checkpoint(py::object repo);

    // repository/change_detection.cpp
    void save_change_detection_state(py::object repo, py::object stat_cache, py::object trie, py::object root_hash,
                                     py::object scan_config_fingerprint);
    py::object load_change_detection_state(py::object repo);

    // repository/embedding_cache.cpp
    py::object cache_embeddings(py::object entries);
    py::dict get_cached_embeddings(py::object content_hashes, py::object model = py::none());

    // repository/commits.cpp
    static py::str commit_key(py::handle commit_sha, py::handle repo = py::none());
    py::str upsert_commit(py::object commit);
    py::object get_commit(py::object commit_sha, py::object repo = py::none());
    // get_commit's answer for each id, with the keyed reads of all of them in one request.
    py::list get_commits(py::object commit_shas, py::object repo = py::none());
    bool update_commit_summary(py::object commit_sha, py::object summary, py::object embedding, py::object repo);
    // Partial updates of stored commits, each a map with the document's `_key` and the fields to
    // write, in one request; false when they could not be written so (nothing was).
    bool update_commit_summaries(py::handle changes) const;
    py::object count_commits_with_embeddings(py::object repo, py::object commit_shas);
    py::dict get_commit_summary_stats(py::object repo);
    py::dict get_commit_embedding_stats(py::object repo, py::object file_path = py::none());

    // repository/baselines.cpp
    static py::str file_baseline_key(py::handle repo, py::handle file_path);
    py::str upsert_file_baseline(py::object document);
    py::object upsert_file_baselines_batch(py::object documents);
    py::object get_file_baseline(py::object repo, py::object file_path);
    py::object delete_file_baseline(py::object repo, py::object file_path);
    bool move_file_baseline(py::object repo, py::object old_path, py::object new_path);
    py::object clear_file_baselines(py::object repo);

    // repository/commit_edges.cpp
    void add_commit_file_edge(py::object commit_sha, py::object file_path, py::object repo = py::none());
    void add_modified_in_edges(py::object file_path, py::object commit_sha, py::object repo = py::none());
    // Both kinds of edges for every changed file of one commit in two requests; false when they
    // could not be written so (nothing was), and the caller links the files one by one.
    bool add_commit_edges(py::object commit_sha, py::object file_paths, py::object repo = py::none());
    // Commit payloads stored as upsert_commit would store each (a stored summary and embedding
    // kept), with the edges of add_commit_edges, in two requests however many commits; false when
    // nothing could be written that way.
    bool ingest_commits(py::handle commits, py::handle repo) const;

    // repository/commit_search.cpp
    py::list get_commits_for_file(py::object file_path, py::object limit, py::object repo);
    py::list search_commits_text(py::object file_path, py::object query, py::object limit, py::object repo);
    py::list search_commits_semantic(py::object file_path, py::object query_embedding, py::object limit,
                                     py::object repo);
    static double cosine_similarity(py::handle a, py::handle b);
    // ==== end of repository state and commit store ==============================================

    py::object client_ = py::none();  // the driver client, set by connect()
    py::object db_ = py::none();      // the working database handle, set by connect()

private:
    bool has_collection(const char* name) const;
    py::object collection(const char* name) const;
    void execute(const char* aql, py::dict bind_vars) const;  // runs a query whose rows nobody reads
    // repository/commits.cpp: a commit of any repository with this id, or None.
    py::object commit_by_sha(py::handle commit_sha) const;
    // repository/commit_edges.cpp: the bulk write behind the commit edge operations; false when
    // it failed.
    bool write_commit_edges(py::handle commit_sha, py::handle touched_files, py::handle modified_files,
                            py::handle repo) const;
};

// The process-wide client: created, stored, then connected on the first call.
py::object get_arango();

// --- entities/vertices.cpp -----------------------------------------------------------------------
// The file vertex of (repo, path) and the symbol vertex of (repo, kind, base name), as stored.
py::dict file_vertex(py::handle file_path, py::handle repo);
py::dict symbol_vertex(py::handle symbol_name, py::handle repo, py::handle kind);

// --- keys.cpp ------------------------------------------------------------------------------------
// The document key rule on UTF-8 text: one "_" per character outside [A-Za-z0-9_-], "e" before a
// leading "_", cut to 254 characters.
std::string derived_key(std::string_view utf8);
// The UTF-8 text of a Python str (TypeError for anything else).
std::string utf8_text(py::handle text);
// The file name of a repository path: the text after its last "/" (all of it without one, "" when
// it ends in "/"). TypeError when the path is not text.
py::str file_name_of(py::handle file_path);

// An entity document also stores the file name of its `file`: no index serves a match on the end
// of a path, so a look-up by file name reads an index on this field instead.
inline constexpr const char* FILE_NAME_FIELD = "file_name";
// Sets FILE_NAME_FIELD of a map that carries `file` (null when the file is not text); a map
// without `file` leaves the stored field as it is.
void set_file_name(py::handle entity);

// --- repository/commits.cpp ----------------------------------------------------------------------
// Sets a commit payload's `_key` from its `commit_sha` (else its `_key`) and its `repo`, and
// returns it.
py::str set_commit_key(py::handle commit);

// --- entities/entities.cpp -----------------------------------------------------------------------
// The key of a code entity map: the text of its `id`, else of its `_key`, else "".
py::str entity_key(py::handle entity);

// --- entities/fencing.cpp ------------------------------------------------------------------------
// StaleFenceTokenError.__init__: keeps the five values as attributes and builds the message.
void init_stale_fence_token_error(py::object self, py::object repo, py::object incoming_token,
                                  py::object current_token, py::object incoming_owner_id,
                                  py::object current_owner_id);

}  // namespace qm::arango
