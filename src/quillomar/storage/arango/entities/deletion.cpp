// Removing entities (by file, by id) with the edges that hang on them, clearing one repository,
// and emptying the whole index. No transaction spans the steps: each is one set-based query, and a
// failed call can be repeated to finish the work.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <array>
#include <utility>

namespace qm::arango {

namespace {

// The whole index: (collection, report key), in clearing order.
constexpr std::array<std::pair<const char*, const char*>, 12> CLEARED_COLLECTIONS = {{
    {CODE_ENTITIES, "entities"},
    {RELATIONSHIPS, "relationships"},
    {SYMBOL_NODES, "symbol_nodes"},
    {FILES, "files"},
    {COMMITS, "commits"},
    {EMBEDDING_CACHE, "embedding_cache"},
    {FILE_BASELINES, "file_baselines"},
    {INDEXING_CHECKPOINTS, "indexing_checkpoints"},
    {CHANGE_DETECTION_STATE, "change_detection_state"},
    {REPOS, "repos"},
    {REPO_METADATA, "repo_metadata"},
    {REPO_DEPENDENCIES, "repo_dependencies"},
}};

py::dict repo_binding(py::handle repo) {
    py::dict bind_vars;
    bind_vars["repo"] = repo;
    return bind_vars;
}

py::list as_texts(py::list rows) {
    py::list texts;
    for (py::handle row : rows) texts.append(text_of(row));
    return texts;
}

py::list texts_without_nulls(py::list rows) {
    py::list texts;
    for (py::handle row : rows) {
        if (!row.is_none()) texts.append(text_of(row));
    }
    return texts;
}

py::list prefixed(const char* prefix, py::list keys) {
    py::list ids;
    py::str head(prefix);
    for (py::handle key : keys) ids.append(head + key);
    return ids;
}

// The entity key a caller's value names: its text, blanks stripped, after the first "/" if any.
py::object key_named_by(py::handle value) {
    py::object text = text_of(value).attr("strip")();
    if (qm::TextView(text).find('/') != qm::TextView::npos) {
        return text.attr("partition")("/")[py::int_(2)];
    }
    return text;
}

py::object count_or_zero(py::handle collection) {
    try {
        py::object count = collection.attr("count")();
        if (qm::is_int(count)) return count;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    return py::int_(0);
}

}  // namespace

py::object ArangoClient::delete_entities_by_file(py::object file_path, py::object repo) {
    py::dict file_and_repo;
    file_and_repo["file"] = file_path;
    file_and_repo["repo"] = repo;
    py::list entity_ids = prefixed("code_entities/", as_texts(aql_list(py::str(queries::file_entity_keys), file_and_repo)));

    execute(queries::remove_file_relationships, file_and_repo);
    if (has_collection(FILE_CONTAINS)) {
        py::dict bind_vars;
        bind_vars["entity_ids"] = entity_ids;
        bind_vars["file_vertex_id"] = file_vertex_id(file_path, repo);
        execute(queries::remove_file_contains_of_file, bind_vars);
    }
    if (has_collection(MODIFIED_IN)) {
        py::dict bind_vars;
        bind_vars["entity_ids"] = entity_ids;
        execute(queries::remove_modified_in_of_entities, bind_vars);
    }
    if (has_collection(FILES)) {
        py::object files = collection(FILES);
        py::str key = file_key(file_path, repo);
        if (document_exists(files, key)) document_delete(files, key);
    }
    return py::int_(py::len(aql_list(py::str(queries::remove_file_entities), file_and_repo)));
}

py::object ArangoClient::delete_entities_by_ids(py::object entity_ids) {
    if (!qm::truthy(entity_ids)) return py::int_(0);
    py::list keys;
    py::set taken;
    for (py::handle value : entity_ids) {
        py::object key = key_named_by(value);
        if (py::len(key) == 0 || taken.contains(key)) continue;
        taken.add(key);
        keys.append(key);
    }
    if (keys.empty()) return py::int_(0);

    py::dict by_id;
    by_id["entity_ids"] = prefixed("code_entities/", keys);
    if (has_collection(RELATIONSHIPS)) execute(queries::remove_relationships_of_entities, by_id);
    if (has_collection(FILE_CONTAINS)) execute(queries::remove_file_contains_of_entities, by_id);
    if (has_collection(MODIFIED_IN)) execute(queries::remove_modified_in_of_entities, by_id);
    py::dict by_key;
    by_key["keys"] = keys;
    return py::int_(py::len(aql_list(py::str(queries::remove_entities_by_key), by_key)));
}

py::dict ArangoClient::clear_repo_index_data(py::object repo, py::object clear_commits,
                                             py::object clear_repo_metadata) {
    py::dict report;
    for (const char* key : {"entities", "relationships", "symbol_nodes", "commits", "file_baselines"}) {
        report[key] = 0;
    }
    py::dict by_repo = repo_binding(repo);

    // Read before anything is removed: they reach edges that carry no `repo`.
    py::list entity_ids = as_texts(aql_list(py::str(queries::repo_entity_ids), by_repo));
    // Entities stored without `file` give a null row; bound as a file it would match other
    // repositories' relationships that carry neither `repo` nor `file`.
    py::list repo_files = texts_without_nulls(aql_list(py::str(queries::repo_entity_files), by_repo));
    py::list commit_ids = as_texts(aql_list(py::str(queries::repo_commit_ids), by_repo));

    if (has_collection(RELATIONSHIPS)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["repo_files"] = repo_files;
        report["relationships"] = py::len(aql_list(py::str(queries::remove_repo_relationships), bind_vars));
    }
    if (!entity_ids.empty() && has_collection(FILE_CONTAINS)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["entity_ids"] = entity_ids;
        execute(queries::remove_repo_file_contains, bind_vars);
    }
    if ((!entity_ids.empty() || !commit_ids.empty()) && has_collection(MODIFIED_IN)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["entity_ids"] = entity_ids;
        bind_vars["commit_ids"] = commit_ids;
        execute(queries::remove_repo_modified_in, bind_vars);
    }
    if (!commit_ids.empty() && has_collection(COMMIT_TOUCHES)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["commit_ids"] = commit_ids;
        execute(queries::remove_repo_commit_touches, bind_vars);
    }
    report["entities"] = py::len(aql_list(py::str(queries::remove_repo_entities), by_repo));
    if (qm::truthy(clear_commits)) {
        report["commits"] = py::len(aql_list(py::str(queries::remove_repo_commits), by_repo));
        py::str repo_key = sanitize_key(repo);
        if (document_exists(collection(REPOS), repo_key)) {
            py::dict bind_vars;
            bind_vars["repo_key"] = repo_key;
            execute(queries::reset_commit_cursors, bind_vars);
        }
    }
    if (has_collection(FILES)) {
        execute(queries::remove_repo_files, by_repo);
        db().attr("aql").attr("execute")(queries::remove_orphan_files);
    }
    if (has_collection(SYMBOL_NODES)) {
        report["symbol_nodes"] = py::len(aql_list(py::str(queries::remove_repo_symbols), by_repo));
    }
    if (has_collection(MERKLE_TREE)) {
        // The host owns these rows; a failure to remove them must not stop the clear.
        try {
            execute(queries::remove_repo_merkle_rows, by_repo);
        } catch (...) {
            qm::rethrow_if_cancel_or_exit(std::current_exception());
        }
    }
    if (has_collection(FILE_BASELINES)) report["file_baselines"] = clear_file_baselines(repo);
    if (has_collection(CHANGE_DETECTION_STATE)) {
        py::object states = collection(CHANGE_DETECTION_STATE);
        py::str repo_key = sanitize_key(repo);
        if (document_exists(states, repo_key)) {
            document_delete(states, repo_key);
            report["change_detection_state"] = 1;
        }
    }
    if (qm::truthy(clear_repo_metadata)) {
        if (has_collection(REPO_METADATA)) {
            py::object metadata = collection(REPO_METADATA);
            if (document_exists(metadata, repo)) document_delete(metadata, repo);
        }
        if (has_collection(REPO_DEPENDENCIES)) execute(queries::remove_repo_dependencies_both_ways, by_repo);
    }
    return report;
}

py::object ArangoClient::clear_repo_dependency_edges(py::object repo, py::object include_incoming) {
    if (!has_collection(REPO_DEPENDENCIES)) return py::int_(0);
    py::dict bind_vars = repo_binding(repo);
    bind_vars["include_incoming"] = include_incoming;
    return py::int_(py::len(aql_list(py::str(queries::remove_repo_dependencies), bind_vars)));
}

py::dict ArangoClient::clear_all_index_data() {
    py::dict report;
    for (const auto& [name, report_key] : CLEARED_COLLECTIONS) report[report_key] = 0;
    for (const auto& [name, report_key] : CLEARED_COLLECTIONS) {
        if (!has_collection(name)) continue;
        py::object handle = collection(name);
        py::object count = count_or_zero(handle);
        report[report_key] = count;
        if (count <= py::int_(0)) continue;
        try {
            handle.attr("truncate")();
        } catch (...) {
            qm::rethrow_if_cancel_or_exit(std::current_exception());
            py::dict bind_vars;
            bind_vars["@collection"] = name;
            execute(queries::remove_all_documents, bind_vars);
        }
    }
    if (has_collection(MERKLE_TREE)) {
        try {
            collection(MERKLE_TREE).attr("truncate")();
        } catch (...) {
            qm::rethrow_if_cancel_or_exit(std::current_exception());
        }
    }
    return report;
}

}  // namespace qm::arango
