#include "scan_config.hpp"

namespace py = pybind11;

PYBIND11_MODULE(brisquel, m) {
    m.doc() = "Scan configuration builder: the ignore rules handed to the native core.";
    m.attr("settings") = py::module_::import("quillomar.config").attr("settings");
    py::module_ self = m;
    m.def("build_scan_config", [self](py::object repo_path) { return qm::brisquel::build_scan_config(self, repo_path); },
          py::arg("repo_path"),
          "A new scan configuration for the repository root `repo_path` from the current settings: "
          "repo_root, builtin_patterns, extra_patterns, ignore_mode, use_gitignore, use_quillomarignore, "
          "replace_builtin_patterns. Raises RuntimeError when replacing the built-in patterns is asked "
          "for and the native core cannot.");
}
