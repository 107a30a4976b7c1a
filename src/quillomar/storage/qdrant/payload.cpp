#include "payload.hpp"

#include "common/py.hpp"

#include <array>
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
    const char* payload_key;
    const char* entity_key;
    Presence presence;
    std::variant<std::monostate, const char*, long> fallback;
};

// In payload order; the sparse truncation report that follows them is one group of three.
constexpr std::array<Field, 12> FIELDS{{
    {"name", "name", Presence::always, ""},
    {"entity_type", "type", Presence::always, "chunk"},
    {"file", "file", Presence::required, {}},
    {"start_line", "start_line", Presence::always, 0L},
    {"end_line", "end_line", Presence::always, 0L},
    {"text", "text", Presence::always, ""},
    {"language", "language", Presence::always, "unknown"},
    {"repo", "repo", Presence::always, "default"},
    {"indexed_at", "indexed_at", Presence::always, ""},
    {"lock_token", "lock_token", Presence::unless_null, {}},
    {"lock_owner_id", "lock_owner_id", Presence::when_truthy, {}},
    {"sparse_profile", "sparse_profile", Presence::when_truthy, {}},
}};

// Interned key texts and default values, made once.
struct Texts {
    std::array<PyObject*, FIELDS.size()> payload_keys;
    std::array<PyObject*, FIELDS.size()> entity_keys;
    std::array<PyObject*, FIELDS.size()> fallbacks;
    PyObject* sparse_truncated;
    PyObject* sparse_original_chars;
    PyObject* sparse_used_chars;
};

PyObject* fallback_object(const Field& field) {
    if (auto text = std::get_if<const char*>(&field.fallback)) return PyUnicode_InternFromString(*text);
    if (auto number = std::get_if<long>(&field.fallback)) return PyLong_FromLong(*number);
    return nullptr;
}

const Texts& texts() {
    static const Texts made = [] {
        Texts t{};
        for (size_t i = 0; i < FIELDS.size(); ++i) {
            t.payload_keys[i] = PyUnicode_InternFromString(FIELDS[i].payload_key);
            t.entity_keys[i] = PyUnicode_InternFromString(FIELDS[i].entity_key);
            t.fallbacks[i] = fallback_object(FIELDS[i]);
        }
        t.sparse_truncated = PyUnicode_InternFromString("sparse_truncated");
        t.sparse_original_chars = PyUnicode_InternFromString("sparse_original_chars");
        t.sparse_used_chars = PyUnicode_InternFromString("sparse_used_chars");
        return t;
    }();
    return made;
}

// entity[key], or an empty object when the key is missing.
py::object lookup(py::handle entity, PyObject* key) {
    PyObject* value = nullptr;
    if (PyMapping_GetOptionalItem(entity.ptr(), key, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void put(py::dict& payload, PyObject* key, py::handle value) {
    if (PyDict_SetItem(payload.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::dict point_payload(py::handle entity) {
    const Texts& t = texts();
    py::dict payload;
    for (size_t i = 0; i < FIELDS.size(); ++i) {
        py::object value = lookup(entity, t.entity_keys[i]);
        switch (FIELDS[i].presence) {
        case Presence::always:
            put(payload, t.payload_keys[i], value ? value : py::handle(t.fallbacks[i]));
            break;
        case Presence::required:
            if (!value) {
                PyErr_SetObject(PyExc_KeyError, t.entity_keys[i]);
                throw py::error_already_set();
            }
            put(payload, t.payload_keys[i], value);
            break;
        case Presence::unless_null:
            if (value && !value.is_none()) put(payload, t.payload_keys[i], value);
            break;
        case Presence::when_truthy:
            if (value && qm::truthy(value)) put(payload, t.payload_keys[i], value);
            break;
        }
    }
    py::object truncated = lookup(entity, t.sparse_truncated);
    if (truncated && qm::truthy(truncated)) {
        py::object original = lookup(entity, t.sparse_original_chars);
        py::object used = lookup(entity, t.sparse_used_chars);
        put(payload, t.sparse_truncated, Py_True);
        put(payload, t.sparse_original_chars, original ? original : py::none());
        put(payload, t.sparse_used_chars, used ? used : py::none());
    }
    return payload;
}

}  // namespace qm::qdrant
