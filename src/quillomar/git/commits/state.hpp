// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

#include <pybind11/pybind11.h>

namespace qm::commits {
namespace py = pybind11;

inline ModuleState state{"quillomar.git.commits"};

// What the module bound at load from the host (get_arango, get_llm_service, ...): read from the
// module at every use, so a host that rebinds one is heard.
inline py::object bound(const char* name) { return state.module().attr(name); }

}  // namespace qm::commits
