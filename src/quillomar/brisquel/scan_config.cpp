#include "scan_config.hpp"

#include "common/py.hpp"

namespace qm::brisquel {

namespace {

// A new list every time: callers may change what they get without touching the settings.
py::list copy_list(py::handle iterable) {
    return qm::list_copy(iterable);
}

}  // namespace

py::dict build_scan_config(py::object repo_path) {
    py::object settings = state.settings();
    if (truthy(settings.attr("builtin_ignore_replace"))) {
        py::module_::import("quillomar.velmorra").attr("require_capability")("ignore_builtin_replace", "builtin_ignore_replace=True");
    }
    py::dict config;
    config["repo_root"] = py::str(repo_path);
    config["builtin_patterns"] = copy_list(settings.attr("builtin_ignore_patterns"));
    config["extra_patterns"] = copy_list(settings.attr("extra_ignore_patterns"));
    py::object ignore_mode = settings.attr("ignore_mode");
    config["ignore_mode"] = ignore_mode;
    config["use_gitignore"] = py::bool_(ignore_mode.not_equal(py::str("quillomar-only")));
    config["use_quillomarignore"] = py::bool_(true);
    config["replace_builtin_patterns"] = settings.attr("builtin_ignore_replace");
    return config;
}

}  // namespace qm::brisquel
