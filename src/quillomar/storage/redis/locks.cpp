#include "redis_cache.hpp"

#include "common/py.hpp"
#include "support.hpp"

#include <string>

namespace qm::redis {
namespace {

// The token is minted in the same script that takes the lock, so two holders can never share
// one and a later holder always gets a larger one. The counter key never gets an expiry.
constexpr const char* acquire_lock_with_token_script = R"lua(
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', tonumber(ARGV[2])) then
    local token = redis.call('INCR', KEYS[2])
    return {1, token}
end
return {0, 0}
)lua";

constexpr const char* extend_lock_script = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
    return redis.call('EXPIRE', KEYS[1], tonumber(ARGV[2]))
end
return 0
)lua";

constexpr const char* release_lock_script = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
    return redis.call('DEL', KEYS[1])
end
return 0
)lua";

// Owner ids go to Redis as they are, and redis-py's own encoding error would not say which
// argument was at fault.
py::object checked_owner(py::object owner_id) {
    if (qm::is_text(owner_id)) qm::utf8_text(owner_id, "owner_id");
    return owner_id;
}

py::str lock_key(py::handle lock_name) { return py::str("lock:" + qm::utf8_text(lock_name, "lock_name")); }
py::str token_key(py::handle lock_name) { return py::str("lock_token:" + qm::utf8_text(lock_name, "lock_name")); }

py::object owner_or_new(py::object owner_id) {
    if (!qm::is_empty_text(owner_id)) return checked_owner(owner_id);
    return py::str(qm::module_attr("uuid", "uuid4")());
}

py::object lock_ttl_or_setting(py::object ttl_seconds) {
    return qm::truthy(ttl_seconds) ? ttl_seconds : state.setting("lock_ttl");
}

bool is_positive(py::handle count) { return qm::to_int(count) > 0; }

}  // namespace

qm::Coro RedisCache::acquire_lock(py::object lock_name, py::object ttl_seconds, py::object owner_id) {
    py::object owner = owner_or_new(owner_id);
    py::object ttl = lock_ttl_or_setting(ttl_seconds);
    py::object stored = co_await client().attr("set")(lock_key(lock_name), owner, py::arg("nx") = true,
                                                      py::arg("ex") = ttl);
    if (!qm::truthy(stored)) co_return py::none();
    co_return owner;
}

qm::Coro RedisCache::acquire_lock_with_token(py::object lock_name, py::object ttl_seconds, py::object owner_id) {
    py::object owner = owner_or_new(owner_id);
    py::object ttl = lock_ttl_or_setting(ttl_seconds);
    py::object reply = co_await resolve_redis_result(client().attr("eval")(
        acquire_lock_with_token_script, 2, lock_key(lock_name), token_key(lock_name), owner, ttl));
    if (!qm::is_list(reply) && !qm::is_tuple(reply)) co_return py::none();
    if (py::len(reply) < 2 || qm::to_int(reply[py::int_(0)]) != 1) co_return py::none();
    co_return py::make_tuple(owner, qm::as_int(reply[py::int_(1)]));
}

qm::Coro RedisCache::extend_lock(py::object lock_name, py::object owner_id, py::object ttl_seconds) {
    py::object ttl = lock_ttl_or_setting(ttl_seconds);
    py::object reply = co_await resolve_redis_result(
        client().attr("eval")(extend_lock_script, 1, lock_key(lock_name), checked_owner(owner_id), ttl));
    co_return qm::truthy(reply);
}

qm::Coro RedisCache::release_lock(py::object lock_name, py::object owner_id) {
    py::object reply = co_await resolve_redis_result(
        client().attr("eval")(release_lock_script, 1, lock_key(lock_name), checked_owner(owner_id)));
    co_return is_positive(reply);
}

qm::Coro RedisCache::force_release_lock(py::object lock_name) {
    py::object removed = co_await resolve_redis_result(client().attr("delete")(lock_key(lock_name)));
    co_return is_positive(removed);
}

qm::Coro RedisCache::is_locked(py::object lock_name) {
    py::object count = co_await resolve_redis_result(client().attr("exists")(lock_key(lock_name)));
    co_return is_positive(count);
}

qm::Coro RedisCache::is_lock_owner(py::object lock_name, py::object owner_id) {
    py::object stored = co_await resolve_redis_result(client().attr("get")(lock_key(lock_name)));
    co_return stored.equal(owner_id);
}

qm::Coro RedisCache::get_lock_info(py::object lock_name) {
    py::str key = lock_key(lock_name);
    py::object remaining = co_await client().attr("ttl")(key);
    // -2: no such key; -1: a key without expiry, which no lock operation creates.
    if (qm::to_int(remaining) < 0) co_return py::none();
    py::object owner = co_await client().attr("get")(key);
    py::dict info;
    info["name"] = lock_name;
    info["ttl_remaining"] = remaining;
    info["owner"] = owner;
    co_return info;
}

qm::Coro RedisCache::list_locks(py::object pattern) {
    py::list locks;
    py::object keys = co_await scan_keys(pattern);
    for (py::handle key : keys) {
        std::string name = qm::to_str(key);
        if (name.starts_with("lock:")) name.erase(0, 5);
        py::object info = co_await get_lock_info(py::str(name));
        if (!info.is_none()) locks.append(info);
    }
    co_return locks;
}

}  // namespace qm::redis
