// The identity of a scan configuration, so a stored index can tell when its ignore rules changed.
#pragma once

#include <string>
#include <string_view>

namespace qmcore {

// SHA-256 of the configuration's canonical JSON text (key order kept, blanks removed).
std::string scan_config_fingerprint(std::string_view config_json);

}  // namespace qmcore
