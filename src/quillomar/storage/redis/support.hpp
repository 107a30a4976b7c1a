// What every part of the Redis module shares: its logger, the host's settings, the replies of
// the Redis client, and the module's exception classes.
#pragma once

#include "common/coro.hpp"
#include "common/log.hpp"

#include <pybind11/pybind11.h>

namespace quillomar::redis {
namespace py = pybind11;

const qm::Logger& logger();

// Imports the Redis client package and the host's settings, so that the module fails to load
// without them.
void load_dependencies();

// settings.<name>; an absent field raises AttributeError.
py::object setting(const char* name);
// settings.<name>, or `fallback` when the settings object has no such field.
py::object setting_or(const char* name, py::handle fallback);

// The client may hand back a finished reply or a pending one; this gives the finished reply.
qm::Coro resolve_redis_result(py::object value);

// int(value), keeping Python's arbitrary precision.
py::object as_int(py::handle value);

// The module's exception classes, registered once at module init.
void set_error_types(py::handle indexing_lock_error, py::handle lock_lost_error);
py::handle indexing_lock_error();
py::handle lock_lost_error();

}  // namespace quillomar::redis
