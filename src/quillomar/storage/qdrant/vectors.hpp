// The numbers of a vector, checked before anything is sent: the client lets an infinity through,
// and every score of a search that meets one, in a point or in its query, comes out NaN.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace qm::qdrant {
namespace py = pybind11;

// The values of a sparse vector: the client's SparseVector, or a map with "values".
py::object sparse_values(py::handle vector);

[[noreturn]] void raise_non_finite(const std::string& vector, py::handle values, std::size_t position);

// ValueError naming the vector (`describe()`, made only then) when it holds a non-finite number.
template <class Describe> void require_finite(py::handle values, Describe describe) {
    // What is no sequence, and items that are no number, are left for the client to judge.
    std::optional<std::size_t> position = qm::first_non_finite(values);
    if (position) raise_non_finite(describe(), values, *position);
}

}  // namespace qm::qdrant
