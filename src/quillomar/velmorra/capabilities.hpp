// The native core's capability set, read once per process from its handshake, and the gate
// that lets an entry point fail fast, naming the missing capability and what is available.
#pragma once

#include "state.hpp"

#include <pybind11/pybind11.h>

namespace qm::velmorra {
namespace py = pybind11;

// The set lives in the module's `_cached_capabilities`, where the host (and a test) can see and
// reset it.
py::object load_capabilities();

void require_capability(py::object name, py::object context);

}  // namespace qm::velmorra
