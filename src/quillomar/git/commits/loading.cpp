// Commit loading: one scan request to the native core behind the capability gate, with one
// cursor-less retry when the core cannot use the cursor. A repository that cannot be read is a
// logged error and no commits, never an exception.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <optional>

namespace qm::commits {

namespace {

enum class ScanFailure { none, unusable_request, unreadable_repository };

ScanFailure classify(const py::error_already_set& error) {
    if (error.matches(PyExc_ValueError)) return ScanFailure::unusable_request;
    if (error.matches(PyExc_RuntimeError) || error.matches(PyExc_OSError)) return ScanFailure::unreadable_repository;
    return ScanFailure::none;
}

py::object scan(py::handle core, py::handle request) {
    py::object reply = core.attr("scan_commits")(qm::json_dumps(request));
    return qm::json_loads(reply);
}

py::list commits_of(py::handle reply) {
    py::object commits = reply.attr("get")("commits", py::list());
    return qm::is_list(commits) ? py::reinterpret_borrow<py::list>(commits) : py::list(commits);
}

}  // namespace

py::list CommitProcessor::load_commits(py::object limit, py::object since, py::object since_sha) {
    const Logger& log = state.logger();
    qm::import_cached("quillomar.velmorra").attr("require_capability")("commit_history", "commit processing");
    py::module_ core = py::module_::import("quillomar_core_py");

    bool has_cursor = qm::truthy(since_sha);
    py::dict request;
    request["repo_path"] = repo_path_text();
    request["limit"] = limit;
    if (has_cursor) request["since_sha"] = since_sha;
    if (!since.is_none()) request["since_unix_ts"] = qm::as_int(since.attr("timestamp")());

    std::optional<py::object> reply;
    try {
        reply = scan(core, request);
    } catch (py::error_already_set& error) {
        ScanFailure failure = classify(error);
        if (failure == ScanFailure::none) throw;
        if (failure == ScanFailure::unreadable_repository || !has_cursor) {
            log.error(("Git error: " + qm::to_str(error.value())).c_str());
            return py::list();
        }
        log.warning("Malformed since_sha '%s', retrying without cursor: %s", since_sha, error.value());
    }
    if (!reply) {
        qm::discard(request, "since_sha");
        try {
            reply = scan(core, request);
        } catch (py::error_already_set& error) {
            if (classify(error) == ScanFailure::none) throw;
            log.error(("Git error on retry: " + qm::to_str(error.value())).c_str());
            return py::list();
        }
    }

    py::list commits = commits_of(*reply);
    if (has_cursor) {
        py::object short_sha = qm::text_of(since_sha)[py::slice(0, 8, 1)];
        log.info(("Incremental: " + std::to_string(py::len(commits)) + " new commits since " + qm::to_str(short_sha)).c_str());
    }
    log.info(("Found " + std::to_string(py::len(commits)) + " commits to process").c_str());
    return commits;
}

}  // namespace qm::commits
