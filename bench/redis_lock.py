"""Cost of the Redis module's hot calls against the same redis-py asyncio calls in plain Python.

    .venv/bin/python bench/redis_lock.py [--ops N] [--rounds R]

Uses the Redis at QUILLOMAR_REDIS_URL, or starts a private one. Each case runs alternating rounds
of the module and of the plain version on one client and one server; the figure per case is the
median time per operation over the rounds, and the ratio is module / plain (target: at most 1.10).
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import harness
import qm_services

# The module's three lock scripts, as it sends them.
ACQUIRE = """
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', tonumber(ARGV[2])) then
    local token = redis.call('INCR', KEYS[2])
    return {1, token}
end
return {0, 0}
"""
RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
    return redis.call('DEL', KEYS[1])
end
return 0
"""

HITS = [{"id": str(i), "score": 1.0 / (i + 1), "name": f"function_{i}", "entity_type": "function",
         "file": f"src/module_{i}.py", "start_line": 10 * i, "end_line": 10 * i + 9,
         "text": "def f(x):\n    return x * 2  # ünïcode\n" * 4, "language": "python", "repo": "api",
         "indexed_at": "2024-01-01T00:00:00+00:00"} for i in range(10)]


def plain_cases(client, settings):
    """What the module does, written directly against redis-py."""

    async def acquire_release():
        owner = str(uuid.uuid4())
        reply = await client.eval(ACQUIRE, 2, "lock:bench", "lock_token:bench", owner, settings.lock_ttl)
        assert isinstance(reply, list) and len(reply) >= 2 and int(reply[0]) == 1
        pair = (owner, int(reply[1]))
        released = await client.eval(RELEASE, 1, "lock:bench", pair[0])
        assert int(released) > 0

    async def get_hit():
        text = await client.get("bench:hit")
        assert text not in (None, "") and json.loads(text)

    async def set_value():
        await client.set("bench:set", json.dumps(HITS), ex=settings.cache_ttl)

    return {"acquire+release": acquire_release, "get hit": get_hit, "set": set_value}


def module_cases(cache):
    async def acquire_release():
        owner, _ = await cache.acquire_lock_with_token("bench")
        assert await cache.release_lock("bench", owner)

    async def get_hit():
        assert await cache.get("bench:hit")

    async def set_value():
        await cache.set("bench:set", HITS)

    return {"acquire+release": acquire_release, "get hit": get_hit, "set": set_value}


async def timed(operation, ops: int) -> float:
    start = time.perf_counter()
    for _ in range(ops):
        await operation()
    return (time.perf_counter() - start) / ops


async def run(ops: int, rounds: int) -> None:
    from quillomar.config import settings
    from quillomar.storage.redis import RedisCache

    cache = RedisCache()
    await cache.connect()
    await cache.client.set("bench:hit", json.dumps(HITS))
    plain, ours = plain_cases(cache.client, settings), module_cases(cache)
    print(f"redis {settings.redis_url}, {ops} operations x {rounds} rounds, median per operation")
    print(f"{'case':<16}{'module us':>12}{'plain us':>12}{'ratio':>8}")
    for name in plain:
        await timed(plain[name], ops // 10)
        await timed(ours[name], ops // 10)
        module_times, plain_times = [], []
        for round_number in range(rounds):
            # Alternating which goes first keeps drift of the machine out of the ratio.
            if round_number % 2:
                plain_times.append(await timed(plain[name], ops))
                module_times.append(await timed(ours[name], ops))
            else:
                module_times.append(await timed(ours[name], ops))
                plain_times.append(await timed(plain[name], ops))
        module_us, plain_us = statistics.median(module_times) * 1e6, statistics.median(plain_times) * 1e6
        print(f"{name:<16}{module_us:>12.1f}{plain_us:>12.1f}"
              f"{harness.ratio_text(module_us, plain_us, '>8.3f', names=('module', 'plain'))}")
    await cache.client.delete("bench:hit", "bench:set", "lock_token:bench")
    await cache.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    server = None
    if "QUILLOMAR_REDIS_URL" not in os.environ:
        server = qm_services.RedisServer(workdir=Path(tempfile.mkdtemp(prefix="bench-redis-"))).start()
        os.environ["QUILLOMAR_REDIS_URL"] = server.url
    try:
        asyncio.run(run(args.ops, args.rounds))
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    main()
