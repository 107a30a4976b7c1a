// The scan configuration (ignore rules) that every consumer hands to the native core, built
// from the settings as they are at the moment of the call.
#pragma once

#include "state.hpp"

#include <pybind11/pybind11.h>

namespace qm::brisquel {
namespace py = pybind11;

py::dict build_scan_config(py::object repo_path);

}  // namespace qm::brisquel
