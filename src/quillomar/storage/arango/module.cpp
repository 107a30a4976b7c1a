#include "client.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::arango::ArangoClient;

namespace {

py::list non_code_types() {
    py::list types;
    for (const char* type : {"file", "run_instruction", "from_instruction", "copy_instruction",
                             "expose_instruction", "workdir_instruction"}) {
        types.append(type);
    }
    return types;
}

void bind_stale_fence_token_error(py::module_& m) {
    py::object error = qm::arango::stale_fence_token_error.define(
        m, "StaleFenceTokenError", PyExc_RuntimeError, "Raised when a stale or conflicting fencing token attempts to write.");
    // pybind11 treats a function named "__init__" as the constructor of one of its own classes, so
    // the method keeps another name and is installed under __init__.
    error.attr("__init__") = py::cpp_function(
        &qm::arango::init_stale_fence_token_error, py::name("_init"), py::is_method(error), py::kw_only(),
        py::arg("repo"), py::arg("incoming_token"), py::arg("current_token"), py::arg("incoming_owner_id"),
        py::arg("current_owner_id"));
}

// ---- relationship graph ------------------------------------------------------------------------
void bind_relationship_graph(py::class_<ArangoClient>& client) {
    client
        // edge identity
        .def_static("_relationship_edge_key", &ArangoClient::relationship_edge_key, py::kw_only(), py::arg("repo"),
                    py::arg("file_path"), py::arg("line"), py::arg("from_entity"), py::arg("rel_type"),
                    py::arg("to_entity"), "The deterministic key of a relationship edge.")
        .def_static("_canonical_relationship_from_entity", &ArangoClient::canonical_relationship_from_entity,
                    py::kw_only(), py::arg("from_entity"), py::arg("rel_type"), py::arg("file_path"),
                    "The source label an edge is stored under: the importing file for an imports edge.")
        .def_static("_is_absolute_filesystem_path", &ArangoClient::is_absolute_filesystem_path, py::arg("value"),
                    "Whether the value is a POSIX or Windows drive absolute path.")
        .def_static("_relationship_resolution_status", &ArangoClient::relationship_resolution_status,
                    py::arg("from_kind"), py::arg("to_kind"), py::arg("rel_type"),
                    "The marker '<type>:<from_kind>_to_<to_kind>'.")
        // endpoint resolution
        .def("_entity_candidates", &ArangoClient::entity_candidates, py::arg("entity_name"),
             py::arg("repo") = py::none(), py::arg("file_path") = py::none(), py::arg("limit") = 10,
             "Code entities named like the base name, or its chunks, by start line.")
        .def("_resolve_entity_vertex", &ArangoClient::resolve_entity_vertex, py::arg("entity_name"),
             py::arg("repo") = py::none(), py::arg("file_hint") = py::none(),
             "The document id of the one code entity a label names, or None.")
        .def("_resolve_relationship_endpoint", &ArangoClient::resolve_relationship_endpoint, py::kw_only(),
             py::arg("endpoint"), py::arg("entity_name"), py::arg("rel_type"), py::arg("repo"), py::arg("file_path"),
             py::arg("explicit_vertex_id") = py::none(), "The (vertex id, endpoint kind) of one edge end.")
        // adding edges
        .def("add_relationship", &ArangoClient::add_relationship, py::arg("from_entity"), py::arg("to_entity"),
             py::arg("rel_type"), py::arg("metadata") = py::none(), py::arg("from_vertex_id") = py::none(),
             py::arg("to_vertex_id") = py::none(), "Insert or update one relationship edge with its metadata.")
        .def("add_relationships_batch", &ArangoClient::add_relationships_batch, py::arg("relationships"),
             py::arg("repo") = py::none(), "Write many relationship edges in one query; returns the number written.")
        // reconciliation
        .def("reconcile_relationship_endpoints", &ArangoClient::reconcile_relationship_endpoints,
             py::arg("repo") = py::none(), py::arg("limit") = 50000,
             "Resolve stale or incomplete edge ends again; returns the number of edges updated.")
        .def("reconcile_relationship_endpoints_scoped", &ArangoClient::reconcile_relationship_endpoints_scoped,
             py::kw_only(), py::arg("repo"), py::arg("changed_files") = py::none(),
             py::arg("impacted_names") = py::none(), py::arg("include_dangling") = true, py::arg("limit") = 50000,
             "Reconcile the edges of changed files and impacted names; returns counts by outcome and reason.")
        // deletion, repair
        .def("delete_relationships_by_file_and_line_ranges",
             &ArangoClient::delete_relationships_by_file_and_line_ranges, py::arg("file_path"),
             py::arg("line_ranges"), py::arg("repo") = py::none(),
             "Remove the edges recorded on the given lines of a file; returns how many.")
        .def("backfill_import_relationship_sources", &ArangoClient::backfill_import_relationship_sources,
             py::arg("repo") = py::none(), py::arg("limit") = 50000,
             "Rewrite import edges with absolute source paths under canonical keys; returns a report.")
        // lookup and diagnostics
        .def("find_dependencies", &ArangoClient::find_dependencies, py::arg("entity_name"),
             py::arg("depth") = py::none(), py::arg("direction") = "ANY", py::arg("repo") = py::none(),
             "What an entity uses and what uses it, by label; [] on any error.")
        .def("count_invalid_relationship_metadata", &ArangoClient::count_invalid_relationship_metadata,
             py::arg("repo") = py::none(), "The number of edges with invalid endpoint metadata.")
        .def("get_invalid_relationship_metadata_counts_by_repo",
             &ArangoClient::get_invalid_relationship_metadata_counts_by_repo, py::arg("repo") = py::none(),
             "Edges with invalid endpoint metadata per repository.")
        .def("count_dangling_relationships", &ArangoClient::count_dangling_relationships,
             py::arg("repo") = py::none(), "The number of edges whose source or target document is missing.")
        .def("get_dangling_relationship_counts_by_repo", &ArangoClient::get_dangling_relationship_counts_by_repo,
             py::arg("repo") = py::none(), "Dangling edges per repository.")
        .def("count_imports_with_absolute_from_name", &ArangoClient::count_imports_with_absolute_from_name,
             py::arg("repo") = py::none(), "The number of imports edges whose source label is an absolute path.")
        .def("get_imports_with_absolute_from_name_counts_by_repo",
             &ArangoClient::get_imports_with_absolute_from_name_counts_by_repo, py::arg("repo") = py::none(),
             "Imports edges with an absolute source label per repository.")
        .def("get_relationship_confidence_by_file", &ArangoClient::get_relationship_confidence_by_file,
             py::arg("repo"), py::arg("file_paths") = py::none(),
             "Edge counts per file and confidence class of one repository.");
}
// ---- end of the relationship graph -------------------------------------------------------------

// ==== repository state and commit store ==========================================================
void bind_repository_state(py::class_<ArangoClient>& client) {
    // repository configuration
    client
        .def("upsert_repo_config", &ArangoClient::upsert_repo_config, py::arg("repo"), py::arg("path") = py::none(),
             py::arg("ingest_commits") = py::none(), py::arg("summarize_commits") = py::none(),
             py::arg("embed_commits") = py::none(), py::arg("commit_limit") = py::none(),
             py::arg("last_commit_sha") = py::none(), py::arg("last_embedded_commit_sha") = py::none(),
             py::arg("last_summarized_commit_sha") = py::none(), py::arg("indexed_at") = py::none(),
             py::arg("version_stamp") = py::none(), py::arg("generations") = py::none(),
             "Create or change a repository's configuration, writing only the arguments given; returns it.")
        .def("get_repo_config", &ArangoClient::get_repo_config, py::arg("repo"),
             "The stored repository configuration, or None.")
        .def("delete_repo_config", &ArangoClient::delete_repo_config, py::arg("repo"),
             "Delete a repository's configuration; returns whether there was one.")
        .def("list_repos", &ArangoClient::list_repos, "Every stored repository configuration; [] on any error.");
    // indexing checkpoints
    client
        .def("save_indexing_checkpoint", &ArangoClient::save_indexing_checkpoint, py::arg("repo"),
             py::arg("batch_index"), py::arg("files_completed"), py::arg("stats"), py::arg("tree_hash") = py::none(),
             py::arg("head_sha") = py::none(), py::arg("rust_checkpoint") = py::none(),
             py::arg("generation_id") = py::none(), "Save the repository's indexing checkpoint after a batch.")
        .def("get_indexing_checkpoint", &ArangoClient::get_indexing_checkpoint, py::arg("repo"),
             "The repository's checkpoint with the pipeline state unfolded, or None.")
        .def("delete_indexing_checkpoint", &ArangoClient::delete_indexing_checkpoint, py::arg("repo"),
             "Delete the repository's checkpoint, if any.");
    // change-detection state
    client
        .def("save_change_detection_state", &ArangoClient::save_change_detection_state, py::arg("repo"),
             py::kw_only(), py::arg("stat_cache") = py::none(), py::arg("trie") = py::none(),
             py::arg("root_hash") = "", py::arg("scan_config_fingerprint") = "",
             "Store the repository's change-detection state; failures are logged, never raised.")
        .def("load_change_detection_state", &ArangoClient::load_change_detection_state, py::arg("repo"),
             "The stored change-detection state, or None when there is none or it cannot be read.");
    // embedding cache
    client
        .def("cache_embeddings", &ArangoClient::cache_embeddings, py::arg("entries"),
             "Store embedding cache entries in one query; returns how many were written.")
        .def("get_cached_embeddings", &ArangoClient::get_cached_embeddings, py::arg("content_hashes"),
             py::arg("model") = py::none(), "Cached entries by content hash, optionally of one model.");
    // file baselines
    client
        .def_static("_file_baseline_key", &ArangoClient::file_baseline_key, py::arg("repo"), py::arg("file_path"),
                    "The key of a file baseline record.")
        .def("upsert_file_baseline", &ArangoClient::upsert_file_baseline, py::arg("document"),
             "Insert or update one file baseline; returns its key.")
        .def("upsert_file_baselines_batch", &ArangoClient::upsert_file_baselines_batch, py::arg("documents"),
             "Write file baselines in one query; returns how many were written, 0 after a failure.")
        .def("get_file_baseline", &ArangoClient::get_file_baseline, py::arg("repo"), py::arg("file_path"),
             "The stored baseline of a file, or None.")
        .def("delete_file_baseline", &ArangoClient::delete_file_baseline, py::arg("repo"), py::arg("file_path"),
             "Remove a file's baseline; returns how many records were removed.")
        .def("move_file_baseline", &ArangoClient::move_file_baseline, py::arg("repo"), py::arg("old_path"),
             py::arg("new_path"), "Move a file's baseline to a new path; returns whether it moved.")
        .def("clear_file_baselines", &ArangoClient::clear_file_baselines, py::arg("repo"),
             "Remove every file baseline of a repository; returns how many.");
    // commit documents
    client
        .def_static("_commit_key", &ArangoClient::commit_key, py::arg("commit_sha"), py::arg("repo") = py::none(),
                    "The key of a commit document.")
        .def("upsert_commit", &ArangoClient::upsert_commit, py::arg("commit"),
             "Insert or update a commit document, keeping a stored summary and embedding; returns its key.")
        .def("get_commit", &ArangoClient::get_commit, py::arg("commit_sha"), py::arg("repo") = py::none(),
             "The stored commit document, or None.")
        .def("_get_commits", &ArangoClient::get_commits, py::arg("commit_shas"), py::arg("repo") = py::none(),
             "What get_commit answers for each of the commits, read in one request.")
        .def("update_commit_summary", &ArangoClient::update_commit_summary, py::arg("commit_sha"),
             py::arg("summary") = py::none(), py::arg("embedding") = py::none(), py::arg("repo") = py::none(),
             "Record a commit's summary and/or embedding; returns whether the commit was found.")
        .def("_update_commit_summaries", &ArangoClient::update_commit_summaries, py::arg("changes"),
             "Write summaries and embeddings into stored commits, each change naming its document's _key, in one "
             "request; False when nothing could be written that way.")
        .def("count_commits_with_embeddings", &ArangoClient::count_commits_with_embeddings, py::arg("repo"),
             py::arg("commit_shas"), "How many of the given commits of a repository have an embedding.")
        .def("get_commit_summary_stats", &ArangoClient::get_commit_summary_stats, py::arg("repo"),
             "How many of a repository's commits are summarised.")
        .def("get_commit_embedding_stats", &ArangoClient::get_commit_embedding_stats, py::arg("repo"),
             py::arg("file_path") = py::none(), "How many of a repository's commits, or of a file's, are embedded.");
    // commit edges
    client
        .def("add_commit_file_edge", &ArangoClient::add_commit_file_edge, py::arg("commit_sha"),
             py::arg("file_path"), py::arg("repo") = py::none(), "Link a commit to a file it changed.")
        .def("add_modified_in_edges", &ArangoClient::add_modified_in_edges, py::arg("file_path"),
             py::arg("commit_sha"), py::arg("repo") = py::none(), "Link every entity of a file to a commit.")
        .def("_add_commit_edges", &ArangoClient::add_commit_edges, py::arg("commit_sha"), py::arg("file_paths"),
             py::arg("repo") = py::none(),
             "Link a commit to all its changed files and their entities at once; False when nothing could be "
             "written that way.")
        .def("_ingest_commits", &ArangoClient::ingest_commits, py::arg("commits"), py::arg("repo") = py::none(),
             "Store commit payloads with their file and entity edges in two requests; False when nothing could "
             "be written that way.");
    // commit search
    client
        .def("get_commits_for_file", &ArangoClient::get_commits_for_file, py::arg("file_path"), py::arg("limit") = 10,
             py::arg("repo") = py::none(), "The commits that changed a file, newest first.")
        .def("search_commits_text", &ArangoClient::search_commits_text, py::arg("file_path"), py::arg("query"),
             py::arg("limit") = 10, py::arg("repo") = py::none(),
             "A file's commits whose message or summary mention the query's words.")
        .def("search_commits_semantic", &ArangoClient::search_commits_semantic, py::arg("file_path"),
             py::arg("query_embedding"), py::arg("limit") = 10, py::arg("repo") = py::none(),
             "The newest embedded commits ranked by cosine similarity to the query embedding.")
        .def_static("_cosine_similarity", &ArangoClient::cosine_similarity, py::arg("a"), py::arg("b"),
                    "Cosine similarity over the common prefix of two vectors.");
}
// ==== end of repository state and commit store ===================================================

void bind_client(py::module_& m) {
    py::class_<ArangoClient> client(m, "ArangoClient", "ArangoDB client for graph and document operations.");
    client
        .def(py::init<>())
        .def_readwrite("_client", &ArangoClient::client_, "The driver client, or None before connect().")
        .def_readwrite("_db", &ArangoClient::db_, "The working database handle, or None before connect().")
        // connection and query helpers
        .def("connect", &ArangoClient::connect,
             "Open the connection, create the database when missing, and ensure collections, indexes and graph.")
        .def("close", &ArangoClient::close, "Close the driver client; the handles are kept.")
        .def_property_readonly("db", &ArangoClient::db, "The driver's database handle.")
        .def("_aql_list", &ArangoClient::aql_list, py::arg("aql"), py::arg("bind_vars") = py::none(),
             "Run a query and return all its rows as a list.")
        .def("_aql_dicts", &ArangoClient::aql_dicts, py::arg("aql"), py::arg("bind_vars") = py::none(),
             "Run a query and return the rows that are maps.")
        .def_static("_coerce_doc", &ArangoClient::coerce_doc, py::arg("value"),
                    "The value when it is a map, else None.")
        // schema
        .def("_ensure_collections", &ArangoClient::ensure_collections,
             "Create the missing collections and ensure the secondary indexes.")
        .def("_ensure_index", &ArangoClient::ensure_index, py::arg("collection"), py::arg("index"),
             "Ensure one index; a refused index is logged at debug level.")
        .def("_ensure_graph", &ArangoClient::ensure_graph,
             "Create the code graph or bring its edge definitions into line.")
        // keys
        .def_static("_sanitize_key", &ArangoClient::sanitize_key, py::arg("key"),
                    "The document key derived from a text.")
        .def_static("_file_key", &ArangoClient::file_key, py::arg("file_path"), py::arg("repo") = py::none(),
                    "The key of a file vertex.")
        .def_static("_file_vertex_id", &ArangoClient::file_vertex_id, py::arg("file_path"),
                    py::arg("repo") = py::none(), "The document id of a file vertex.")
        .def_static("_symbol_key", &ArangoClient::symbol_key, py::arg("symbol_name"), py::arg("repo") = py::none(),
                    py::arg("kind") = "symbol", "The key of a symbol vertex.")
        .def_static("_base_entity_name", &ArangoClient::base_entity_name, py::arg("entity_name"),
                    "A name trimmed and without its trailing chunk number.")
        // entities
        .def("upsert_entity", &ArangoClient::upsert_entity, py::arg("entity"),
             "Insert or update one code entity; returns its key.")
        .def("get_entity", &ArangoClient::get_entity, py::arg("entity_id"),
             "The stored entity document, or None.")
        .def("entity_exists", &ArangoClient::entity_exists, py::arg("name"), py::arg("repo") = py::none(),
             "Whether an entity of that name, or a chunk of it, exists.")
        .def("file_exists_in_entities", &ArangoClient::file_exists_in_entities, py::arg("file_path"),
             py::arg("repo") = py::none(), "Whether any entity belongs to the file.")
        .def("get_entity_by_name", &ArangoClient::get_entity_by_name, py::arg("name"), py::arg("file") = py::none(),
             py::arg("repo") = py::none(), "The entities of that name and their chunks, by start line.")
        .def("get_entities_by_file", &ArangoClient::get_entities_by_file, py::arg("file_path"),
             py::arg("repo") = py::none(), py::arg("entity_types") = py::none(), py::arg("limit") = 100,
             py::arg("offset") = 0, py::arg("include_text") = false, py::arg("max_text_length") = 2000,
             "Summaries of a file's entities, by start line.")
        .def("get_entity_records_by_file", &ArangoClient::get_entity_records_by_file, py::arg("file_path"),
             py::arg("repo") = py::none(), py::arg("limit") = 10000,
             "Records with document ids of a file's code entities, by start line.")
        .def("get_entity_base_names_by_file", &ArangoClient::get_entity_base_names_by_file, py::arg("file_path"),
             py::arg("repo") = py::none(), "The de-chunked entity names of a file.")
        // fencing
        .def("upsert_entities_with_fencing", &ArangoClient::upsert_entities_with_fencing, py::arg("repo"),
             py::arg("entities"), py::arg("lock_token"), py::arg("lock_owner_id"),
             "Write a batch of entities under the repository's fencing token; returns the number written.")
        // rename
        .def("update_entity_path", &ArangoClient::update_entity_path, py::arg("old_path"), py::arg("new_path"),
             py::arg("repo") = py::none(), "Move a file's entities and vertex to a new path; 0 after any error.")
        // vertices and containment edges
        .def("_ensure_file_node", &ArangoClient::ensure_file_node, py::arg("file_path"), py::arg("repo") = py::none(),
             "Make sure the file vertex exists; returns its document id.")
        .def("_ensure_symbol_node", &ArangoClient::ensure_symbol_node, py::arg("symbol_name"),
             py::arg("repo") = py::none(), py::arg("kind") = "symbol",
             "Make sure the symbol vertex exists with current fields; returns its document id.")
        .def("get_indexed_file_paths", &ArangoClient::get_indexed_file_paths, py::arg("repo"),
             "The paths of the repository's file vertices.")
        .def("cleanup_orphan_symbol_nodes", &ArangoClient::cleanup_orphan_symbol_nodes, py::arg("repo") = py::none(),
             py::arg("limit") = 10000, "Remove symbol vertices no relationship uses; returns how many.")
        .def("add_file_contains_edge", &ArangoClient::add_file_contains_edge, py::arg("file_path"),
             py::arg("entity_id"), py::arg("repo") = py::none(), "Write one file-to-entity containment edge.")
        .def("add_file_contains_edges_batch", &ArangoClient::add_file_contains_edges_batch, py::arg("edges"),
             "Write (file_path, entity_id, repo) containment edges; returns the number written.")
        // deletion and clearing
        .def("delete_entities_by_file", &ArangoClient::delete_entities_by_file, py::arg("file_path"),
             py::arg("repo") = py::none(), "Remove a file's entities, their edges and the file vertex.")
        .def("delete_entities_by_ids", &ArangoClient::delete_entities_by_ids, py::arg("entity_ids"),
             "Remove entities by key or document id, with every edge that ends at them.")
        .def("clear_repo_index_data", &ArangoClient::clear_repo_index_data, py::arg("repo"),
             py::arg("clear_commits") = true, py::arg("clear_repo_metadata") = false,
             "Remove what the index holds for one repository; returns counts per kind.")
        .def("clear_repo_dependency_edges", &ArangoClient::clear_repo_dependency_edges, py::arg("repo"),
             py::arg("include_incoming") = true, "Remove a repository's dependency edges; returns how many.")
        .def("clear_all_index_data", &ArangoClient::clear_all_index_data,
             "Empty every index collection; returns their sizes before the clear.")
        // counts
        .def("count_entities", &ArangoClient::count_entities, py::arg("repo") = py::none(),
             "The number of code entities, overall or of one repository.")
        .def("get_entity_counts_by_repo", &ArangoClient::get_entity_counts_by_repo, py::arg("repo") = py::none(),
             "Code entities per repository.")
        .def("get_stats", &ArangoClient::get_stats, "Document counts of the main collections.");
    bind_relationship_graph(client);
    bind_repository_state(client);
}


}  // namespace

PYBIND11_MODULE(arango, m) {
    m.doc() = "ArangoDB client for graph storage and commit history.";
    qm::arango::state.init(m, qm::with_settings);
    m.attr("ArangoDBClient") = qm::import_cached("arango").attr("ArangoClient");
    m.attr("StandardDatabase") = qm::import_cached("arango.database").attr("StandardDatabase");
    m.attr("NON_CODE_TYPES") = non_code_types();
    bind_stale_fence_token_error(m);
    bind_client(m);
    m.attr("_arango_client") = py::none();
    m.def("get_arango", &qm::arango::get_arango, "The process-wide client, created and connected on first use.");
}
