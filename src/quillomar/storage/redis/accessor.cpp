#include "accessor.hpp"

#include "common/errors.hpp"
#include "support.hpp"

#include <exception>

namespace quillomar::redis {

qm::Coro get_redis(py::module_ module) {
    py::object held = module.attr("_redis_cache");
    if (!held.is_none()) co_return held;
    py::object cache = module.attr("RedisCache")();
    std::exception_ptr failure;
    try {
        co_await cache.attr("connect")();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!qm::is_cancel_or_exit(failure)) logger().warning("Failed to connect to Redis, will retry on next call");
        std::rethrow_exception(failure);
    }
    module.attr("_redis_cache") = cache;
    co_return py::object(module.attr("_redis_cache"));
}

}  // namespace quillomar::redis
