// The process-wide RedisCache, kept in the module attribute `_redis_cache` once it has connected.
#pragma once

#include "common/coro.hpp"

namespace qm::redis {

qm::Coro get_redis();

}  // namespace qm::redis
