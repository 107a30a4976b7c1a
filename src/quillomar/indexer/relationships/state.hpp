// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

#include <pybind11/pybind11.h>

namespace qm::relationships {
namespace py = pybind11;

inline ModuleState state{"quillomar.indexer.relationships"};

// What the module bound at load (get_arango): read from the module at every use, so a host that
// rebinds it is heard.
inline py::object bound(const char* name) { return state.module().attr(name); }

}  // namespace qm::relationships
