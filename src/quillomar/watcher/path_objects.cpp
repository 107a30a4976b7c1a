#include "path_objects.hpp"

#include "common/py.hpp"

#include <string>

namespace qm::watcher {

std::filesystem::path fs_path(py::handle path) {
    py::bytes encoded = qm::module_attr("os", "fsencode")(path);
    return std::filesystem::path(std::string(encoded));
}

py::object python_path(const std::filesystem::path& path) {
    const std::string& native = path.native();
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
    if (!text) throw py::error_already_set();
    return qm::module_attr("pathlib", "Path")(text);
}

}  // namespace qm::watcher
