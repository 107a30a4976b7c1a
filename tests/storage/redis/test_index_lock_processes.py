"""The indexing lock shared by several OS processes on one real Redis."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

WORKER = Path(__file__).with_name("lock_worker.py")


def start_worker(redis_url: str, *args: str, **settings: str) -> subprocess.Popen:
    env = dict(os.environ, QUILLOMAR_REDIS_URL=redis_url)
    env.update({f"QUILLOMAR_{name.upper()}": value for name, value in settings.items() if name.islower()})
    env.update({name: value for name, value in settings.items() if name.isupper()})
    return subprocess.Popen([sys.executable, str(WORKER), *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process: subprocess.Popen) -> dict:
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


async def test_four_processes_never_hold_the_lock_together_and_tokens_only_grow(raw, redis_url):
    processes, rounds = 4, 250
    workers = [start_worker(redis_url, "contend", "shared", str(rounds), lock_wait_poll_interval="0.002")
               for _ in range(processes)]
    await raw.rpush("go", *["go"] * processes)
    results = [finish(worker) for worker in workers]

    events = [event.split() for event in await raw.lrange("events", 0, -1)]
    assert len(events) == 2 * processes * rounds
    entries, exits = events[0::2], events[1::2]
    assert all(kind == "in" for kind, *_ in entries) and all(kind == "out" for kind, *_ in exits)
    # Each hold is logged entering and leaving with nothing from another holder in between.
    assert [(token, pid) for _, token, pid, _ in entries] == [(token, pid) for _, token, pid in exits]
    assert {holders for *_, holders in entries} == {"1"}
    tokens = [int(token) for _, token, *_ in entries]
    assert tokens == list(range(1, processes * rounds + 1))
    assert all(len(result["tokens"]) == rounds and result["log"] == [] for result in results)
    assert await raw.exists("lock:index:shared") == 0


@pytest.mark.parametrize("enforcement", ["strict", "best_effort"])
async def test_holder_starved_past_the_expiry_loses_the_lock(raw, redis_url, enforcement):
    timing = dict(lock_ttl="1", lock_heartbeat_interval="0.3", lock_verify_interval_seconds="1",
                  lock_wait_poll_interval="0.05", lock_enforcement=enforcement)
    holder = start_worker(redis_url, "starve", "repo", STARVE_SECONDS="2.5", **timing)
    await raw.blpop(["held"], timeout=30)
    contender = start_worker(redis_url, "take_over", "repo", **timing)
    await raw.blpop(["taken"], timeout=30)
    starved = finish(holder)
    await raw.rpush("done", "1")
    took_over = finish(contender)

    assert took_over["token"] > starved["token"]
    assert starved["lock_lost"] is True
    lost = f"Lock 'index:repo' is no longer owned by this process (owner token {starved['owner']})"
    warnings = [message for level, message in starved["log"] if level == "WARNING"]
    if enforcement == "strict":
        assert (starved["outcome"], warnings) == (f"LockLostError: {lost}", [])
    else:
        assert (starved["outcome"], warnings) == ("returned", [f"{lost}; continuing due to best_effort enforcement"])
    assert took_over["log"] == []
