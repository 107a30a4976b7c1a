#include "search_cache_api.hpp"

#include "accessor.hpp"
#include "redis_cache.hpp"
#include "support.hpp"

namespace qm::redis {
namespace {

qm::Coro get_search_results(py::handle cache, py::handle query, py::handle search_type, py::dict named) {
    return cache.cast<RedisCache&>().search_lookup(query, search_type, std::move(named));
}

qm::Coro cache_search_results(py::handle cache, py::handle query, py::handle search_type, py::handle results,
                              py::dict named) {
    return cache.cast<RedisCache&>().search_store(query, search_type, results, std::move(named));
}

}  // namespace

void publish_search_cache_api(py::module_& module) {
    static SearchCacheApi api;
    // Both references are kept for the life of the process, so the identity tests never meet a
    // reused address.
    api.get_redis_function = py::object(module.attr("get_redis")).release();
    api.get_redis = &get_redis;
    api.cache_type = py::type::of<RedisCache>().release();
    api.get_search_results = &get_search_results;
    api.cache_search_results = &cache_search_results;
    module.attr("_search_cache_api") = py::capsule(&api, search_cache_api_capsule);
}

}  // namespace qm::redis
