#include "support.hpp"

#include "common/py.hpp"

namespace quillomar::redis {

const qm::Logger& logger() {
    static const qm::Logger instance("quillomar.storage.redis");
    return instance;
}

namespace {

py::handle settings_object() { return qm::module_attr("quillomar.config", "settings"); }

PyObject* indexing_lock_error_type = nullptr;
PyObject* lock_lost_error_type = nullptr;

bool is_awaitable(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_as_async && type->tp_as_async->am_await) return true;
    // Generator-based coroutines (types.coroutine) have no __await__ but can be awaited.
    return PyGen_Check(value.ptr()) && qm::truthy(qm::module_attr("inspect", "isawaitable")(value));
}

}  // namespace

void load_dependencies() {
    qm::import_cached("redis.asyncio");
    settings_object();
}

py::object setting(const char* name) { return settings_object().attr(name); }

py::object setting_or(const char* name, py::handle fallback) {
    return qm::getattr_or(settings_object(), name, fallback);
}

qm::Coro resolve_redis_result(py::object value) {
    if (!is_awaitable(value)) co_return value;
    co_return co_await value;
}

py::object as_int(py::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

void set_error_types(py::handle indexing_lock_error, py::handle lock_lost_error) {
    indexing_lock_error_type = py::reinterpret_borrow<py::object>(indexing_lock_error).release().ptr();
    lock_lost_error_type = py::reinterpret_borrow<py::object>(lock_lost_error).release().ptr();
}

py::handle indexing_lock_error() { return indexing_lock_error_type; }
py::handle lock_lost_error() { return lock_lost_error_type; }

}  // namespace quillomar::redis
