#include "redis_cache.hpp"

#include "common/py.hpp"
#include "support.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::redis {
namespace {

std::string escape_glob(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

RedisCache::RedisCache() : client_(py::none()), ttl_(state.setting("cache_ttl")) {}

qm::Coro RedisCache::connect() {
    py::object created = qm::module_attr("redis.asyncio", "from_url")(
        state.setting("redis_url"), py::arg("encoding") = "utf-8", py::arg("decode_responses") = true);
    // Kept even when the PING fails: the caller may inspect or close it.
    client_ = created;
    co_await resolve_redis_result(created.attr("ping")());
    co_return py::none();
}

qm::Coro RedisCache::close() {
    if (!client_.is_none()) co_await client_.attr("aclose")();
    co_return py::none();
}

py::object RedisCache::client() const {
    if (client_.is_none()) qm::raise_runtime_error("Redis not connected. Call connect() first.");
    return client_;
}

qm::Coro RedisCache::get(py::object key) {
    py::object text = co_await client().attr(qm::interned("get"))(key);
    if (qm::is_empty_text(text)) co_return py::none();
    co_return qm::json_loads(text);
}

qm::Coro RedisCache::set(py::object key, py::object value, py::object ttl) {
    py::object redis = client();
    py::object text = qm::json_dumps(value);
    py::object expiry = qm::truthy(ttl) ? ttl : ttl_;
    co_await redis.attr("set")(key, text, py::arg("ex") = expiry);
    co_return py::none();
}

qm::Coro RedisCache::delete_key(py::object key) {
    co_await client().attr("delete")(key);
    co_return py::none();
}

qm::Coro RedisCache::scan_keys(py::object pattern) {
    py::list keys;
    py::object scan = qm::aiter(client().attr("scan_iter")(py::arg("match") = pattern));
    while (std::optional<py::object> key = co_await qm::anext(scan)) keys.append(*key);
    co_return keys;
}

qm::Coro RedisCache::delete_keys(py::list keys) {
    if (keys.empty()) co_return 0;
    py::object removed = co_await resolve_redis_result(client().attr("delete")(*keys));
    co_return qm::as_int(removed);
}

qm::Coro RedisCache::delete_pattern(py::object pattern) {
    py::object keys = co_await scan_keys(pattern);
    co_return co_await delete_keys(keys);
}

qm::Coro RedisCache::count_pattern(py::object pattern) {
    py::object keys = co_await scan_keys(pattern);
    co_return py::len(keys);
}

qm::Coro RedisCache::invalidate_file(py::object file_path) {
    client();
    std::string path = escape_glob(qm::to_str(file_path));
    co_await delete_pattern(py::str("*:" + path + ":*"));
    co_await delete_pattern(py::str("file:" + path));
    co_return py::none();
}

}  // namespace qm::redis
