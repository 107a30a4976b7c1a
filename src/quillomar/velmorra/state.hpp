// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::velmorra {

inline ModuleState state{"quillomar.velmorra"};

}  // namespace qm::velmorra
