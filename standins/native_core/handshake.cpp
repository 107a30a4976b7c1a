/*
 * Builds the JSON announcement of the core's name, protocol number and capabilities. The fixed
 * capability table is filtered through a set parsed from an environment variable, so the reply
 * keeps the table's order, and names the table lacks are dropped.
 */
#include "handshake.hpp"

#include "request.hpp"

#include <cstdlib>
#include <set>

namespace qmcore {

namespace {

const char* const kCapabilities[] = {"commit_history", "ignore_builtin_replace", "custom_language_mappings", "local_rerank"};

std::set<std::string> allowed_by_environment() {
    std::set<std::string> allowed;
    const char* value = std::getenv("QUILLOMAR_CORE_CAPABILITIES");
    std::string_view list = value ? value : "";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) allowed.emplace(item);
        // Without a further comma this moves past the end, which ends the loop.
        start = comma + 1;
    }
    return allowed;
}

}  // namespace

std::string handshake() {
    // Unset and empty differ: unset announces the whole table, while an empty value gives an empty
    // allowed set and so announces nothing.
    bool narrowed = std::getenv("QUILLOMAR_CORE_CAPABILITIES") != nullptr;
    std::set<std::string> allowed = narrowed ? allowed_by_environment() : std::set<std::string>{};
    json capabilities = json::array();
    for (const char* capability : kCapabilities)
        if (!narrowed || allowed.count(capability)) capabilities.push_back(capability);
    return dump(json{{"core", "quillomar_core_py"}, {"protocol", 1}, {"capabilities", std::move(capabilities)}});
}

}  // namespace qmcore
