// FileWatcher: watches one repository's working tree and hands each relevant change, in order and
// under the repository's indexing lock, to the host's indexing pipeline.
//
// The methods reach one another through the Python object, so a host subclass that replaces one
// of them changes what the others do.
#pragma once

#include "pending_changes.hpp"

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

namespace qm::watcher {
namespace py = pybind11;

class FileWatcher {
public:
    FileWatcher(py::object repo_path, py::object repo_name, py::object debounce_ms, py::object ingest_commits);

    // Fields.
    py::object repo_path() const { return repo_path_; }
    py::object repo_name() const { return repo_name_; }
    py::object debounce_ms() const { return debounce_ms_; }
    py::object pipeline() const { return pipeline_; }
    py::object ingest_commits() const { return ingest_commits_; }
    bool running() const { return running_; }
    void set_running(bool running) { running_ = running; }
    py::object task() const { return task_; }
    void set_task(py::object task) { task_ = std::move(task); }

    // Commit settings (construction.cpp).
    void load_commit_settings();

    // Filtering and ignore-file reconciliation (change_filter.cpp).
    bool should_watch(py::object path);
    py::list filter_changes(py::object changes);

    // Hand-off and maintenance (hand_off.cpp).
    Coro handle_change(py::object change_type, py::object file_path, py::object lock);
    Coro post_batch_maintenance(py::object lock);

    // The watch loop (watch_loop.cpp).
    Coro watch(py::object callback);

    // Drift check (drift.cpp) and lifecycle (lifecycle.cpp).
    void check_fingerprint_drift();
    void on_watch_done(py::object task);
    Coro start();
    Coro stop();

    // The task started by start() refers back to this object.
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    py::object self() { return py::cast(this); }

    // The parts of one run of the watch loop.
    void install_language_mappings();
    Coro consume_batches(py::object callback);
    py::object open_stream();
    bool root_deleted(py::handle changes);
    py::list recovered_changes(std::chrono::system_clock::time_point since);
    py::object filtered_batch(py::handle changes);
    Coro hand_off_batch(py::list filtered, py::object callback);
    struct BatchWork;
    // One attempt at the queued changes under a new indexing lock; it records how it ended.
    Coro attempt_locked(std::shared_ptr<BatchWork> work);
    Coro hand_off_queued(std::shared_ptr<BatchWork> work, py::object lock);
    Coro report(py::object callback, py::object result, py::object file_path);
    void reconcile_ignore_files(py::list& filtered);
    py::object path_in_tree(py::handle path_text);
    void queue_directory_contents(py::handle dir, py::list& filtered);
    void queue_files_of_gone_directories(const std::vector<std::filesystem::path>& gone, py::list& filtered);

    py::object repo_path_;
    py::object repo_name_;
    py::object debounce_ms_;
    py::object pipeline_;
    bool running_ = false;
    py::object task_;
    py::object ingest_commits_;
};

// watch_repository(): one watcher, watched in the caller's task until the watch ends.
Coro watch_repository(py::object repo_path, py::object repo_name, py::object ingest_commits);

}  // namespace qm::watcher
