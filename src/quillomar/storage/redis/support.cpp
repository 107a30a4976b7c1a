#include "support.hpp"

#include "common/py.hpp"

namespace qm::redis {

namespace {

bool is_awaitable(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_as_async && type->tp_as_async->am_await) return true;
    // Generator-based coroutines (types.coroutine) have no __await__ but can be awaited.
    return PyGen_Check(value.ptr()) && qm::truthy(qm::module_attr("inspect", "isawaitable")(value));
}

}  // namespace

qm::Coro resolve_redis_result(py::object value) {
    if (!is_awaitable(value)) co_return value;
    co_return co_await value;
}

}  // namespace qm::redis
