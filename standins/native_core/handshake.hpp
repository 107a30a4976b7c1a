// What this core was built with. QUILLOMAR_CORE_CAPABILITIES (a comma-separated list) narrows
// the announced set, so a deployment can switch a feature off and tests can close each gate.
#pragma once

#include <string>
#include <string_view>

namespace qmcore {

std::string handshake();

// SHA-256 of the configuration's canonical JSON text (key order kept, blanks removed).
std::string scan_config_fingerprint(std::string_view config_json);

}  // namespace qmcore
