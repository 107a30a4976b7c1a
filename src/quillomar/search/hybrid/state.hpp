// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::hybrid {

inline ModuleState state{"quillomar.search.hybrid"};

}  // namespace qm::hybrid
