// The native core's capability set, read once per process from its handshake, and the gate
// that lets an entry point fail fast, naming the missing capability and what is available.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::velmorra {
namespace py = pybind11;

// `module` is quillomar.velmorra: the set lives in its `_cached_capabilities`, where the host
// (and a test) can see and reset it.
py::object load_capabilities(py::module_ module);

void require_capability(py::module_ module, py::object name, py::object context);

}  // namespace qm::velmorra
