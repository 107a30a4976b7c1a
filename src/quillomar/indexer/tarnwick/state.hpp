// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::tarnwick {

inline ModuleState state{"quillomar.indexer.tarnwick"};

}  // namespace qm::tarnwick
