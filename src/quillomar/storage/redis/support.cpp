#include "support.hpp"

#include "common/coro.hpp"
#include "common/py.hpp"

namespace qm::redis {

qm::Coro resolve_redis_result(py::object value) {
    if (!qm::is_awaitable(value)) co_return value;
    co_return co_await value;
}

}  // namespace qm::redis
