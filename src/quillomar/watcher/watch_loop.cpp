// The watch loop: debounced change batches from watchfiles, filtered, then handed off one batch
// at a time under the repository's indexing lock.
//
// A batch's changes must reach the index, and only under the lock and its fencing token. So a
// batch that cannot take the lock (busy, or Redis unreachable) keeps its changes and tries again
// after a short delay, and a batch whose lock is lost keeps the changes it had not handed off.
// While a batch waits, watchfiles keeps collecting the changes that arrive meanwhile.
//
// watchfiles ends its stream, and drops the batch it was collecting, at a file name that is not
// UTF-8: the watch opens a new stream and finds on disk what changed since the last batch. A
// deleted root ends the watch with an error, since the file system watch cannot follow a root
// that is made again.
#include "file_watcher.hpp"
#include "path_objects.hpp"
#include "paths.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qm::watcher {

using namespace pybind11::literals;

namespace {

using Clock = std::chrono::system_clock;

constexpr int kLockWaitSeconds = 30;
constexpr int kWatchStepMs = 100;
constexpr double kFirstRetryDelaySeconds = 0.5;
constexpr double kLongestRetryDelaySeconds = 5.0;

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

ChangeKind kind_of(py::handle change_type) { return static_cast<ChangeKind>(qm::to_int(change_type)); }

// File times come from the kernel's coarse clock, a little behind the time read here.
constexpr auto kChangeTimeSlack = std::chrono::seconds(2);

// The error of a name watchfiles could not decode: its text, or nullopt for any other failure. It
// arrives alone or inside the exception groups of watchfiles' task group.
std::optional<std::string> undecodable_name_text(py::handle error) {
    if (py::isinstance(error, qm::module_attr("builtins", "BaseExceptionGroup"))) {
        std::optional<std::string> text;
        for (py::handle inner : error.attr("exceptions")) {
            text = undecodable_name_text(inner);
            if (!text) return std::nullopt;
        }
        return text;
    }
    if (!py::isinstance(error, qm::module_attr("watchfiles._rust_notify", "WatchfilesRustInternalError"))) {
        return std::nullopt;
    }
    std::string text = qm::to_str(error);
    if (!text.starts_with("Unable to decode path")) return std::nullopt;
    return text;
}

std::optional<std::string> undecodable_name_error(std::exception_ptr failure) {
    if (!qm::error_matches(failure, PyExc_BaseException)) return std::nullopt;
    return undecodable_name_text(qm::python_exception(failure));
}

}  // namespace

struct FileWatcher::BatchWork {
    enum class Outcome { done, busy, unreachable, lost, failed };

    PendingChanges queue;
    py::object callback;
    Outcome outcome = Outcome::done;
    std::exception_ptr failure;
};

