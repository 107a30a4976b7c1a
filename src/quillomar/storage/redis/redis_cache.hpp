// RedisCache: one asynchronous Redis client and everything the system keeps in Redis through it:
// JSON values with expiry (cache.cpp), cached search results (search_cache.cpp) and named locks
// with fencing tokens (locks.cpp).
#pragma once

#include "common/coro.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace qm::redis {
namespace py = pybind11;

class RedisCache {
public:
    RedisCache();

    qm::Coro connect();
    qm::Coro close();
    py::object client() const;

    qm::Coro get(py::object key);
    qm::Coro set(py::object key, py::object value, py::object ttl);
    qm::Coro delete_key(py::object key);
    qm::Coro delete_pattern(py::object pattern);
    qm::Coro count_pattern(py::object pattern);
    qm::Coro invalidate_file(py::object file_path);

    // The key of a search whose further named arguments are the dict `named`.
    static std::string search_key(py::handle query, py::handle search_type, py::handle named);
    py::str make_search_key(py::object query, py::object search_type, py::kwargs named) const;
    qm::Coro get_search_results(py::object query, py::object search_type, py::kwargs named);
    qm::Coro cache_search_results(py::object query, py::object search_type, py::object results, py::kwargs named);
    qm::Coro invalidate_search_cache(py::object repo);
    qm::Coro clear_all_runtime_state();
    // get_search_results and cache_search_results for another module's search (search_cache_api.hpp):
    // the key is made at once and the coroutine of the GET or SET itself is handed back, so the
    // caller awaits that directly, one coroutine fewer between it and the client.
    qm::Coro search_lookup(py::handle query, py::handle search_type, py::dict named);
    qm::Coro search_store(py::handle query, py::handle search_type, py::handle results, py::dict named);

    qm::Coro acquire_lock(py::object lock_name, py::object ttl_seconds, py::object owner_id);
    qm::Coro acquire_lock_with_token(py::object lock_name, py::object ttl_seconds, py::object owner_id);
    qm::Coro extend_lock(py::object lock_name, py::object owner_id, py::object ttl_seconds);
    qm::Coro release_lock(py::object lock_name, py::object owner_id);
    qm::Coro force_release_lock(py::object lock_name);
    qm::Coro is_locked(py::object lock_name);
    qm::Coro is_lock_owner(py::object lock_name, py::object owner_id);
    qm::Coro get_lock_info(py::object lock_name);
    qm::Coro list_locks(py::object pattern);

    // The stored fields, for inspection from Python (`_client`, `_ttl`).
    py::object held_client() const { return client_; }
    py::object default_ttl() const { return ttl_; }

private:
    // cache.cpp: every key the server's scan reports for the glob `pattern`, as a list; and one
    // DEL of `keys`, answering how many the server removed (no request for no keys).
    qm::Coro scan_keys(py::object pattern);
    qm::Coro delete_keys(py::list keys);

    py::object client_;
    py::object ttl_;
};

}  // namespace qm::redis
