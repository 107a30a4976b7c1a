// Removing entities (by file, by id) with the edges that hang on them, clearing one repository,
// and emptying the whole index. No transaction spans the steps: each is one set-based query, and a
// failed call can be repeated to finish the work.
#include "client.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <array>
#include <string>
#include <utility>

namespace qm::arango {

namespace {

// --- a file's entities ---
constexpr const char* FILE_ENTITY_KEYS =
    "FOR entity IN code_entities FILTER entity.file == @file FILTER @repo == null OR entity.repo == @repo "
    "RETURN entity._key";
constexpr const char* REMOVE_FILE_RELATIONSHIPS =
    "FOR rel IN relationships FILTER rel.file == @file FILTER @repo == null OR rel.repo == @repo "
    "REMOVE rel IN relationships";
constexpr const char* REMOVE_FILE_CONTAINS_OF_FILE =
    "FOR edge IN file_contains FILTER edge._to IN @entity_ids OR edge._from == @file_vertex_id "
    "REMOVE edge IN file_contains";
constexpr const char* REMOVE_MODIFIED_IN_OF_ENTITIES =
    "FOR edge IN modified_in FILTER edge._from IN @entity_ids REMOVE edge IN modified_in";
constexpr const char* REMOVE_FILE_ENTITIES =
    "FOR entity IN code_entities FILTER entity.file == @file FILTER @repo == null OR entity.repo == @repo "
    "REMOVE entity IN code_entities RETURN OLD";

// --- entities by id ---
constexpr const char* REMOVE_RELATIONSHIPS_OF_ENTITIES =
    "FOR rel IN relationships FILTER rel._from IN @entity_ids OR rel._to IN @entity_ids REMOVE rel IN relationships";
constexpr const char* REMOVE_FILE_CONTAINS_OF_ENTITIES =
    "FOR edge IN file_contains FILTER edge._to IN @entity_ids REMOVE edge IN file_contains";
constexpr const char* REMOVE_ENTITIES_BY_KEY =
    "FOR e IN code_entities FILTER e._key IN @keys REMOVE e IN code_entities RETURN 1";

// --- one repository ---
constexpr const char* REPO_ENTITY_IDS = "FOR e IN code_entities FILTER e.repo == @repo RETURN e._id";
constexpr const char* REPO_ENTITY_FILES = "FOR e IN code_entities FILTER e.repo == @repo RETURN DISTINCT e.file";
constexpr const char* REPO_COMMIT_IDS = "FOR c IN commits FILTER c.repo == @repo RETURN c._id";
constexpr const char* REMOVE_REPO_RELATIONSHIPS =
    "FOR r IN relationships FILTER r.repo == @repo OR (r.repo == null AND r.file IN @repo_files) "
    "REMOVE r IN relationships RETURN 1";
constexpr const char* REMOVE_REPO_FILE_CONTAINS =
    "FOR e IN file_contains FILTER e.repo == @repo OR e._to IN @entity_ids REMOVE e IN file_contains";
constexpr const char* REMOVE_REPO_MODIFIED_IN =
    "FOR e IN modified_in FILTER e.repo == @repo OR e._from IN @entity_ids OR e._to IN @commit_ids "
    "REMOVE e IN modified_in";
constexpr const char* REMOVE_REPO_COMMIT_TOUCHES =
    "FOR e IN commit_touches FILTER e.repo == @repo OR e._from IN @commit_ids REMOVE e IN commit_touches";
constexpr const char* REMOVE_REPO_ENTITIES =
    "FOR e IN code_entities FILTER e.repo == @repo REMOVE e IN code_entities RETURN 1";
constexpr const char* REMOVE_REPO_COMMITS = "FOR c IN commits FILTER c.repo == @repo REMOVE c IN commits RETURN 1";
constexpr const char* RESET_COMMIT_CURSORS =
    "FOR r IN repos FILTER r._key == @repo_key UPDATE r WITH { last_commit_sha: null, "
    "last_embedded_commit_sha: null, last_summarized_commit_sha: null } IN repos";
constexpr const char* REMOVE_REPO_FILES = "FOR f IN files FILTER f.repo == @repo REMOVE f IN files";
constexpr const char* REMOVE_ORPHAN_FILES =
    "FOR f IN files "
    "LET has_contains = FIRST( FOR e IN file_contains FILTER e._from == f._id LIMIT 1 RETURN 1 ) "
    "LET has_touches = FIRST( FOR e IN commit_touches FILTER e._to == f._id LIMIT 1 RETURN 1 ) "
    "FILTER has_contains == null AND has_touches == null REMOVE f IN files";
constexpr const char* REMOVE_REPO_SYMBOLS =
    "FOR s IN symbol_nodes FILTER s.repo == @repo REMOVE s IN symbol_nodes RETURN 1";
constexpr const char* REMOVE_REPO_MERKLE_ROWS =
    "FOR m IN merkle_tree FILTER m.repo == @repo REMOVE m IN merkle_tree RETURN 1";
constexpr const char* REMOVE_REPO_DEPENDENCIES_BOTH_WAYS =
    "FOR d IN repo_dependencies FILTER d._from == CONCAT('repo_metadata/', @repo) "
    "OR d._to == CONCAT('repo_metadata/', @repo) REMOVE d IN repo_dependencies";
constexpr const char* REMOVE_REPO_DEPENDENCIES =
    "FOR d IN repo_dependencies FILTER d._from == CONCAT('repo_metadata/', @repo) "
    "OR (@include_incoming AND d._to == CONCAT('repo_metadata/', @repo)) REMOVE d IN repo_dependencies RETURN 1";

// --- the whole index: (collection, report key), in clearing order ---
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

py::list prefixed(const char* prefix, py::list keys) {
    py::list ids;
    py::str head(prefix);
    for (py::handle key : keys) ids.append(head + key);
    return ids;
}

// The entity key a caller's value names: its text, blanks stripped, after the first "/" if any.
py::object key_named_by(py::handle value) {
    py::object text = text_of(value).attr("strip")();
    if (PyUnicode_FindChar(text.ptr(), '/', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0) {
        return text.attr("partition")("/")[py::int_(2)];
    }
    return text;
}

py::object count_or_zero(py::handle collection) {
    try {
        py::object count = collection.attr("count")();
        if (PyLong_Check(count.ptr())) return count;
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
    py::list entity_ids = prefixed("code_entities/", as_texts(aql_list(py::str(FILE_ENTITY_KEYS), file_and_repo)));

    execute(REMOVE_FILE_RELATIONSHIPS, file_and_repo);
    if (has_collection(FILE_CONTAINS)) {
        py::dict bind_vars;
        bind_vars["entity_ids"] = entity_ids;
        bind_vars["file_vertex_id"] = file_vertex_id(file_path, repo);
        execute(REMOVE_FILE_CONTAINS_OF_FILE, bind_vars);
    }
    if (has_collection(MODIFIED_IN)) {
        py::dict bind_vars;
        bind_vars["entity_ids"] = entity_ids;
        execute(REMOVE_MODIFIED_IN_OF_ENTITIES, bind_vars);
    }
    if (has_collection(FILES)) {
        py::object files = collection(FILES);
        py::str key = file_key(file_path, repo);
        if (document_exists(files, key)) document_delete(files, key);
    }
    return py::int_(py::len(aql_list(py::str(REMOVE_FILE_ENTITIES), file_and_repo)));
}

py::object ArangoClient::delete_entities_by_ids(py::object entity_ids) {
    if (!qm::truthy(entity_ids)) return py::int_(0);
    py::list keys;
    py::set taken;
    for (py::handle value : entity_ids) {
        py::object key = key_named_by(value);
        if (PyUnicode_GET_LENGTH(key.ptr()) == 0 || taken.contains(key)) continue;
        taken.add(key);
        keys.append(key);
    }
    if (keys.empty()) return py::int_(0);

    py::dict by_id;
    by_id["entity_ids"] = prefixed("code_entities/", keys);
    if (has_collection(RELATIONSHIPS)) execute(REMOVE_RELATIONSHIPS_OF_ENTITIES, by_id);
    if (has_collection(FILE_CONTAINS)) execute(REMOVE_FILE_CONTAINS_OF_ENTITIES, by_id);
    if (has_collection(MODIFIED_IN)) execute(REMOVE_MODIFIED_IN_OF_ENTITIES, by_id);
    py::dict by_key;
    by_key["keys"] = keys;
    return py::int_(py::len(aql_list(py::str(REMOVE_ENTITIES_BY_KEY), by_key)));
}

py::dict ArangoClient::clear_repo_index_data(py::object repo, py::object clear_commits,
                                             py::object clear_repo_metadata) {
    py::dict report;
    for (const char* key : {"entities", "relationships", "symbol_nodes", "commits", "file_baselines"}) {
        report[key] = 0;
    }
    py::dict by_repo = repo_binding(repo);

    // Read before anything is removed: they reach edges that carry no `repo`.
    py::list entity_ids = as_texts(aql_list(py::str(REPO_ENTITY_IDS), by_repo));
    // Entities stored without `file` give a null row; bound as a file it would match other
    // repositories' relationships that carry neither `repo` nor `file`.
    py::list repo_files = texts_without_nulls(aql_list(py::str(REPO_ENTITY_FILES), by_repo));
    py::list commit_ids = as_texts(aql_list(py::str(REPO_COMMIT_IDS), by_repo));

    if (has_collection(RELATIONSHIPS)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["repo_files"] = repo_files;
        report["relationships"] = py::len(aql_list(py::str(REMOVE_REPO_RELATIONSHIPS), bind_vars));
    }
    if (!entity_ids.empty() && has_collection(FILE_CONTAINS)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["entity_ids"] = entity_ids;
        execute(REMOVE_REPO_FILE_CONTAINS, bind_vars);
    }
    if ((!entity_ids.empty() || !commit_ids.empty()) && has_collection(MODIFIED_IN)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["entity_ids"] = entity_ids;
        bind_vars["commit_ids"] = commit_ids;
        execute(REMOVE_REPO_MODIFIED_IN, bind_vars);
    }
    if (!commit_ids.empty() && has_collection(COMMIT_TOUCHES)) {
        py::dict bind_vars = repo_binding(repo);
        bind_vars["commit_ids"] = commit_ids;
        execute(REMOVE_REPO_COMMIT_TOUCHES, bind_vars);
    }
    report["entities"] = py::len(aql_list(py::str(REMOVE_REPO_ENTITIES), by_repo));
    if (qm::truthy(clear_commits)) {
        report["commits"] = py::len(aql_list(py::str(REMOVE_REPO_COMMITS), by_repo));
        py::str repo_key = sanitize_key(repo);
        if (document_exists(collection(REPOS), repo_key)) {
            py::dict bind_vars;
            bind_vars["repo_key"] = repo_key;
            execute(RESET_COMMIT_CURSORS, bind_vars);
        }
    }
    if (has_collection(FILES)) {
        execute(REMOVE_REPO_FILES, by_repo);
        db().attr("aql").attr("execute")(REMOVE_ORPHAN_FILES);
    }
    if (has_collection(SYMBOL_NODES)) {
        report["symbol_nodes"] = py::len(aql_list(py::str(REMOVE_REPO_SYMBOLS), by_repo));
    }
    if (has_collection(MERKLE_TREE)) {
        // The host owns these rows; a failure to remove them must not stop the clear.
        try {
            execute(REMOVE_REPO_MERKLE_ROWS, by_repo);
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
        if (has_collection(REPO_DEPENDENCIES)) execute(REMOVE_REPO_DEPENDENCIES_BOTH_WAYS, by_repo);
    }
    return report;
}

py::object ArangoClient::clear_repo_dependency_edges(py::object repo, py::object include_incoming) {
    if (!has_collection(REPO_DEPENDENCIES)) return py::int_(0);
    py::dict bind_vars = repo_binding(repo);
    bind_vars["include_incoming"] = include_incoming;
    return py::int_(py::len(aql_list(py::str(REMOVE_REPO_DEPENDENCIES), bind_vars)));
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
            std::string remove_all = std::string("FOR d IN ") + name + " REMOVE d IN " + name;
            db().attr("aql").attr("execute")(remove_all);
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
