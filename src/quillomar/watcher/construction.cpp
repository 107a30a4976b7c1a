// Construction and the commit settings the watcher puts on its pipeline when a watch begins.
#include "file_watcher.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/collectable.hpp"
#include "common/py.hpp"

#include <exception>
#include <utility>

namespace qm::watcher {

FileWatcher::FileWatcher(py::object repo_path, py::object repo_name, py::object debounce_ms, py::object ingest_commits)
    : repo_path_(module_attr("pathlib", "Path")(repo_path)),
      repo_name_(std::move(repo_name)),
      debounce_ms_(std::move(debounce_ms)),
      pipeline_(state.bound("IndexingPipeline")(repo_name_)),
      task_(py::none()),
      ingest_commits_(std::move(ingest_commits)) {}

namespace {

// The repository's stored configuration, or an empty map when there is none or it cannot be read:
// a watch must start whatever state the graph store is in.
py::dict stored_repo_config(py::handle repo_name) {
    try {
        py::object config = state.bound("get_arango")().attr("get_repo_config")(repo_name);
        if (!config.is_none() && qm::truthy(config)) return qm::copy_of_map(config);
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
    }
    return py::dict();
}

}  // namespace

void FileWatcher::load_commit_settings() {
    py::dict config = stored_repo_config(repo_name_);
    py::object ingest = ingest_commits_.is_none() ? config.attr("get")("ingest_commits", true) : ingest_commits_;
    py::object limit = config.attr("get")("commit_limit");
    pipeline_.attr("_ingest_commits") = ingest;
    pipeline_.attr("_summarize_commits") = false;
    pipeline_.attr("_embed_commits") = py::bool_(qm::truthy(config.attr("get")("embed_commits", false)));
    pipeline_.attr("_commit_limit") = qm::truthy(limit) ? limit : py::object(py::int_(500));
}

int FileWatcher::traverse(visitproc visit, void* arg) const {
    return qm::visit_each(visit, arg, {repo_path_, repo_name_, debounce_ms_, pipeline_, task_, ingest_commits_});
}

void FileWatcher::clear() {
    task_ = py::none();
    pipeline_ = py::none();
}

}  // namespace qm::watcher
