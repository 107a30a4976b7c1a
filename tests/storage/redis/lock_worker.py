"""One indexer process for the multi-process lock tests; prints a JSON summary on its last line.

    lock_worker.py contend <repo> <rounds>   take and release the lock <rounds> times, logging
                                             each hold in the Redis list "events"
    lock_worker.py starve <repo>             take the lock, block the event loop past the lock's
                                             expiry, then check ownership once
    lock_worker.py take_over <repo>          wait for the lock, report its token, hold it until
                                             the list "done" gets an item

Settings come from the QUILLOMAR_* environment, like the host's.
"""
from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
import time

from quillomar.storage.redis import IndexLock, LockLostError, get_redis


class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append([record.levelname, record.getMessage()])


async def contend(repo: str, rounds: int) -> dict:
    cache = await get_redis()
    client = cache.client
    await client.blpop(["go"], timeout=30)
    tokens = []
    for _ in range(rounds):
        async with IndexLock(cache, repo, wait=True, wait_timeout=60) as lock:
            holders = await client.incr("holders")
            await client.rpush("events", f"in {lock.fencing_token} {os.getpid()} {holders}")
            await asyncio.sleep(0)
            await client.decr("holders")
            await client.rpush("events", f"out {lock.fencing_token} {os.getpid()}")
            tokens.append(lock.fencing_token)
    return {"tokens": tokens}


async def starve(repo: str) -> dict:
    cache = await get_redis()
    async with IndexLock(cache, repo) as lock:
        token, owner = lock.fencing_token, lock.owner_id
        await cache.client.rpush("held", str(token))
        time.sleep(float(os.environ["STARVE_SECONDS"]))  # the heartbeat cannot run meanwhile
        try:
            await lock.assert_held()
            outcome = "returned"
        except LockLostError as error:
            outcome = f"LockLostError: {error}"
        return {"token": token, "owner": owner, "outcome": outcome, "lock_lost": lock.lock_lost}


async def take_over(repo: str) -> dict:
    cache = await get_redis()
    async with IndexLock(cache, repo, wait=True, wait_timeout=30) as lock:
        await cache.client.rpush("taken", str(lock.fencing_token))
        await cache.client.blpop(["done"], timeout=30)
        return {"token": lock.fencing_token}


def main() -> None:
    collect = Collect()
    logging.getLogger("quillomar.storage.redis").addHandler(collect)
    logging.getLogger("quillomar.storage.redis").setLevel(logging.DEBUG)
    mode, repo, *rest = sys.argv[1:]
    work = {"contend": lambda: contend(repo, int(rest[0])), "starve": lambda: starve(repo),
            "take_over": lambda: take_over(repo)}[mode]
    summary = asyncio.run(work())
    summary["log"] = collect.records
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
