// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::watcher {

inline ModuleState state{"quillomar.watcher"};

}  // namespace qm::watcher
