// The process-wide QdrantStorage, kept in the module attribute `_qdrant_storage`.
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

namespace qm::qdrant {
namespace py = pybind11;

qm::Coro get_qdrant();
qm::Coro reset_qdrant();

}  // namespace qm::qdrant
