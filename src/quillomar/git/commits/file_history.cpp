// One file's history read straight from the repository: no commit store, no capability gate.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/py.hpp"

namespace qm::commits {

namespace {

py::dict history_entry(py::handle commit) {
    py::dict entry;
    entry["sha"] = commit["sha"];
    entry["message"] = commit["message"].attr("strip")();
    entry["author"] = commit["author_name"];
    entry["timestamp"] = utc_timestamp(commit["committed_date"]);
    return entry;
}

}  // namespace

py::list CommitProcessor::get_file_history(py::object file_path, py::object limit) {
    py::object reply;
    try {
        py::module_ core = py::module_::import("quillomar_core_py");
        py::dict request;
        request["repo_path"] = repo_path_text();
        request["file_path"] = file_path;
        request["limit"] = limit;
        reply = qm::json_loads(core.attr("file_history")(qm::json_dumps(request)));
    } catch (py::error_already_set& error) {
        // An absent native core is ImportError, which is not a repository error: it propagates.
        if (!error.matches(PyExc_RuntimeError) && !error.matches(PyExc_OSError)) throw;
        state.logger().error(("Git error getting history for " + qm::to_str(file_path) + ": " + qm::to_str(error.value())).c_str());
        return py::list();
    }
    py::list history;
    for (py::handle commit : reply) history.append(history_entry(commit));
    return history;
}

}  // namespace qm::commits
