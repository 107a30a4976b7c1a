"""One common layer per process: the coroutines of every extension module are of one type, and a
coroutine of one module awaits another module's as its own."""
from __future__ import annotations

import uuid

import _quillomar_coro_peer as peer
import _quillomar_coro_probe as probe
from quillomar.storage import redis as qredis


def test_coroutines_of_every_module_are_of_one_type():
    coroutines = [probe.add(1, 2), peer.add(1, 2), qredis.RedisCache().close()]
    try:
        types = {type(coroutine) for coroutine in coroutines}
        assert len(types) == 1
        (coroutine_type,) = types
        assert (coroutine_type.__module__, coroutine_type.__qualname__) == ("quillomar", "Coroutine")
    finally:
        for coroutine in coroutines:
            coroutine.close()


async def test_a_coroutine_awaits_another_modules_coroutines():
    assert await probe.await_value(peer.add(2, 3)) == 5
    assert await probe.await_value(peer.sleep_zero()) is None
    assert await probe.nested(2) == 2  # and its own, for comparison


async def test_a_coroutine_awaits_a_real_modules_coroutines_doing_io():
    cache = qredis.RedisCache()
    await probe.await_value(cache.connect())
    key = f"one-bridge-{uuid.uuid4().hex}"
    try:
        await probe.await_value(cache.set(key, {"a": [1, 2]}, 60))
        assert await probe.await_value(cache.get(key)) == {"a": [1, 2]}
        await probe.await_value(cache.delete(key))
        assert await probe.await_value(cache.get(key)) is None
    finally:
        await cache.close()
