// The scan configuration (ignore rules) that every consumer hands to the native core, built
// from the settings as they are at the moment of the call.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::brisquel {
namespace py = pybind11;

// `module` is quillomar.brisquel, whose `settings` is the host's settings object.
py::dict build_scan_config(py::module_ module, py::object repo_path);

}  // namespace qm::brisquel
