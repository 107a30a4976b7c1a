// Whether the repository's ignore rules changed since its last index run. It only reports: the
// next incremental run reconciles.
#include "file_watcher.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>

namespace qm::watcher {

namespace {

py::object first_chars(py::handle text, py::ssize_t count) {
    return py::reinterpret_borrow<py::object>(text)[py::slice(0, count, 1)];
}

}  // namespace

void FileWatcher::check_fingerprint_drift() {
    try {
        py::object capabilities = py::module_::import("quillomar.velmorra").attr("_load_capabilities")();
        if (!capabilities.contains("ignore_builtin_replace")) return;
        py::object core = py::module_::import("quillomar_core_py");
        py::object scan_config = py::module_::import("quillomar.brisquel").attr("build_scan_config")(repo_path_);
        py::object current = core.attr("scan_config_fingerprint")(qm::json_dumps(scan_config));
        py::object stored_state = state.bound("get_arango")().attr("load_change_detection_state")(repo_name_);
        if (stored_state.is_none() || !qm::truthy(stored_state)) stored_state = py::dict();
        py::object stored = stored_state.attr("get")("scan_config_fingerprint", "");
        if (qm::truthy(stored) && !stored.equal(current)) {
            state.logger().warning(
                "Scan config fingerprint changed since last index (stored=%s, current=%s). Reconciliation will "
                "occur on next incremental index.",
                first_chars(stored, 16), first_chars(current, 16));
        }
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        if (qm::is_missing_part(failure)) return;
        state.logger().log(Logger::DEBUG, qm::python_exception(failure), "Fingerprint check failed");
    }
}

}  // namespace qm::watcher
