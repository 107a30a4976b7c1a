#include "graph_keys.hpp"

#include <algorithm>

namespace qm {

bool is_storable_key_char(char32_t c) {
    static constexpr std::string_view punctuation = "_-:.@()+,=;$!*'%";
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alphanumeric || (c < 128 && punctuation.find(static_cast<char>(c)) != std::string_view::npos);
}

std::string key_from_text(std::string_view utf8, LeadingUnderscore leading) {
    std::string result;
    result.reserve(utf8.size() + 1);
    for (char byte : utf8) {
        auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            result.push_back(kept ? byte : '_');
        } else if (c >= 0xC0) {
            result.push_back('_');  // one per character: continuation bytes add nothing
        }
    }
    if (leading == LeadingUnderscore::prefixed && !result.empty() && result.front() == '_') {
        result.insert(result.begin(), 'e');
    }
    if (result.size() > MAX_KEY_LENGTH) result.resize(MAX_KEY_LENGTH);
    return result;
}

bool is_storable_key(std::string_view key) {
    if (key.empty() || key.size() > MAX_KEY_LENGTH) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && is_storable_key_char(static_cast<unsigned char>(c));
    });
}

}  // namespace qm
