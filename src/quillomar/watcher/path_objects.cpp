#include "path_objects.hpp"

#include "paths.hpp"
#include "state.hpp"

#include "common/py.hpp"
#include "common/text.hpp"

#include <string>

namespace qm::watcher {

std::filesystem::path fs_path(py::handle path) {
    py::bytes encoded = qm::module_attr("os", "fsencode")(path);
    return std::filesystem::path(std::string(encoded));
}

py::object python_path(const std::filesystem::path& path) {
    return qm::module_attr("pathlib", "Path")(qm::decode_file_name(path.native()));
}

void warn_undecodable(const std::filesystem::path& path) {
    // repr() shows the undecodable bytes as escapes, so the record itself stays printable.
    state.logger().warning("Skipping %s: the name is not valid UTF-8", py::repr(python_path(path)));
}

std::optional<std::filesystem::path> relative_in_tree(py::handle path, py::handle root) {
    std::filesystem::path native = fs_path(path);
    if (!is_utf8(native.native())) {
        warn_undecodable(native);
        return std::nullopt;
    }
    auto relative = relative_under(native, fs_path(root));
    if (!relative) {
        state.logger().warning("Skipping %s: not under the repository root %s", qm::text_of(path), qm::text_of(root));
    }
    return relative;
}

}  // namespace qm::watcher
