// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

#include <pybind11/pybind11.h>

namespace qm::watcher {
namespace py = pybind11;

inline ModuleState state{"quillomar.watcher"};

// What the module bound at load (awatch, Change, IndexingPipeline, get_arango, IndexLock, ...):
// read from the module at every use, so a host that rebinds one is heard.
inline py::object bound(const char* name) { return state.module().attr(name); }

}  // namespace qm::watcher