Coro FileWatcher::watch(py::object callback) {
    if (!qm::truthy(repo_path_.attr("exists")())) {
        qm::raise_value_error("Repository path does not exist: " + qm::to_str(repo_path_));
    }
    state.logger().info("Starting file watcher for %s", qm::text_of(repo_path_));
    running_ = true;
    std::exception_ptr failure;
    try {
        co_await consume_batches(callback);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (qm::error_matches(failure, qm::module_attr("asyncio", "CancelledError"))) {
            state.logger().info("File watcher cancelled");
        } else if (!qm::is_cancel_or_exit(failure)) {
            state.logger().log(Logger::ERROR, qm::python_exception(failure), "File watcher error: %s",
                               qm::error_text(failure));
        }
    }
    running_ = false;
    state.logger().info("File watcher stopped");
    // Cancellation included: whoever cancelled the watch must see that it ended cancelled.
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

void FileWatcher::install_language_mappings() {
    if (!qm::truthy(state.setting("extra_language_mappings"))) return;
    py::module_::import("quillomar.velmorra").attr("require_capability")("custom_language_mappings",
                                                                         "extra_language_mappings config");
    py::module_::import("quillomar_core_py").attr("set_custom_lang_mappings")(
        qm::json_dumps(state.setting("extra_language_mappings")));
}

Coro FileWatcher::consume_batches(py::object callback) {
    install_language_mappings();
    self().attr("_load_commit_settings")();
    auto collecting_since = Clock::now();
    py::object batches = open_stream();
    // The first request of a stream opened again, already running, so that its watch is in place
    // while the changes it missed are gathered.
    py::object pending = py::none();
    std::exception_ptr failure;
    try {
        for (;;) {
            const auto requested_at = Clock::now();
            std::optional<py::object> changes;
            std::exception_ptr stream_failure;
            try {
                if (pending.is_none()) {
                    changes = co_await qm::anext(batches);
                } else {
                    py::object next = std::exchange(pending, py::none());
                    changes = co_await next;
                }
            } catch (...) {
                stream_failure = std::current_exception();
            }
            if (stream_failure) {
                if (qm::error_matches(stream_failure, PyExc_StopAsyncIteration)) break;
                std::optional<std::string> name_error = undecodable_name_error(stream_failure);
                if (!name_error) std::rethrow_exception(stream_failure);
                state.logger().warning("Skipping a file name that is not valid UTF-8 (%s); the watch goes on",
                                       *name_error);
                // The failed stream took the batch it was collecting with it: the watch starts
                // again, and what changed since the last batch is found on disk.
                const auto missed_since = collecting_since;
                collecting_since = Clock::now();
                batches = open_stream();
                pending = qm::module_attr("asyncio", "ensure_future")(qm::module_attr("builtins", "anext")(batches));
                co_await qm::module_attr("asyncio", "sleep")(0);
                changes = recovered_changes(missed_since - kChangeTimeSlack);
            } else {
                collecting_since = requested_at;
            }
            if (!changes || !running_) break;
            if (root_deleted(*changes)) {
                qm::raise(PyExc_FileNotFoundError,
                          "Repository root " + qm::to_str(repo_path_) + " was deleted; the watch ends");
            }
            py::object filtered = filtered_batch(*changes);
            if (filtered.is_none() || py::len(filtered) == 0) continue;
            co_await hand_off_batch(filtered, callback);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing the stream stops watchfiles' worker; after a failure, that failure is what counts.
    std::exception_ptr close_failure;
    try {
        if (!pending.is_none()) {
            pending.attr("cancel")();
            co_await qm::module_attr("asyncio", "wait")(py::make_tuple(pending));
        }
        co_await qm::aclose(batches);
    } catch (...) {
        close_failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (close_failure) std::rethrow_exception(close_failure);
    co_return py::none();
}

py::object FileWatcher::open_stream() {
    py::object stream = state.bound("awatch")(repo_path_, "debounce"_a = debounce_ms_, "recursive"_a = true,
                                              "step"_a = kWatchStepMs);
    return qm::aiter(stream);
}

// A batch that reports the root itself deleted, or after which the root is gone: the file system
// watch lost its root, and a root made again later would not be watched.
bool FileWatcher::root_deleted(py::handle changes) {
    if (!qm::truthy(repo_path_.attr("exists")())) return true;
    const std::filesystem::path root = fs_path(repo_path_);
    for (py::handle item : changes) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        if (kind_of(pair[0]) == ChangeKind::deleted && is_same_path(fs_path(pair[1]), root)) return true;
    }
    return false;
}

// The changes a failed stream lost, as a batch: files of the tree changed (written, created or
// renamed into place) since `since`, and indexed files that are gone.
py::list FileWatcher::recovered_changes(Clock::time_point since) {
    py::list batch;
    py::object change = state.bound("Change");
    py::object should_watch = self().attr("_should_watch");
    TreeVisitor visitor{
        [&](const std::filesystem::path& dir) { return qm::truthy(should_watch(python_path(dir))); },
        [&](const std::filesystem::path& file) {
            if (changed_since(file, since)) batch.append(py::make_tuple(change.attr("modified"), qm::text_of(python_path(file))));
        },
        [](const std::filesystem::path& name) { warn_undecodable(name); },
    };
    walk_files(fs_path(repo_path_), visitor);
    try {
        for (py::handle rel_path : state.bound("get_arango")().attr("get_indexed_file_paths")(repo_name_)) {
            py::object path = repo_path_.attr("__truediv__")(rel_path);
            std::error_code error;
            if (!std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), error))) {
                batch.append(py::make_tuple(change.attr("deleted"), qm::text_of(path)));
            }
        }
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        qm::rethrow_if_cancel_or_exit(error);
        state.logger().warning("Could not list the indexed files of %s, so files deleted while the watch restarted "
                               "stay indexed: %s",
                               repo_name_, qm::error_text(error));
    }
    return batch;
}

// The batch's relevant changes, or None when filtering failed: that failure is logged and costs
// this batch only.
py::object FileWatcher::filtered_batch(py::handle changes) {
    try {
        return self().attr("_filter_changes")(changes);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().log(Logger::ERROR, qm::python_exception(failure), "Error filtering watcher batch: %s",
                           qm::error_text(failure));
        return py::none();
    }
}

