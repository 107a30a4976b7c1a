#include "accessor.hpp"

#include "common/errors.hpp"
#include "support.hpp"

#include <exception>

namespace qm::redis {

qm::Coro get_redis() {
    py::object held = state.held("_redis_cache");
    if (!held.is_none()) co_return held;
    py::object cache = state.module().attr("RedisCache")();
    std::exception_ptr failure;
    try {
        co_await cache.attr("connect")();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!qm::is_cancel_or_exit(failure)) state.logger().warning("Failed to connect to Redis, will retry on next call");
        std::rethrow_exception(failure);
    }
    // Kept only now: a failed connection leaves nothing behind, so the next call tries again.
    co_return state.hold("_redis_cache", cache);
}

}  // namespace qm::redis
