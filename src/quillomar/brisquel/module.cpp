#include "scan_config.hpp"

namespace py = pybind11;

PYBIND11_MODULE(brisquel, m) {
    m.doc() = "Scan configuration builder: the ignore rules handed to the native core.";
    qm::brisquel::state.init(m, qm::with_settings);
    m.def("build_scan_config", &qm::brisquel::build_scan_config, py::arg("repo_path"),
          "A new scan configuration for the repository root `repo_path` from the current settings: "
          "repo_root, builtin_patterns, extra_patterns, ignore_mode, use_gitignore, use_quillomarignore, "
          "replace_builtin_patterns. Raises RuntimeError when replacing the built-in patterns is asked "
          "for and the native core cannot.");
}
