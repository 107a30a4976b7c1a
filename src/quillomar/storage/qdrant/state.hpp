// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::qdrant {

inline ModuleState state{"quillomar.storage.qdrant"};

}  // namespace qm::qdrant
