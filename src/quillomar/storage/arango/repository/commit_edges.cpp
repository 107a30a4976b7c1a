// Edges that tie a stored commit into the code graph: commit to changed file (commit_touches) and
// entity to commit (modified_in). Best-effort writers: a failed write is a debug record, and the
// deterministic keys make a repeated call rewrite the same documents.
//
// A commit links hundreds of entities, so the edges are written in bulk: one query finds the
// files' entities and one query writes every vertex and edge. Should the bulk write fail, nothing
// of it is stored (a query is one transaction), and the documents are written again one by one,
// which reports each failure on its own and leaves a missing collection a silent no-op.
#include "client.hpp"
#include "queries.hpp"

#include "common/graph_documents.hpp"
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

py::dict touches_edge(const py::str& commit, const py::str& vertex_key, py::handle file_path, py::handle repo) {
    py::dict edge;
    edge["_from"] = py::str("commits/") + commit;
    edge["_to"] = py::str("files/") + vertex_key;
    edge["file_path"] = file_path;
    if (qm::truthy(repo)) edge["repo"] = repo;
    edge["_key"] = scoped_key(repo, commit + py::str("_") + text_of(file_path));
    return edge;
}

py::dict modified_in_edge(const py::str& commit, py::handle entity_key, py::handle repo) {
    py::dict edge;
    edge["_key"] = scoped_key(repo, py::reinterpret_borrow<py::str>(entity_key) + py::str("_") + commit);
    edge["_from"] = py::str("code_entities/") + entity_key;
    edge["_to"] = py::str("commits/") + commit;
    edge["type"] = "modified_in";
    if (qm::truthy(repo)) edge["repo"] = repo;
    return edge;
}

bool storable(py::handle key) { return qm::key_path_segment(key).has_value(); }

// One commit's file vertices and edges, gathered for a single write. Documents are held by key,
// so a key met twice is written once, as the one-by-one writes would leave it: a vertex as first
// inserted (an existing vertex is never rewritten), an edge as last written.
class CommitEdgeBatch {
public:
    CommitEdgeBatch(py::handle commit_sha, py::handle repo)
        : repo_(py::reinterpret_borrow<py::object>(repo)), commit_(ArangoClient::commit_key(commit_sha, repo)),
          writable_(storable(commit_)) {}

    void touch(py::handle file_path) {
        py::str vertex_key = ArangoClient::file_key(file_path, repo_);
        if (!vertices_.contains(vertex_key)) vertices_[vertex_key] = file_vertex(file_path, repo_);
        add(touches_, touches_edge(commit_, vertex_key, file_path, repo_));
        writable_ = writable_ && storable(vertex_key);
    }

    void modify(py::handle entity_key) { add(modified_in_, modified_in_edge(commit_, text_of(entity_key), repo_)); }

    // False when a key could never be stored: the one-by-one writes then say which.
    bool writable() const { return writable_; }
    bool empty() const { return touches_.empty() && modified_in_.empty(); }

    py::dict bind_vars() const {
        py::dict vars;
        vars["vertices"] = values(vertices_);
        vars["touches"] = values(touches_);
        vars["modified_in"] = values(modified_in_);
        return vars;
    }

private:
    void add(py::dict& by_key, py::dict edge) {
        py::object key = edge["_key"];
        writable_ = writable_ && storable(key);
        by_key[key] = std::move(edge);
    }

    static py::list values(const py::dict& by_key) {
        return py::reinterpret_steal<py::list>(PyDict_Values(by_key.ptr()));
    }

    py::object repo_;
    py::str commit_;
    bool writable_;
    py::dict vertices_;
    py::dict touches_;
    py::dict modified_in_;
};

}  // namespace

bool ArangoClient::write_commit_edges(py::handle commit_sha, py::handle touched_files, py::handle modified_files,
                                      py::handle repo) const {
    try {
        CommitEdgeBatch batch(commit_sha, repo);
        for (py::handle file_path : touched_files) batch.touch(file_path);
        py::list files = py::reinterpret_borrow<py::list>(modified_files);
        if (!files.empty()) {
            py::dict bind_vars;
            bind_vars["files"] = files;
            bind_vars["repo"] = repo;
            for (py::handle entity : aql_list(py::str(queries::entity_keys_of_files), bind_vars)) batch.modify(entity);
        }
        if (!batch.writable()) return false;
        if (!batch.empty()) execute(queries::upsert_commit_edges, batch.bind_vars());
        return true;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return false;
    }
}

void ArangoClient::add_commit_file_edge(py::object commit_sha, py::object file_path, py::object repo) {
    db();  // unconnected: the error reaches the caller, as every write below would raise it
    if (write_commit_edges(commit_sha, py::make_tuple(file_path), py::list(), repo)) return;

    if (!has_collection(COMMIT_TOUCHES)) return;
    py::object touches = collection(COMMIT_TOUCHES);
    py::object files = collection(FILES);

    py::str vertex_key = file_key(file_path, repo);
    if (!document_exists(files, vertex_key)) {
        try {
            files.attr("insert")(file_vertex(file_path, repo));
        } catch (...) {
            log_failure("Failed to insert file node %s: %s", vertex_key, std::current_exception());
        }
    }

    py::dict edge = touches_edge(commit_key(commit_sha, repo), vertex_key, file_path, repo);
    try {
        document_upsert(touches, edge);
    } catch (...) {
        log_failure("Failed to upsert commit_touches edge %s: %s", edge["_key"], std::current_exception());
    }
}

void ArangoClient::add_modified_in_edges(py::object file_path, py::object commit_sha, py::object repo) {
    db();
    py::list files;
    files.append(file_path);
    if (write_commit_edges(commit_sha, py::tuple(), files, repo)) return;

    if (!has_collection(MODIFIED_IN)) return;
    py::object modified_in = collection(MODIFIED_IN);
    try {
        py::dict bind_vars;
        bind_vars["file"] = file_path;
        bind_vars["repo"] = repo;
        py::list entity_keys;
        for (py::handle row : aql_list(py::str(queries::file_entity_keys), bind_vars)) entity_keys.append(text_of(row));
        py::str commit = commit_key(commit_sha, repo);

        for (py::handle entity : entity_keys) {
            py::dict edge = modified_in_edge(commit, entity, repo);
            try {
                document_upsert(modified_in, edge);
            } catch (...) {
                log_failure("Failed to upsert modified_in edge %s: %s", edge["_key"], std::current_exception());
            }
        }
    } catch (...) {
        log_failure("Failed to build modified_in edges for %s: %s", file_path, std::current_exception());
    }
}

bool ArangoClient::add_commit_edges(py::object commit_sha, py::object file_paths, py::object repo) {
    db();
    py::list files;
    try {
        files = py::list(file_paths);  // read once: both kinds of edges walk the same paths
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return false;
    }
    return write_commit_edges(commit_sha, files, files, repo);
}

}  // namespace qm::arango
