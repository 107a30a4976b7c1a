// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::relationships {

inline ModuleState state{"quillomar.indexer.relationships"};

}  // namespace qm::relationships
