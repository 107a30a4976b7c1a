// What every part of the Redis module shares: its state (logger, settings, exception classes)
// and the replies of the Redis client.
#pragma once

#include "common/coro.hpp"
#include "common/module_state.hpp"

#include <pybind11/pybind11.h>

namespace qm::redis {
namespace py = pybind11;

inline ModuleState state{"quillomar.storage.redis"};
inline ModuleException indexing_lock_error;
inline ModuleException lock_lost_error;

// The client may hand back a finished reply or a pending one; this gives the finished reply.
qm::Coro resolve_redis_result(py::object value);

}  // namespace qm::redis
