// Paths between Python and C++: the file system's bytes on both sides, so any name survives.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>

namespace qm::watcher {
namespace py = pybind11;

// os.fsencode(path) as a C++ path; `path` is text or a path-like object.
std::filesystem::path fs_path(py::handle path);
// pathlib.Path(os.fsdecode(path)).
py::object python_path(const std::filesystem::path& path);

}  // namespace qm::watcher
