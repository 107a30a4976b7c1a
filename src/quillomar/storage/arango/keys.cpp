// Document keys derived from names and paths.
#include "client.hpp"

#include "common/py.hpp"
#include "common/text.hpp"

#include <string_view>

namespace qm::arango {

namespace {

py::handle require_text(py::handle value) {
    if (!qm::is_text(value)) {
        throw py::type_error("expected text, got " + qm::to_str(py::type::of(value).attr("__name__")));
    }
    return value;
}

py::str join(std::initializer_list<py::handle> parts) {
    py::object joined = py::str("");
    for (py::handle part : parts) joined = joined + part;
    return joined;
}

}  // namespace

std::string derived_key(std::string_view utf8) { return qm::key_from_text(utf8, qm::LeadingUnderscore::prefixed); }

// Lone surrogates pass through as three bytes each, so they count as one character like any other.
std::string utf8_text(py::handle text) { return qm::utf8_with_surrogates(require_text(text)); }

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
    qm::TextView text(name);
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && qm::is_space(text[start])) ++start;
    while (end > start && qm::is_space(text[end - 1])) --end;

    // A chunk's "[n]" suffix names its whole definition.
    if (end > start && text[end - 1] == ']') {
        std::size_t bracket = text.rfind('[', end - 1);
        if (bracket != qm::TextView::npos && bracket >= start) {
            std::size_t digits_end = end - 1;
            bool only_digits = digits_end > bracket + 1;
            for (std::size_t i = bracket + 1; only_digits && i < digits_end; ++i) only_digits = qm::is_digit(text[i]);
            if (only_digits) return qm::substring(name, start, bracket);
        }
    }
    return qm::substring(name, start, end);
}

py::str file_name_of(py::handle file_path) {
    qm::TextView text(require_text(file_path));
    std::size_t slash = text.rfind('/');
    if (slash == qm::TextView::npos) return py::reinterpret_borrow<py::str>(file_path);
    return qm::substring(file_path, slash + 1, text.size());
}

void set_file_name(py::handle entity) {
    py::object map = py::reinterpret_borrow<py::object>(entity);
    if (!map.contains("file")) return;
    py::object file = map["file"];
    map[FILE_NAME_FIELD] = qm::is_text(file) ? py::object(file_name_of(file)) : py::none();
}

}  // namespace qm::arango
