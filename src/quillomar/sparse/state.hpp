// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::sparse {

inline ModuleState state{"quillomar.sparse"};

}  // namespace qm::sparse
