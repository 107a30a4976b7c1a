#include "file_watcher.hpp"
#include "state.hpp"

#include "common/collectable.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::watcher::FileWatcher;

PYBIND11_MODULE(watcher, m) {
    m.doc() = "Repository watcher: filtered, locked hand-off of working-tree changes to the indexing pipeline.";
    qm::watcher::state.init(m, qm::with_settings);
    // The native core, the capability gate and the scan-configuration builder are imported when
    // first needed.
    qm::watcher::state.bind_imports({
        {"watchfiles", "awatch"},
        {"watchfiles", "Change"},
        {"quillomar.indexer.pipeline", "IndexingPipeline"},
        {"quillomar.storage.arango", "get_arango"},
        {"quillomar.storage.redis", "IndexLock"},
        {"quillomar.storage.redis", "IndexingLockError"},
        {"quillomar.storage.redis", "LockLostError"},
        {"quillomar.storage.redis", "get_redis"},
    });

    py::class_<FileWatcher>(m, "FileWatcher", py::custom_type_setup(qm::make_collectable<FileWatcher>),
                            "Watch repository for file changes and update index in real-time.")
        .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("repo_path"),
             py::arg("repo_name") = "default", py::arg("debounce_ms") = 500, py::arg("ingest_commits") = py::none())
        .def_property_readonly("_repo_path", &FileWatcher::repo_path)
        .def_property_readonly("_repo_name", &FileWatcher::repo_name)
        .def_property_readonly("_debounce_ms", &FileWatcher::debounce_ms)
        .def_property_readonly("_pipeline", &FileWatcher::pipeline)
        .def_property_readonly("_ingest_commits", &FileWatcher::ingest_commits)
        .def_property("_running", &FileWatcher::running, &FileWatcher::set_running)
        .def_property("_task", &FileWatcher::task, &FileWatcher::set_task)
        .def("_load_commit_settings", &FileWatcher::load_commit_settings,
             "Put the repository's stored commit settings on the pipeline.")
        .def("_should_watch", &FileWatcher::should_watch, py::arg("path"), "Check if a path should be watched.")
        .def("_filter_changes", &FileWatcher::filter_changes, py::arg("changes"),
             "Filter changes to only include relevant code files.")
        .def("_handle_change", &FileWatcher::handle_change, py::arg("change_type"), py::arg("file_path"),
             py::arg("lock") = py::none(), "Handle a single file change.")
        .def("_post_batch_maintenance", &FileWatcher::post_batch_maintenance, py::arg("lock") = py::none(),
             "Run maintenance tasks after processing a batch of file changes.")
        .def("watch", &FileWatcher::watch, py::arg("callback") = py::none(),
             "Watch the repository and hand each relevant change to the pipeline until stopped.")
        .def("_check_fingerprint_drift", &FileWatcher::check_fingerprint_drift,
             "Warn when the repository's ignore rules changed since its last index run.")
        .def("_on_watch_done", &FileWatcher::on_watch_done, py::arg("task"))
        .def("start", &FileWatcher::start, "Start watching in a background task.")
        .def("stop", &FileWatcher::stop, "Stop the background watch and wait for it to end.")
        .def_property_readonly("is_running", &FileWatcher::running);

    m.def("watch_repository", &qm::watcher::watch_repository, py::arg("repo_path"), py::arg("repo_name") = "default",
          py::arg("ingest_commits") = py::none(), "Watch a repository in the caller's task until the watch ends.");
}
