// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::arango {

inline ModuleState state{"quillomar.storage.arango"};
inline ModuleException stale_fence_token_error;

}  // namespace qm::arango
