// Document keys derived from names and paths.
#include "client.hpp"

#include "common/py.hpp"

#include <string_view>

namespace qm::arango {

namespace {

PyObject* require_text(py::handle value) {
    if (!qm::is_text(value)) {
        throw py::type_error("expected text, got " + qm::to_str(py::type::of(value).attr("__name__")));
    }
    return value.ptr();
}

py::str join(std::initializer_list<py::handle> parts) {
    py::object joined = py::str("");
    for (py::handle part : parts) joined = joined + part;
    return joined;
}

py::str slice(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(text, start, end));
}

}  // namespace

std::string derived_key(std::string_view utf8) { return qm::key_from_text(utf8, qm::LeadingUnderscore::prefixed); }

std::string utf8_text(py::handle text) {
    PyObject* value = require_text(text);
    // An ASCII text is its own UTF-8: read in place, as every key of a batch is derived anew.
    if (PyUnicode_IS_ASCII(value)) {
        return std::string(static_cast<const char*>(PyUnicode_DATA(value)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
    }
    // Lone surrogates pass through as three bytes each, so they count as one character like any other.
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str ArangoClient::sanitize_key(py::handle key) { return py::str(derived_key(utf8_text(key))); }

py::str ArangoClient::file_key(py::handle file_path, py::handle repo) {
    if (qm::truthy(repo)) return sanitize_key(join({text_of(repo), py::str("__"), text_of(file_path)}));
    return sanitize_key(file_path);
}

py::str ArangoClient::file_vertex_id(py::handle file_path, py::handle repo) {
    return join({py::str("files/"), file_key(file_path, repo)});
}

py::str ArangoClient::symbol_key(py::handle symbol_name, py::handle repo, py::handle kind) {
    py::str scope = qm::truthy(repo) ? py::reinterpret_borrow<py::str>(require_text(repo)) : py::str("global");
    require_text(kind);
    py::str separator("__");
    return sanitize_key(join({scope, separator, kind, separator, base_entity_name(symbol_name)}));
}

py::str ArangoClient::base_entity_name(py::handle entity_name) {
    py::str name = qm::truthy(entity_name) ? text_of(entity_name) : py::str("");
    PyObject* text = name.ptr();
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t start = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;

    if (end > start && PyUnicode_READ(kind, data, end - 1) == ']') {
        Py_ssize_t bracket = end - 2;
        while (bracket >= start && PyUnicode_READ(kind, data, bracket) != '[') --bracket;
        if (bracket >= start) {
            Py_ssize_t digits_end = end - 1;
            bool only_digits = digits_end > bracket + 1;
            for (Py_ssize_t i = bracket + 1; only_digits && i < digits_end; ++i) {
                only_digits = Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i));
            }
            if (only_digits) return slice(text, start, bracket);
        }
    }
    return slice(text, start, end);
}

py::str file_name_of(py::handle file_path) {
    PyObject* text = require_text(file_path);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t slash = PyUnicode_FindChar(text, '/', 0, length, -1);
    if (slash == -2) throw py::error_already_set();
    if (slash < 0) return py::reinterpret_borrow<py::str>(text);
    return slice(text, slash + 1, length);
}

void set_file_name(py::handle entity) {
    py::object map = py::reinterpret_borrow<py::object>(entity);
    if (!map.contains("file")) return;
    py::object file = map["file"];
    map[FILE_NAME_FIELD] = qm::is_text(file) ? py::object(file_name_of(file)) : py::none();
}

}  // namespace qm::arango
