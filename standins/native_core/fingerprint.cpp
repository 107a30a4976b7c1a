#include "fingerprint.hpp"

#include "digest.hpp"
#include "request.hpp"

namespace qmcore {

std::string scan_config_fingerprint(std::string_view config_json) {
    ordered_json config = parse_ordered_object(config_json, "scan configuration");
    return sha256_hex(config.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace qmcore
