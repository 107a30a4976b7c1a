// Commit documents and their edges: the CommitPayload built from a scanned commit, and the
// commit-to-file and entity-to-commit edges written for each file it changed.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>

namespace qm::commits {

namespace {

py::object required(py::handle commit, const char* key) { return commit[key]; }


py::str stripped_message(py::handle message) {
    if (!qm::is_text(message)) {
        throw py::type_error("commit message must be text, not '" + qm::type_name(message) + "'");
    }
    return message.attr("strip")();
}

}  // namespace

bool is_graph_store_client(py::handle arango) {
    py::handle client_class = qm::module_attr("quillomar.storage.arango", "ArangoClient");
    return qm::has_exact_type(arango, client_class);
}

py::dict CommitProcessor::build_ingest_payload(py::object commit) {
    py::dict payload;
    payload["commit_sha"] = required(commit, "sha");
    payload["repo"] = repo_name_;
    payload["message"] = stripped_message(required(commit, "message"));
    payload["author"] = required(commit, "author_name");
    payload["author_email"] = required(commit, "author_email");
    payload["timestamp"] = utc_timestamp(required(commit, "committed_date"));
    payload["changed_files"] = commit.attr("get")("changed_files", py::list());
    payload["summary"] = py::none();
    payload["embedding"] = py::none();
    return payload;
}

void CommitProcessor::create_commit_edges(py::object arango, py::object commit_data) {
    py::object commit_sha = commit_data.attr("get")("commit_sha", "");
    py::object changed_files = commit_data.attr("get")("changed_files", py::list());
    if (!qm::truthy(commit_sha) || !qm::truthy(changed_files)) return;
    if (is_graph_store_client(arango) &&
        qm::truthy(arango.attr("_add_commit_edges")(commit_sha, changed_files, py::arg("repo") = repo_name_))) {
        return;
    }

    for (py::handle file_path : changed_files) {
        // One file's failure costs that file's edges only.
        try {
            arango.attr("add_commit_file_edge")(commit_sha, file_path, py::arg("repo") = repo_name_);
            arango.attr("add_modified_in_edges")(file_path, commit_sha, py::arg("repo") = repo_name_);
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            qm::rethrow_if_cancel_or_exit(failure);
            state.logger().debug(("Could not create edge for " + qm::to_str(commit_sha) + " -> " +
                                  qm::to_str(file_path) + ": " + qm::error_text(failure))
                                     .c_str());
        }
    }
}

}  // namespace qm::commits
