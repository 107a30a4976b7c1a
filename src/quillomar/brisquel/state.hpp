// The module's state, shared by every source file of the module.
#pragma once

#include "common/module_state.hpp"

namespace qm::brisquel {

inline ModuleState state{"quillomar.brisquel"};

}  // namespace qm::brisquel
