// Paths between Python and C++: the file system's bytes on both sides, so any name survives.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>

namespace qm::watcher {
namespace py = pybind11;

// os.fsencode(path) as a C++ path; `path` is text or a path-like object.
std::filesystem::path fs_path(py::handle path);
// pathlib.Path(os.fsdecode(path)).
py::object python_path(const std::filesystem::path& path);

// `path` relative to `root` under the file's own name (see relative_under), or nullopt after a
// warning when the path is not valid UTF-8 or does not lie under the root: one stray path must
// never cost the rest of a batch.
std::optional<std::filesystem::path> relative_in_tree(py::handle path, py::handle root);

// The warning for a name that is not valid UTF-8, which no store could hold as text.
void warn_undecodable(const std::filesystem::path& path);

}  // namespace qm::watcher
