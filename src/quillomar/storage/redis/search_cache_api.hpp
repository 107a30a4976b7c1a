// The search-result cache as the package's other modules reach it from C++: the operations of
// get_redis() and of RedisCache's search cache, entered without a Python call, argument parsing or
// a coroutine object in between. A search served from the cache is about one Redis GET long, and
// these calls were a good part of the rest.
//
// The Redis module publishes a SearchCacheApi as the capsule `_search_cache_api` at load; a user
// imports it once, at its own load, with import_search_cache_api(). The entry points only stand in
// for the Python calls they mirror: a user still calls the Python objects when they are not what
// the Redis module bound (a get_redis replaced on the user's module, a subclass of RedisCache).
#pragma once

#include "common/coro.hpp"
#include "common/py.hpp"

#include <pybind11/pybind11.h>

namespace qm::redis {
namespace py = pybind11;

struct SearchCacheApi {
    // The function object bound as quillomar.storage.redis.get_redis, and what calling it does.
    py::handle get_redis_function;
    qm::Coro (*get_redis)();

    // The RedisCache class: an object of exactly this type has the module's own methods.
    py::handle cache_type;

    // cache.get_search_results(query, search_type, **named) and
    // cache.cache_search_results(query, search_type, results, **named), `cache` a RedisCache.
    qm::Coro (*get_search_results)(py::handle cache, py::handle query, py::handle search_type, py::dict named);
    qm::Coro (*cache_search_results)(py::handle cache, py::handle query, py::handle search_type,
                                     py::handle results, py::dict named);
};

inline constexpr char search_cache_api_capsule[] = "quillomar.storage.redis._search_cache_api";

// At the Redis module's load, once get_redis and RedisCache are bound: publishes the capsule.
void publish_search_cache_api(py::module_& module);

// The API of the Redis module, importing the module when needed; raises when it is missing.
inline const SearchCacheApi& import_search_cache_api() {
    return *static_cast<const SearchCacheApi*>(qm::imported_capsule(search_cache_api_capsule));
}

}  // namespace qm::redis
