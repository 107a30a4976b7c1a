// Per-repository configuration documents of collection repos, shared with the fencing fields of
// the fenced entity write.
#include "client.hpp"
#include "queries.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <utility>

namespace qm::arango {

py::dict ArangoClient::upsert_repo_config(py::object repo, py::object path, py::object ingest_commits,
                                          py::object summarize_commits, py::object embed_commits,
                                          py::object commit_limit, py::object last_commit_sha,
                                          py::object last_embedded_commit_sha,
                                          py::object last_summarized_commit_sha, py::object indexed_at,
                                          py::object version_stamp, py::object generations) {
    py::object repos = collection(REPOS);
    py::str key = sanitize_key(repo);
    py::object stored = document_exists(repos, key) ? coerce_doc(document_get(repos, key)) : py::none();

    // The stored map keeps its `_rev`: a change that lands between this read and the write below
    // (a fenced write advancing the token) makes the server refuse the update instead of having
    // its fields written back with their old values.
    py::dict config;
    if (stored.is_none()) {
        config["_key"] = key;
        config["name"] = repo;
    } else {
        config = py::reinterpret_borrow<py::dict>(stored);
    }
    const std::pair<const char*, py::object*> given[] = {
        {"path", &path},
        {"ingest_commits", &ingest_commits},
        {"summarize_commits", &summarize_commits},
        {"embed_commits", &embed_commits},
        {"commit_limit", &commit_limit},
        {"last_commit_sha", &last_commit_sha},
        {"last_embedded_commit_sha", &last_embedded_commit_sha},
        {"last_summarized_commit_sha", &last_summarized_commit_sha},
        {"indexed_at", &indexed_at},
        {"version_stamp", &version_stamp},
        {"generations", &generations},
    };
    for (const auto& [field, value] : given) {
        if (!value->is_none()) config[field] = *value;
    }

    document_upsert(repos, config);
    return config;
}

py::object ArangoClient::get_repo_config(py::object repo) {
    py::object repos = collection(REPOS);
    py::str key = sanitize_key(repo);
    if (!document_exists(repos, key)) return py::none();
    return coerce_doc(document_get(repos, key));
}

bool ArangoClient::delete_repo_config(py::object repo) {
    py::object repos = collection(REPOS);
    py::str key = sanitize_key(repo);
    if (!document_exists(repos, key)) return false;
    document_delete(repos, key);
    return true;
}

py::list ArangoClient::list_repos() {
    try {
        return aql_dicts(py::str(queries::all_repos));
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::list();
    }
}

}  // namespace qm::arango
