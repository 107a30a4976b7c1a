// Document keys derived from names and paths, and the test that a caller's key can name a document.
#include "client.hpp"

#include "common/py.hpp"

#include <algorithm>
#include <string_view>

namespace qm::arango {

namespace {

constexpr std::size_t MAX_KEY_LENGTH = 254;

bool is_derived_key_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every character the server accepts in a document key.
bool is_storable_key_char(Py_UCS4 c) {
    static constexpr std::string_view punctuation = "_-:.@()+,=;$!*'%";
    return is_derived_key_char(c) || (c < 128 && punctuation.find(static_cast<char>(c)) != std::string_view::npos);
}

PyObject* require_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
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

std::string derived_key(std::string_view utf8) {
    std::string result;
    result.reserve(utf8.size() + 1);
    for (char byte : utf8) {
        auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            result.push_back(is_derived_key_char(c) ? byte : '_');
        } else if (c >= 0xC0) {
            result.push_back('_');  // one per character: continuation bytes add nothing
        }
    }
    if (!result.empty() && result.front() == '_') result.insert(result.begin(), 'e');
    if (result.size() > MAX_KEY_LENGTH) result.resize(MAX_KEY_LENGTH);
    return result;
}

bool is_storable_key(std::string_view key) {
    if (key.empty() || key.size() > MAX_KEY_LENGTH) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && is_storable_key_char(static_cast<unsigned char>(c));
    });
}

std::string utf8_text(py::handle text) {
    // Lone surrogates pass through as three bytes each, so they count as one character like any other.
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(require_text(text), "utf-8", "surrogatepass"));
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

std::optional<std::string> key_path_segment(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    PyObject* text = key.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < 1 || static_cast<std::size_t>(length) > MAX_KEY_LENGTH) return std::nullopt;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::string segment;
    segment.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_storable_key_char(c)) return std::nullopt;
        // The server decodes percent escapes in the path, so a literal "%" travels as "%25".
        if (c == '%') {
            segment += "%25";
        } else {
            segment.push_back(static_cast<char>(c));
        }
    }
    // The HTTP client removes "." and ".." path segments, which would address the collection.
    if (segment == "." || segment == "..") return std::nullopt;
    return segment;
}

void require_storable_key(py::handle key) {
    if (!key_path_segment(key)) qm::raise_value_error("not a valid document key: " + qm::to_str(py::repr(key)));
}

py::str file_name_of(py::handle file_path) {
    PyObject* text = require_text(file_path);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t slash = PyUnicode_FindChar(text, '/', 0, length, -1);
    if (slash == -2) throw py::error_already_set();
    if (slash < 0) return py::reinterpret_borrow<py::str>(text);
    return slice(text, slash + 1, length);
}

}  // namespace qm::arango
