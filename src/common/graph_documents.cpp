#include "graph_documents.hpp"

#include "errors.hpp"
#include "py.hpp"


namespace qm {

namespace {

// The driver takes the request path from a document's `_id` when it has one, else from its `_key`.
// The path must name the document's own key in this collection, escaped; a copy carries that `_id`
// whenever the map's own would not, so the body's `_key` stays the real key and the caller's map
// is left as it was.
py::object addressed_by_key(py::handle collection, py::handle document, py::handle key,
                            const std::string& segment) {
    std::string path_id = to_str(collection.attr("name")) + "/" + segment;
    py::object map = py::reinterpret_borrow<py::object>(document);
    bool path_is_key = segment == to_str(key);
    if (path_is_key && !map.contains("_id")) return map;
    if (path_is_key && to_str(map["_id"]) == path_id) return map;
    py::dict copy = copy_of_map(map);
    copy["_id"] = py::str(path_id);
    return copy;
}

}  // namespace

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
    if (!key_path_segment(key)) raise_value_error("not a valid document key: " + to_str(py::repr(key)));
}

bool document_exists(py::handle collection, py::handle key) {
    std::optional<std::string> segment = key_path_segment(key);
    if (!segment) return false;
    return truthy(collection.attr("has")(*segment));
}

py::object document_get(py::handle collection, py::handle key) {
    std::optional<std::string> segment = key_path_segment(key);
    if (!segment) return py::none();
    return collection.attr("get")(*segment);
}

void document_delete(py::handle collection, py::handle key) {
    std::optional<std::string> segment = key_path_segment(key);
    if (!segment) return;
    collection.attr("delete")(*segment);
}

void document_update(py::handle collection, py::handle document, bool merge_objects) {
    py::object key = document["_key"];
    require_storable_key(key);
    py::object addressed = addressed_by_key(collection, document, key, *key_path_segment(key));
    if (merge_objects) {
        collection.attr("update")(addressed);
    } else {
        collection.attr("update")(addressed, py::arg("merge") = false);
    }
}

void document_upsert(py::handle collection, py::handle document, Upsert how) {
    if (!document_exists(collection, document["_key"])) {
        collection.attr("insert")(document);
    } else if (how == Upsert::replace) {
        document_replace(collection, document);
    } else {
        document_update(collection, document, /*merge_objects=*/how == Upsert::merge);
    }
}

void document_replace(py::handle collection, py::handle document) {
    py::object key = document["_key"];
    require_storable_key(key);
    collection.attr("replace")(addressed_by_key(collection, document, key, *key_path_segment(key)));
}

}  // namespace qm
