"""The Redis connection, the JSON cache, pattern deletion and counting, and get_redis()."""
from __future__ import annotations

import asyncio
import json
import re

import pytest
import redis.exceptions

from quillomar.storage import redis as qredis

NOT_CONNECTED = re.escape("Redis not connected. Call connect() first.")


@pytest.mark.parametrize(
    "stored, expected",
    [(None, None), ("", None), ("false", False), ("0", 0), ("null", None), ('{"a": [1, "b"]}', {"a": [1, "b"]})],
)
async def test_get_decodes_stored_json_and_treats_missing_or_empty_as_none(cache, raw, stored, expected):
    if stored is not None:
        await raw.set("k", stored)
    assert await cache.get("k") == expected


async def test_set_stores_standard_json_text_and_get_reads_it_back(cache, raw):
    value = {"name": "Grüße", "items": [1, 2.5, None, True], "nested": {"z": 1, "a": 2}}
    await cache.set("k", value)
    assert await raw.get("k") == json.dumps(value)
    assert '"Gr\\u00fc\\u00dfe"' in await raw.get("k")
    assert await cache.get("k") == value


@pytest.mark.parametrize("ttl, expected", [(None, "default"), (0, "default"), (60, 60)])
async def test_set_expiry(cache, raw, ttl, expected):
    await raw.set("k", "old")  # no expiry: SET must replace both value and expiry
    await cache.set("k", [1], ttl)
    expected = cache._ttl if expected == "default" else expected
    assert expected - 2 <= await raw.ttl("k") <= expected


async def test_cache_ttl_is_read_from_settings_at_construction(settings, monkeypatch):
    monkeypatch.setattr(settings, "cache_ttl", 123)
    cache = qredis.RedisCache()
    monkeypatch.setattr(settings, "cache_ttl", 456)
    assert cache._ttl == 123


async def test_unencodable_value_and_undecodable_text_raise(cache, raw):
    with pytest.raises(TypeError):
        await cache.set("k", object())
    assert await raw.exists("k") == 0
    await raw.set("bad", "not json")
    with pytest.raises(json.JSONDecodeError):
        await cache.get("bad")


async def test_delete_removes_one_key(cache, raw):
    await raw.mset({"a": "1", "b": "2"})
    await cache.delete("a")
    assert await raw.keys("*") == ["b"]


async def test_delete_pattern_returns_server_count_and_spares_other_keys(cache, raw, commands):
    await raw.mset({"p:1": "x", "p:2": "x", "p:3": "x", "q:1": "x"})
    await commands.mark()
    assert await cache.delete_pattern("nothing:*") == 0
    assert await commands.since("del") == 0
    assert await cache.delete_pattern("p:*") == 3
    assert await commands.since("del") == 1
    assert await raw.keys("*") == ["q:1"]


async def test_count_pattern_counts_without_deleting(cache, raw):
    await raw.mset({f"c:{i}": "x" for i in range(250)} | {"other": "x"})
    assert await cache.count_pattern("c:*") == 250
    assert await cache.count_pattern("none:*") == 0
    assert await raw.dbsize() == 251


@pytest.mark.parametrize("path, lookalike", [
    ("src/[id].ts", "src/i.ts"),
    ("a*b?.py", "axxbz.py"),
    ("dir\\name.c", "dirname.c"),
])
async def test_invalidate_file_matches_the_path_literally(cache, raw, path, lookalike):
    doomed = [f"entity:{path}:42", f":{path}:", f"file:{path}"]
    kept = [f"entity:{lookalike}:42", f"file:{lookalike}", f"{path}:x", f"file:{path}.bak"]
    await raw.mset({key: "x" for key in doomed + kept})
    await cache.invalidate_file(path)
    assert sorted(await raw.keys("*")) == sorted(kept)


