// What every part of the Redis module shares: its state and the replies of the Redis client.
#pragma once

#include "state.hpp"

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

namespace qm::redis {
namespace py = pybind11;

// The client may hand back a finished reply or a pending one; this gives the finished reply.
qm::Coro resolve_redis_result(py::object value);

}  // namespace qm::redis
