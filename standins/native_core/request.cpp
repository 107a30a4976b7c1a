#include "request.hpp"

#include "errors.hpp"

#include <cmath>

namespace qmcore {

namespace {

std::string field_error(const char* key, const char* expected) {
    return std::string("'") + key + "' must be " + expected;
}

template <class Json>
Json parse_nested(std::string_view text, const char* what) {
    auto limit_nesting = [what](int depth, typename Json::parse_event_t event, Json&) {
        bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= kMaxNesting)
            throw BadRequest(std::string(what) + " is nested deeper than " + std::to_string(kMaxNesting) + " levels");
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit_nesting);
    } catch (const typename Json::parse_error& error) {
        throw BadRequest(std::string(what) + " is not valid JSON: " + error.what());
    }
}

template <class Json>
Json require_object(Json value, const char* what) {
    if (!value.is_object()) throw BadRequest(std::string(what) + " must be a JSON object");
    return value;
}

}  // namespace

json parse_value(std::string_view text, const char* what) {
    return parse_nested<json>(text, what);
}

json parse_object(std::string_view text, const char* what) {
    return require_object(parse_nested<json>(text, what), what);
}

ordered_json parse_ordered_object(std::string_view text, const char* what) {
    return require_object(parse_nested<ordered_json>(text, what), what);
}

std::string required_string(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw BadRequest(field_error(key, "a string"));
    return found->get<std::string>();
}

std::optional<std::string> optional_string(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw BadRequest(field_error(key, "a string or null"));
    return found->get<std::string>();
}

bool optional_bool(const json& object, const char* key, bool fallback) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    if (!found->is_boolean()) throw BadRequest(field_error(key, "true or false"));
    return found->get<bool>();
}

std::optional<std::int64_t> optional_int(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (found->is_number_integer()) return found->get<std::int64_t>();
    // A host may hand a whole number as a float (a timestamp); the fraction is dropped.
    if (found->is_number_float() && std::isfinite(found->get<double>()))
        return static_cast<std::int64_t>(std::floor(found->get<double>()));
    throw BadRequest(field_error(key, "an integer or null"));
}

std::vector<std::string> string_list(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (!found->is_array()) throw BadRequest(field_error(key, "a list of strings"));
    std::vector<std::string> items;
    items.reserve(found->size());
    for (const auto& item : *found) {
        if (!item.is_string()) throw BadRequest(field_error(key, "a list of strings"));
        items.push_back(item.get<std::string>());
    }
    return items;
}

const json& required_object(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) throw BadRequest(field_error(key, "an object"));
    return *found;
}

const json* optional_object(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    if (!found->is_object()) throw BadRequest(field_error(key, "an object or null"));
    return &*found;
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qmcore
