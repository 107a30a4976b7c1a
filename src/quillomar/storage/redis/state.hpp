// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::redis {

inline ModuleState state{"quillomar.storage.redis"};
inline ModuleException indexing_lock_error;
inline ModuleException lock_lost_error;

}  // namespace qm::redis
