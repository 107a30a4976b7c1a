// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::commits {

inline ModuleState state{"quillomar.git.commits"};

}  // namespace qm::commits
