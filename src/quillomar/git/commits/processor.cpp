// The processor itself: the repository it serves, the services it holds, and the shape of the
// records its stages return.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/collectable.hpp"
#include "common/py.hpp"

namespace qm::commits {

CommitProcessor::CommitProcessor(py::object repo_path, py::object repo_name) {
    repo_path_ = qm::module_attr("pathlib", "Path")(repo_path);
    // The path is taken as given: "." names no component, so it gives the empty name.
    repo_name_ = qm::truthy(repo_name) ? qm::text_of(repo_name) : qm::text_of(repo_path_.attr("name"));
    llm_ = state.bound("get_llm_service")();
    embedder_ = state.bound("get_embedding_service")();
}

py::str CommitProcessor::repo_path_text() const { return qm::text_of(repo_path_); }

int CommitProcessor::traverse(visitproc visit, void* arg) const {
    return qm::visit_each(visit, arg, {llm_, embedder_});
}

void CommitProcessor::clear() {
    llm_ = py::none();
    embedder_ = py::none();
}

py::dict compact_commit_stats(py::object stats) {
    py::dict copy;  // py::dict(stats) would share a given dict, not copy it
    copy.attr("update")(stats);
    py::object shas = copy.attr("get")("commit_shas");
    if (qm::is_list(shas)) {
        copy["commit_shas_count"] = py::len(shas);
        copy.attr("pop")("commit_shas");
    }
    return copy;
}

std::string display(py::handle map) { return py::repr(map).cast<std::string>(); }

}  // namespace qm::commits
