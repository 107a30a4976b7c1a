#include "common/text.hpp"

#include <stdexcept>

namespace qm {

namespace {

py::str stolen_text(PyObject* text) {
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::size_t found_at(Py_ssize_t position) {
    if (position == -2) throw py::error_already_set();
    return position < 0 ? TextView::npos : static_cast<std::size_t>(position);
}

}  // namespace

std::size_t TextView::find(char32_t c, std::size_t from) const {
    if (from >= size_) return npos;
    return found_at(PyUnicode_FindChar(text_, c, static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(size_), 1));
}

std::size_t TextView::rfind(char32_t c, std::size_t to) const {
    if (to > size_) to = size_;
    return found_at(PyUnicode_FindChar(text_, c, 0, static_cast<Py_ssize_t>(to), -1));
}

bool is_blank(py::handle text) {
    TextView view(text);
    for (std::size_t i = 0; i < view.size(); ++i) {
        if (!is_space(view[i])) return false;
    }
    return true;
}

py::str substring(py::handle text, std::size_t start, std::size_t end) {
    return stolen_text(PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end)));
}

py::str concat(py::handle first, py::handle second) { return stolen_text(PyUnicode_Concat(first.ptr(), second.ptr())); }

std::string_view utf8_view(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> encodable_utf8_view(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::string utf8_with_surrogates(py::handle text) {
    TextView view(text);
    if (view.is_ascii()) return std::string(view.ascii());
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

void raise_encoding_error(py::handle text) {
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
    if (!encoded) throw py::error_already_set();
    throw std::logic_error("a text refused as UTF-8 encoded after all");
}

py::str decode_utf8(std::string_view bytes) {
    return stolen_text(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

py::str decode_file_name(std::string_view native) {
    return stolen_text(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
}

}  // namespace qm
