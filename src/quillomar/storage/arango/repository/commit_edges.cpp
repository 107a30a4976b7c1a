// Edges that tie a stored commit into the code graph: commit to changed file (commit_touches) and
// entity to commit (modified_in). Best-effort writers: a failed write is a debug record, and the
// deterministic keys make a repeated call rewrite the same documents.
//
// A commit links hundreds of entities, so the edges are written in bulk: one query finds the
// files' entities and one query writes every vertex and edge; ingestion writes many commits'
// documents with all their vertices and edges in the same two queries. Should the bulk write
// fail, nothing of it is stored (a query is one transaction), and the documents are written again
// one by one, which reports each failure on its own and leaves a missing collection a silent no-op.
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

// The file vertices and edges of one or more commits, gathered for a single write. Documents are
// held by key, so a key met twice is written once, as the one-by-one writes would leave it: a
// vertex as first inserted (an existing vertex is never rewritten), an edge as last written.
class CommitEdgeBatch {
public:
    explicit CommitEdgeBatch(py::handle repo) : repo_(py::reinterpret_borrow<py::object>(repo)) {}

    // The key of a commit whose edges follow.
    py::str commit(py::handle commit_sha) {
        py::str key = ArangoClient::commit_key(commit_sha, repo_);
        writable_ = writable_ && storable(key);
        return key;
    }

    void touch(const py::str& commit, py::handle file_path) {
        py::str vertex_key = ArangoClient::file_key(file_path, repo_);
        if (!vertices_.contains(vertex_key)) vertices_[vertex_key] = file_vertex(file_path, repo_);
        add(touches_, touches_edge(commit, vertex_key, file_path, repo_));
        writable_ = writable_ && storable(vertex_key);
    }

    void modify(const py::str& commit, py::handle entity_key) {
        add(modified_in_, modified_in_edge(commit, text_of(entity_key), repo_));
    }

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
        return qm::dict_values(by_key);
    }

    py::object repo_;
    bool writable_ = true;
    py::dict vertices_;
    py::dict touches_;
    py::dict modified_in_;
};

// The keys of the entities of each of `files`, by file, from one query.
py::dict entity_keys_by_file(const ArangoClient& client, const py::list& files, py::handle repo) {
    py::dict by_file;
    if (files.empty()) return by_file;
    py::dict bind_vars;
    bind_vars["files"] = files;
    bind_vars["repo"] = repo;
    for (py::handle row : client.aql_list(py::str(queries::entity_keys_by_file), bind_vars)) {
        py::object file = row[py::int_(0)];
        if (!by_file.contains(file)) by_file[file] = py::list();
        py::reinterpret_borrow<py::list>(by_file[file]).append(row[py::int_(1)]);
    }
    return by_file;
}

// The edges from every entity of the files in `modified` to the commit.
void link_entities(CommitEdgeBatch& batch, const py::str& commit, py::handle modified, const py::dict& entities) {
    for (py::handle file_path : modified) {
        if (!entities.contains(file_path)) continue;
        for (py::handle entity : py::reinterpret_borrow<py::list>(entities[file_path])) batch.modify(commit, entity);
    }
}

void append_new(py::list& files, py::set& seen, py::handle paths) {
    for (py::handle path : paths) {
        if (seen.contains(path)) continue;
        seen.add(path);
        files.append(path);
    }
}

}  // namespace

bool ArangoClient::write_commit_edges(py::handle commit_sha, py::handle touched_files, py::handle modified_files,
                                      py::handle repo) const {
    try {
        CommitEdgeBatch batch(repo);
        py::str commit = batch.commit(commit_sha);
        for (py::handle file_path : touched_files) batch.touch(commit, file_path);
        py::list files = py::reinterpret_borrow<py::list>(modified_files);
        link_entities(batch, commit, files, entity_keys_by_file(*this, files, repo));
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

bool ArangoClient::ingest_commits(py::handle commits, py::handle repo) const {
    try {
        CommitEdgeBatch batch(repo);
        py::list documents;
        py::list linked;  // (commit key, changed files) of each commit that has edges
        py::list files;
        py::set seen;
        for (py::handle commit : commits) {
            if (!storable(set_commit_key(commit))) return false;
            documents.append(commit);
            py::object sha = commit.attr("get")("commit_sha", "");
            py::object changed = commit.attr("get")("changed_files", py::list());
            if (!qm::truthy(sha) || !qm::truthy(changed)) continue;
            py::list paths(changed);
            py::str key = batch.commit(sha);
            for (py::handle file_path : paths) batch.touch(key, file_path);
            linked.append(py::make_tuple(key, paths));
            append_new(files, seen, paths);
        }
        if (!batch.writable()) return false;
        py::dict entities = entity_keys_by_file(*this, files, repo);
        for (py::handle entry : linked) link_entities(batch, entry[py::int_(0)], entry[py::int_(1)], entities);
        if (!batch.writable()) return false;
        py::dict bind_vars = batch.bind_vars();
        bind_vars["commits"] = documents;
        execute(queries::upsert_commits_with_edges, bind_vars);
        return true;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return false;
    }
}

}  // namespace qm::arango
