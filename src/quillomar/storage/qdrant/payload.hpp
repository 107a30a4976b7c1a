// The payload a point carries: a projection of the code entity the host hands in.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::qdrant {
namespace py = pybind11;

// A new payload map for `entity` (a mapping); KeyError when it has no `file`.
py::dict point_payload(py::handle entity);

}  // namespace qm::qdrant