async def test_operations_without_connection_raise_before_touching_anything():
    cache = qredis.RedisCache()
    assert cache._client is None
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        cache.client
    calls = [cache.get("k"), cache.set("k", object()), cache.delete("k"), cache.delete_pattern("*"),
             cache.count_pattern("*"), cache.invalidate_file("f"),
             cache.get_search_results("q", "dense"), cache.cache_search_results("q", "dense", []),
             cache.invalidate_search_cache("api"), cache.invalidate_search_cache(), cache.clear_all_runtime_state(),
             cache.acquire_lock("n"), cache.acquire_lock_with_token("n"), cache.extend_lock("n", "o"),
             cache.release_lock("n", "o"), cache.force_release_lock("n"), cache.is_locked("n"),
             cache.is_lock_owner("n", "o"), cache.get_lock_info("n"), cache.list_locks()]
    for call in calls:
        with pytest.raises(RuntimeError, match=NOT_CONNECTED):
            await call
    await cache.close()


async def test_close_keeps_the_closed_client(cache):
    client = cache.client
    await cache.close()
    assert cache.client is client
    await cache.close()


async def test_connect_replaces_the_client_and_keeps_a_failed_one(settings, monkeypatch):
    cache = qredis.RedisCache()
    await cache.connect()
    first = cache.client
    monkeypatch.setattr(settings, "redis_url", "redis://127.0.0.1:1/0")
    with pytest.raises(redis.exceptions.ConnectionError):
        await cache.connect()
    assert cache.client is not first
    failed = cache.client
    monkeypatch.setattr(settings, "redis_url", "http://example.invalid")
    with pytest.raises(ValueError):
        await cache.connect()
    assert cache.client is failed
    await first.aclose()
    await failed.aclose()


class Pending:
    def __await__(self):
        yield
        return "later"


@pytest.mark.parametrize("value, expected", [(5, 5), (None, None), ("text", "text")])
async def test_resolve_redis_result_passes_ready_values(value, expected):
    assert await qredis._resolve_redis_result(value) == expected


async def test_resolve_redis_result_awaits_pending_values():
    async def reply():
        await asyncio.sleep(0)
        return [1, 2]
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(future.set_result, "done")
    assert await qredis._resolve_redis_result(reply()) == [1, 2]
    assert await qredis._resolve_redis_result(future) == "done"
    assert await qredis._resolve_redis_result(Pending()) == "later"


@pytest.fixture
def empty_slot(monkeypatch):
    monkeypatch.setattr(qredis, "_redis_cache", None)


@pytest.mark.usefixtures("empty_slot")
async def test_get_redis_connects_once_and_reuses_the_cache(settings, commands, module_log):
    await commands.mark()
    first = await qredis.get_redis()
    assert isinstance(first, qredis.RedisCache) and qredis._redis_cache is first
    pings = await commands.since("ping")
    assert pings == 1
    assert await qredis.get_redis() is first
    assert await commands.since("ping") == pings
    assert module_log() == []
    await first.close()


@pytest.mark.usefixtures("empty_slot")
async def test_get_redis_retries_after_a_failed_connection(private_redis, module_log):
    private_redis.stop()
    with pytest.raises(redis.exceptions.ConnectionError):
        await qredis.get_redis()
    assert qredis._redis_cache is None
    [record] = module_log()
    assert (record.levelname, record.getMessage()) == ("WARNING", "Failed to connect to Redis, will retry on next call")
    assert record.exc_info is None and record.args == ()
    private_redis.start()
    cache = await qredis.get_redis()
    assert qredis._redis_cache is cache
    assert await cache.client.ping()
    await cache.close()


@pytest.mark.usefixtures("empty_slot")
async def test_get_redis_cancelled_while_connecting_passes_through_silently(settings, monkeypatch, module_log):
    # A server that accepts connections and never answers keeps the handshake waiting.
    held = []
    silent = await asyncio.start_server(lambda reader, writer: held.append(writer), "127.0.0.1", 0)
    port = silent.sockets[0].getsockname()[1]
    monkeypatch.setattr(settings, "redis_url", f"redis://127.0.0.1:{port}/0?socket_timeout=30")
    task = asyncio.create_task(qredis.get_redis())
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert qredis._redis_cache is None
    assert module_log() == []
    for writer in held:
        writer.close()
    silent.close()
