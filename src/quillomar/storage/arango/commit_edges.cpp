// Edges that tie a stored commit into the code graph: commit to changed file (commit_touches) and
// entity to commit (modified_in). Best-effort writers: a failed write is a debug record, and the
// deterministic keys make a repeated call rewrite the same documents.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>

namespace qm::arango {

namespace {

// "<repo>__<tail>" when the repository is set, else "<tail>", through the key rule.
py::str scoped_key(py::handle repo, py::object tail) {
    if (qm::truthy(repo)) return ArangoClient::sanitize_key(text_of(repo) + py::str("__") + tail);
    return ArangoClient::sanitize_key(tail);
}

void log_failure(const char* format, py::handle subject, std::exception_ptr failure) {
    qm::rethrow_if_cancel_or_exit(failure);
    state.logger().debug(format, subject, qm::python_exception(failure));
}

}  // namespace

void ArangoClient::add_commit_file_edge(py::object commit_sha, py::object file_path, py::object repo) {
    if (!has_collection(COMMIT_TOUCHES)) return;
    py::object touches = collection(COMMIT_TOUCHES);
    py::object files = collection(FILES);
    bool scoped = qm::truthy(repo);

    py::str vertex_key = file_key(file_path, repo);
    if (!document_exists(files, vertex_key)) {
        try {
            files.attr("insert")(file_vertex(file_path, repo));
        } catch (...) {
            log_failure("Failed to insert file node %s: %s", vertex_key, std::current_exception());
        }
    }

    py::str commit = commit_key(commit_sha, repo);
    py::dict edge;
    edge["_from"] = py::str("commits/") + commit;
    edge["_to"] = py::str("files/") + vertex_key;
    edge["file_path"] = file_path;
    if (scoped) edge["repo"] = repo;
    py::str edge_key = scoped_key(repo, commit + py::str("_") + text_of(file_path));
    edge["_key"] = edge_key;
    try {
        document_upsert(touches, edge);
    } catch (...) {
        log_failure("Failed to upsert commit_touches edge %s: %s", edge_key, std::current_exception());
    }
}

void ArangoClient::add_modified_in_edges(py::object file_path, py::object commit_sha, py::object repo) {
    if (!has_collection(MODIFIED_IN)) return;
    py::object modified_in = collection(MODIFIED_IN);
    try {
        py::dict bind_vars;
        bind_vars["file"] = file_path;
        bind_vars["repo"] = repo;
        py::list entity_keys;
        for (py::handle row : aql_list(py::str(queries::file_entity_keys), bind_vars)) entity_keys.append(text_of(row));
        py::str commit = commit_key(commit_sha, repo);
        bool scoped = qm::truthy(repo);

        for (py::handle entity : entity_keys) {
            py::str edge_key = scoped_key(repo, py::reinterpret_borrow<py::str>(entity) + py::str("_") + commit);
            py::dict edge;
            edge["_key"] = edge_key;
            edge["_from"] = py::str("code_entities/") + entity;
            edge["_to"] = py::str("commits/") + commit;
            edge["type"] = "modified_in";
            if (scoped) edge["repo"] = repo;
            try {
                document_upsert(modified_in, edge);
            } catch (...) {
                log_failure("Failed to upsert modified_in edge %s: %s", edge_key, std::current_exception());
            }
        }
    } catch (...) {
        log_failure("Failed to build modified_in edges for %s: %s", file_path, std::current_exception());
    }
}

}  // namespace qm::arango