Coro FileWatcher::hand_off_batch(py::list filtered, py::object callback) {
    auto work = std::make_shared<BatchWork>();
    work->callback = callback;
    for (py::handle pair : filtered) {
        work->queue.add(kind_of(pair[py::int_(0)]), fs_path(pair[py::int_(1)]).native());
    }
    const std::string redis_address =
        address_without_credentials(qm::to_str(state.setting_or("redis_url", py::str("(unknown)"))));
    double delay = kFirstRetryDelaySeconds;
    while (running_) {
        co_await attempt_locked(work);
        std::string error = work->failure ? qm::error_text(work->failure) : std::string();
        switch (work->outcome) {
            case BatchWork::Outcome::done:
                co_return py::none();
            case BatchWork::Outcome::failed:
                state.logger().error("Error processing batch: %s", error);
                co_return py::none();
            case BatchWork::Outcome::lost:
                state.logger().error(
                    "Lock lost while processing watcher batch for %s; abandoning batch to prevent concurrent writes: %s",
                    repo_name_, error);
                state.logger().info("Keeping %d change(s) of the batch for %s to hand off under a new lock",
                                    static_cast<long long>(work->queue.size()), repo_name_);
                break;
            case BatchWork::Outcome::busy:
                state.logger().warning(
                    ("Could not acquire lock for " + qm::to_str(repo_name_) +
                     " — another index operation may be running. Retrying on next change.")
                        .c_str());
                break;
            case BatchWork::Outcome::unreachable:
                state.logger().error(
                    "Indexing lock unavailable (Redis at %s: %s); keeping %d change(s) for %s, nothing is indexed "
                    "without the lock",
                    redis_address, error, static_cast<long long>(work->queue.size()), repo_name_);
                break;
        }
        co_await qm::module_attr("asyncio", "sleep")(delay);
        delay = std::min(delay * 2, kLongestRetryDelaySeconds);
    }
    co_return py::none();
}

Coro FileWatcher::attempt_locked(std::shared_ptr<BatchWork> work) {
    bool lock_acquired = false;
    std::exception_ptr failure;
    try {
        py::object redis = co_await state.bound("get_redis")();
        qm::AsyncContext context(state.bound("IndexLock")(redis, repo_name_, "wait"_a = true, "wait_timeout"_a = kLockWaitSeconds));
        py::object lock = co_await context.enter();
        lock_acquired = true;
        std::exception_ptr body_failure;
        try {
            co_await hand_off_queued(work, lock);
        } catch (...) {
            body_failure = std::current_exception();
        }
        co_await context.exit(body_failure);
    } catch (...) {
        failure = std::current_exception();
    }
    work->failure = failure;
    using Outcome = BatchWork::Outcome;
    if (!failure) {
        work->outcome = Outcome::done;
    } else if (qm::is_cancel_or_exit(failure)) {
        std::rethrow_exception(failure);
    } else if (qm::error_matches(failure, state.bound("LockLostError"))) {
        work->outcome = Outcome::lost;
    } else if (qm::error_matches(failure, state.bound("IndexingLockError"))) {
        work->outcome = Outcome::busy;
    } else {
        work->outcome = lock_acquired ? Outcome::failed : Outcome::unreachable;
    }
    co_return py::none();
}

// Each queued path is handed off as its file is now; it leaves the queue only once handed off,
// so a lost lock keeps it for the next attempt.
Coro FileWatcher::hand_off_queued(std::shared_ptr<BatchWork> work, py::object lock) {
    py::object watcher = self();
    py::object change = state.bound("Change");
    co_await lock.attr("assert_held")("force"_a = true);
    while (!work->queue.empty()) {
        // Under best-effort enforcement a lost lock only warns, and drops its token: a hand-off
        // without a token would write unfenced, so the rest waits for a new lock instead.
        if (lock.attr("fencing_token").is_none()) {
            qm::raise(state.bound("LockLostError"), "Lock 'index:" + qm::to_str(repo_name_) + "' holds no fencing token");
        }
        std::filesystem::path file(work->queue.front_path());
        ChangeKind action = work->queue.front_action(file_exists(file));
        py::object file_path = python_path(file);
        py::object result =
            co_await watcher.attr("_handle_change")(change(static_cast<int>(action)), file_path, "lock"_a = lock);
        work->queue.pop_front();
        co_await report(work->callback, result, file_path);
    }
    co_await lock.attr("assert_held")("force"_a = true);
    co_await watcher.attr("_post_batch_maintenance")("lock"_a = lock);
    co_return py::none();
}

}  // namespace qm::watcher
