#include "accessor.hpp"
#include "common/collectable.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"
#include "index_lock.hpp"
#include "redis_cache.hpp"
#include "search_cache_api.hpp"
#include "support.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::redis::IndexLock;
using qm::redis::RedisCache;

PYBIND11_MODULE(redis, m) {
    m.doc() = "Cache and indexing lock: JSON cache, search-result cache, fenced distributed locks "
              "and the repository indexing lock, all kept in Redis.";
    qm::redis::state.init(m, qm::with_settings);
    qm::import_cached("redis.asyncio");  // the client package: without it the module does not load

    m.def("_resolve_redis_result", &qm::redis::resolve_redis_result, py::arg("value"),
          "Await `value` when it is awaitable; otherwise return it unchanged.");

    py::class_<RedisCache>(m, "RedisCache", "Redis-backed cache with JSON values, search results and fenced locks.")
        .def(py::init<>())
        .def("connect", &RedisCache::connect, "Create the client from settings.redis_url and PING the server.")
        .def("close", &RedisCache::close, "Close the client (it stays held).")
        .def_property_readonly("client", &RedisCache::client, "The Redis client; RuntimeError when not connected.")
        .def_property_readonly("_client", &RedisCache::held_client)
        .def_property_readonly("_ttl", &RedisCache::default_ttl)
        .def("get", &RedisCache::get, py::arg("key"), "The JSON-decoded value under `key`, or None.")
        .def("set", &RedisCache::set, py::arg("key"), py::arg("value"), py::arg("ttl") = py::none(),
             "Store `value` as JSON text under `key`, expiring after `ttl` seconds (default: the cache TTL).")
        .def("delete", &RedisCache::delete_key, py::arg("key"), "Delete `key`.")
        .def("delete_pattern", &RedisCache::delete_pattern, py::arg("pattern"),
             "Delete every key matching the glob `pattern`; returns how many the server removed.")
        .def("count_pattern", &RedisCache::count_pattern, py::arg("pattern"),
             "Count the keys the scan reports for the glob `pattern`.")
        .def("invalidate_file", &RedisCache::invalidate_file, py::arg("file_path"),
             "Delete the keys holding `file_path` between colons and the key 'file:<file_path>'.")
        .def("_make_search_key", &RedisCache::make_search_key, py::arg("query"), py::arg("search_type"))
        .def("get_search_results", &RedisCache::get_search_results, py::arg("query"), py::arg("search_type"),
             "The cached results of a search, or None.")
        .def("cache_search_results", &RedisCache::cache_search_results, py::arg("query"), py::arg("search_type"),
             py::arg("results"), "Cache the results of a search for the cache TTL.")
        .def("invalidate_search_cache", &RedisCache::invalidate_search_cache, py::arg("repo") = py::none(),
             "Delete cached search results: all, or those of every search that can include `repo`.")
        .def("clear_all_runtime_state", &RedisCache::clear_all_runtime_state,
             "Delete every cached search result, lock and fencing counter; returns the count per pattern.")
        .def("acquire_lock", &RedisCache::acquire_lock, py::arg("lock_name"), py::arg("ttl_seconds") = py::none(),
             py::arg("owner_id") = py::none(), "Take the lock; returns the owner id, or None when it is held.")
        .def("acquire_lock_with_token", &RedisCache::acquire_lock_with_token, py::arg("lock_name"),
             py::arg("ttl_seconds") = py::none(), py::arg("owner_id") = py::none(),
             "Take the lock and mint a fencing token; returns (owner_id, token), or None when it is held.")
        .def("extend_lock", &RedisCache::extend_lock, py::arg("lock_name"), py::arg("owner_id"),
             py::arg("ttl_seconds") = py::none(), "Restart the lock's expiry when `owner_id` holds it.")
        .def("release_lock", &RedisCache::release_lock, py::arg("lock_name"), py::arg("owner_id"),
             "Delete the lock when `owner_id` holds it.")
        .def("force_release_lock", &RedisCache::force_release_lock, py::arg("lock_name"),
             "Delete the lock whoever holds it.")
        .def("is_locked", &RedisCache::is_locked, py::arg("lock_name"), "Whether the lock is held.")
        .def("is_lock_owner", &RedisCache::is_lock_owner, py::arg("lock_name"), py::arg("owner_id"),
             "Whether `owner_id` holds the lock.")
        .def("get_lock_info", &RedisCache::get_lock_info, py::arg("lock_name"),
             "{'name', 'ttl_remaining', 'owner'} of a held lock, or None.")
        .def("list_locks", &RedisCache::list_locks, py::arg("pattern") = "lock:index:*",
             "Lock information of every lock key matching `pattern`.");

    py::object indexing_lock_error = qm::redis::indexing_lock_error.define(
        m, "IndexingLockError", PyExc_Exception, "Raised when unable to acquire indexing lock.");
    qm::redis::lock_lost_error.define(m, "LockLostError", indexing_lock_error,
                                      "Raised when a previously acquired lock is no longer owned.");

    py::class_<IndexLock>(m, "IndexLock", py::custom_type_setup(qm::make_collectable<IndexLock>),
                          "Async context manager for indexing locks with heartbeat.")
        .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("redis_cache"),
             py::arg("repo_name"), py::arg("wait") = false, py::arg("wait_timeout") = py::none())
        .def_property_readonly("lock_lost", &IndexLock::lock_lost)
        .def_property_readonly("owner_id", &IndexLock::owner_id)
        .def_property_readonly("fencing_token", &IndexLock::fencing_token)
        .def("__aenter__", &IndexLock::enter)
        .def("__aexit__", &IndexLock::exit, py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"))
        .def("assert_held", &IndexLock::assert_held, py::arg("force") = false,
             "Check that the lock is still owned; LockLostError under strict enforcement when it is not.")
        .def("_wait_for_lock", &IndexLock::wait_for_lock)
        .def("_heartbeat_loop", &IndexLock::heartbeat_loop)
        .def_property_readonly("_redis", &IndexLock::redis)
        .def_property_readonly("_repo_name", &IndexLock::repo_name)
        .def_property_readonly("_lock_name", &IndexLock::lock_name)
        .def_property_readonly("_wait", &IndexLock::wait)
        .def_property_readonly("_wait_timeout", &IndexLock::wait_timeout)
        .def_property_readonly("_owner_id", &IndexLock::owner_id)
        .def_property_readonly("_fencing_token", &IndexLock::fencing_token)
        .def_property_readonly("_heartbeat_task", &IndexLock::heartbeat_task)
        .def_property_readonly("_lock_lost", &IndexLock::lock_lost)
        .def_property_readonly("_last_verified_monotonic", &IndexLock::last_verified_monotonic)
        .def_property_readonly("_enforcement", &IndexLock::enforcement)
        .def_property_readonly("_verify_interval_seconds", &IndexLock::verify_interval_seconds);

    m.attr("_redis_cache") = py::none();
    m.def("get_redis", &qm::redis::get_redis,
          "The process-wide RedisCache, connected on first use; a failed connection is retried on the next call.");
    qm::redis::publish_search_cache_api(m);
}
