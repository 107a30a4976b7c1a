#include "payload.hpp"

#include "common/py.hpp"

#include <array>
#include <string>
#include <variant>

namespace qm::qdrant {
namespace {

// When a payload key is written, and with what when the entity lacks it.
enum class Presence {
    always,        // the default replaces a missing key only; a present null stays null
    required,      // a missing key is a KeyError
    unless_null,   // left out when missing or null
    when_truthy,   // left out when missing or false
};

struct Field {
    qm::Name payload_key;
    qm::Name entity_key;
    Presence presence;
    std::variant<std::monostate, const char*, long> fallback;
};

// In payload order; the sparse truncation report that follows them is one group of three.
const std::array<Field, 12> FIELDS{{
    {qm::Name{"name"}, qm::Name{"name"}, Presence::always, ""},
    {qm::Name{"entity_type"}, qm::Name{"type"}, Presence::always, "chunk"},
    {qm::Name{"file"}, qm::Name{"file"}, Presence::required, {}},
    {qm::Name{"start_line"}, qm::Name{"start_line"}, Presence::always, 0L},
    {qm::Name{"end_line"}, qm::Name{"end_line"}, Presence::always, 0L},
    {qm::Name{"text"}, qm::Name{"text"}, Presence::always, ""},
    {qm::Name{"language"}, qm::Name{"language"}, Presence::always, "unknown"},
    {qm::Name{"repo"}, qm::Name{"repo"}, Presence::always, "default"},
    {qm::Name{"indexed_at"}, qm::Name{"indexed_at"}, Presence::always, ""},
    {qm::Name{"lock_token"}, qm::Name{"lock_token"}, Presence::unless_null, {}},
    {qm::Name{"lock_owner_id"}, qm::Name{"lock_owner_id"}, Presence::when_truthy, {}},
    {qm::Name{"sparse_profile"}, qm::Name{"sparse_profile"}, Presence::when_truthy, {}},
}};

const qm::Name SPARSE_TRUNCATED{"sparse_truncated"};
const qm::Name SPARSE_ORIGINAL_CHARS{"sparse_original_chars"};
const qm::Name SPARSE_USED_CHARS{"sparse_used_chars"};

// The default values, made once: a payload is built per point written.
const std::array<py::handle, FIELDS.size()>& fallbacks() {
    static const std::array<py::handle, FIELDS.size()> made = [] {
        std::array<py::handle, FIELDS.size()> values{};
        for (size_t i = 0; i < FIELDS.size(); ++i) {
            if (auto text = std::get_if<const char*>(&FIELDS[i].fallback)) values[i] = qm::interned(*text);
            if (auto number = std::get_if<long>(&FIELDS[i].fallback)) values[i] = py::int_(*number).release();
        }
        return values;
    }();
    return made;
}

// A payload travels as JSON: bytes have no form there, nor has a text with a lone surrogate.
void require_sendable(const qm::Name& key, py::handle value) {
    if (qm::is_text(value)) {
        qm::require_encodable_text(value, std::string("payload field '") + key.text() + "'");
    } else if (qm::is_bytes_like(value)) {
        qm::raise_wrong_type(std::string("payload field '") + key.text() + "'", "text", value);
    }
}

void put(py::dict& payload, const qm::Name& key, py::handle value) {
    require_sendable(key, value);
    qm::set_item(payload, key, value);
}

}  // namespace

py::dict point_payload(py::handle entity) {
    py::dict payload;
    for (size_t i = 0; i < FIELDS.size(); ++i) {
        const Field& field = FIELDS[i];
        py::object value = qm::item_or_empty(entity, field.entity_key);
        switch (field.presence) {
        case Presence::always:
            put(payload, field.payload_key, value ? py::handle(value) : fallbacks()[i]);
            break;
        case Presence::required:
            put(payload, field.payload_key, value ? value : qm::required_item(entity, field.entity_key));
            break;
        case Presence::unless_null:
            if (value && !value.is_none()) put(payload, field.payload_key, value);
            break;
        case Presence::when_truthy:
            if (value && qm::truthy(value)) put(payload, field.payload_key, value);
            break;
        }
    }
    py::object truncated = qm::item_or_empty(entity, SPARSE_TRUNCATED);
    if (truncated && qm::truthy(truncated)) {
        py::object original = qm::item_or_empty(entity, SPARSE_ORIGINAL_CHARS);
        py::object used = qm::item_or_empty(entity, SPARSE_USED_CHARS);
        put(payload, SPARSE_TRUNCATED, py::bool_(true));
        put(payload, SPARSE_ORIGINAL_CHARS, original ? py::handle(original) : py::none());
        put(payload, SPARSE_USED_CHARS, used ? py::handle(used) : py::none());
    }
    return payload;
}

}  // namespace qm::qdrant
