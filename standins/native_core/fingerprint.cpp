#include "fingerprint.hpp"

#include "digest.hpp"
#include "errors.hpp"

#include <nlohmann/json.hpp>

namespace qmcore {

std::string scan_config_fingerprint(std::string_view config_json) {
    nlohmann::ordered_json config;
    try {
        config = nlohmann::ordered_json::parse(config_json.begin(), config_json.end());
    } catch (const nlohmann::ordered_json::parse_error& error) {
        throw BadRequest(std::string("scan configuration is not valid JSON: ") + error.what());
    }
    if (!config.is_object()) throw BadRequest("scan configuration must be a JSON object");
    return sha256_hex(config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace qmcore
