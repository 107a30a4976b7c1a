// Running a watcher over time: as a background task (start, stop and the task's done callback) or
// in the caller's own task (watch_repository).
#include "file_watcher.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>

namespace qm::watcher {

using namespace pybind11::literals;

Coro FileWatcher::start() {
    if (!task_.is_none()) {
        if (!qm::truthy(task_.attr("done")())) {
            state.logger().warning("Watcher already running");
            co_return py::none();
        }
        task_ = py::none();
    }
    py::object watcher = self();
    watcher.attr("_check_fingerprint_drift")();
    task_ = qm::module_attr("asyncio", "create_task")(watcher.attr("watch")());
    task_.attr("add_done_callback")(watcher.attr("_on_watch_done"));
    state.logger().info("File watcher launching in background");
    co_return py::none();
}

Coro FileWatcher::stop() {
    running_ = false;
    std::exception_ptr passed_on;
    if (!task_.is_none()) {
        py::object task = task_;
        if (!qm::truthy(task.attr("done")())) task.attr("cancel")();
        py::object caller = qm::module_attr("asyncio", "current_task")();
        const long long cancels_before = qm::pending_cancellations(caller);
        std::exception_ptr ended_with;
        try {
            co_await task;
        } catch (...) {
            ended_with = std::current_exception();
        }
        task_ = py::none();
        // The watch's own end, cancelled or failed, is what stop asked for or already reported;
        // a cancellation aimed at the caller of stop is the caller's and goes on.
        if (ended_with && qm::is_cancel_or_exit(ended_with)) {
            const bool watch_cancelled = qm::error_matches(ended_with, qm::module_attr("asyncio", "CancelledError"));
            if (!watch_cancelled || qm::pending_cancellations(caller) > cancels_before) passed_on = ended_with;
        }
    }
    state.logger().info("File watcher stopped");
    if (passed_on) std::rethrow_exception(passed_on);
    co_return py::none();
}

void FileWatcher::on_watch_done(py::object task) {
    if (task_.is(task)) task_ = py::none();
    if (qm::truthy(task.attr("cancelled")())) return;
    py::object error = task.attr("exception")();
    if (!error.is_none()) state.logger().log(Logger::ERROR, error, "Watcher task finished with error");
}

Coro watch_repository(py::object repo_path, py::object repo_name, py::object ingest_commits) {
    py::object watcher = state.bound("FileWatcher")(repo_path, repo_name, "ingest_commits"_a = ingest_commits);
    co_await watcher.attr("watch")();
    co_return py::none();
}

}  // namespace qm::watcher
