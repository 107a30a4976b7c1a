// What this core was built with. QUILLOMAR_CORE_CAPABILITIES (a comma-separated list) narrows
// the announced set, so a deployment can switch a feature off and tests can close each gate.
#pragma once

#include <string>
#include <string_view>

namespace qmcore {

std::string handshake();

}  // namespace qmcore
