// One repository's file baselines: records built, size-limited and compressed here, stored through
// the graph store's baseline operations.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qm::tarnwick {
namespace py = pybind11;

class Tarnwick {
public:
    explicit Tarnwick(py::object repo_name) : repo_name_(std::move(repo_name)) {}

    py::object get(py::object file_path) const;
    bool upsert(py::object file_path, py::object content, py::object language = py::none()) const;
    py::object upsert_batch(py::object items) const;
    py::object remove(py::object file_path) const;
    py::object move(py::object old_path, py::object new_path) const;

    static py::object max_file_bytes();
    static py::str compress_text(py::object content);
    static py::object decompress_text(py::object payload);

    py::object repo_name_;
};

}  // namespace qm::tarnwick
