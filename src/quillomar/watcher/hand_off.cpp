// One change handed to the pipeline, and the maintenance that follows a batch.
#include "file_watcher.hpp"
#include "path_objects.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>

namespace qm::watcher {

using namespace pybind11::literals;

namespace {

py::dict short_result(py::handle file, const char* status) {
    py::dict result;
    result["file"] = file;
    result["status"] = status;
    return result;
}

bool is_lock_lost(std::exception_ptr error) { return qm::error_matches(error, state.bound("LockLostError")); }

// The root the pipeline works against: absolute, so that paths reported by the file system
// watcher and a root given relative to the working directory still meet.
py::object absolute_root(py::handle repo_path) {
    if (qm::truthy(repo_path.attr("is_absolute")())) return py::reinterpret_borrow<py::object>(repo_path);
    return repo_path.attr("absolute")();
}

}  // namespace

Coro FileWatcher::handle_change(py::object change_type, py::object file_path, py::object lock) {
    auto relative = relative_in_tree(file_path, repo_path_);
    if (!relative) co_return short_result(qm::text_of(file_path), "skipped");
    py::object rel_path = python_path(*relative);
    py::str rel_text = qm::text_of(rel_path);
    py::object kind = change_type.attr("name");
    state.logger().info("Change detected: %s - %s", kind, rel_text);

    if (!lock.is_none()) co_await lock.attr("assert_held")();

    py::object change = state.bound("Change");
    const bool removal = change_type.equal(change.attr("deleted"));
    if (!removal && !change_type.equal(change.attr("added")) && !change_type.equal(change.attr("modified"))) {
        co_return short_result(rel_text, "skipped");
    }

    py::object result;
    std::exception_ptr failure;
    try {
        if (removal) {
            result = co_await pipeline_.attr("remove_file")(rel_text, "lock"_a = lock);
            state.logger().info("Removed from index: %s", rel_text);
        } else {
            py::object root = absolute_root(repo_path_);
            result = co_await pipeline_.attr("index_file")(root.attr("__truediv__")(rel_path), "repo_root"_a = root,
                                                          "lock"_a = lock);
            py::object status = result.attr("get")("status", "indexed");
            py::object chunks = result.attr("get")("chunks", 0);
            state.logger().info("%s: %s (%s chunks)", status, rel_text, chunks);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return result;
    qm::rethrow_if_cancel_or_exit(failure);
    if (is_lock_lost(failure)) std::rethrow_exception(failure);
    std::string text = qm::error_text(failure);
    state.logger().error("Error handling %s for %s: %s", kind, rel_text, text);
    py::dict error = short_result(rel_text, "error");
    error["error"] = text;
    co_return error;
}

Coro FileWatcher::post_batch_maintenance(py::object lock) {
    std::exception_ptr failure;
    try {
        if (!lock.is_none()) co_await lock.attr("assert_held")();
        co_await pipeline_.attr("_invalidate_cache")();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qm::rethrow_if_cancel_or_exit(failure);
        if (is_lock_lost(failure)) std::rethrow_exception(failure);
        state.logger().debug("Cache invalidation error (non-fatal): %s", qm::error_text(failure));
        failure = nullptr;
    }
    try {
        if (!lock.is_none()) co_await lock.attr("assert_held")();
        co_await pipeline_.attr("_process_commits")(repo_path_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qm::rethrow_if_cancel_or_exit(failure);
        if (is_lock_lost(failure)) std::rethrow_exception(failure);
        state.logger().warning("Commit processing error (non-fatal): %s", qm::error_text(failure));
    }
    co_return py::none();
}

// The caller's callback sees every handed-off change; a coroutine callback is awaited. Its
// failure is the caller's, not the batch's: the watch goes on.
Coro FileWatcher::report(py::object callback, py::object result, py::object file_path) {
    if (callback.is_none() || !qm::truthy(callback)) co_return py::none();
    std::exception_ptr failure;
    try {
        py::object value = callback(result);
        if (qm::truthy(qm::module_attr("inspect", "isawaitable")(value))) co_await value;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().log(Logger::ERROR, qm::python_exception(failure), "Watcher callback failed for %s: %s",
                           qm::text_of(file_path), qm::error_text(failure));
    }
    co_return py::none();
}

}  // namespace qm::watcher
