// The process-wide RedisCache, kept in the module attribute `_redis_cache` once it has connected.
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

namespace quillomar::redis {
namespace py = pybind11;

qm::Coro get_redis(py::module_ module);

}  // namespace quillomar::redis
