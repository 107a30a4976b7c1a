"""The repository indexing lock: entry and waiting, the heartbeat, ownership checks, exit, and how
each of them meets cancellation and Redis failures."""
from __future__ import annotations

import asyncio
import gc
import logging
import re
import time
import weakref

import pytest
import redis.exceptions

from quillomar.storage import redis as qredis
from quillomar.storage.redis import IndexingLockError, IndexLock, LockLostError

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
BUSY = ("Repository '{}' is already being indexed. Use --wait to wait for lock, "
        "or 'quillomar locks clear' to force.")


def messages(records, level=None):
    return [(r.levelname, r.getMessage()) for r in records if level is None or r.levelname == level]


@pytest.fixture
def fast_heartbeat(settings, monkeypatch):
    monkeypatch.setattr(settings, "lock_heartbeat_interval", 0.05)
    return settings


async def until(predicate, timeout=10.0):
    """Polls a condition that a background task will make true; the timeout only guards against a hang."""
    async with asyncio.timeout(timeout):
        while not await predicate():
            await asyncio.sleep(0.01)


def test_error_classes():
    assert issubclass(LockLostError, IndexingLockError)
    assert IndexingLockError.__bases__ == (Exception,) and not issubclass(IndexingLockError, RuntimeError)
    assert IndexingLockError.__doc__ == "Raised when unable to acquire indexing lock."
    assert LockLostError.__doc__ == "Raised when a previously acquired lock is no longer owned."
    assert IndexLock.__doc__ == "Async context manager for indexing locks with heartbeat."


async def test_entry_takes_the_repository_lock_and_exit_releases_it(cache, raw):
    lock = IndexLock(cache, "my-repo")
    assert (lock._lock_name, lock.owner_id, lock.fencing_token, lock.lock_lost) == ("index:my-repo", None, None, False)
    async with lock as entered:
        assert entered is lock
        assert UUID4.match(lock.owner_id)
        assert await raw.get("lock:index:my-repo") == lock.owner_id
        assert lock.fencing_token == int(await raw.get("lock_token:index:my-repo")) == 1
        heartbeat = lock._heartbeat_task
        assert isinstance(heartbeat, asyncio.Task) and not heartbeat.done()
    assert await raw.exists("lock:index:my-repo") == 0
    assert (lock.owner_id, lock.fencing_token, lock.lock_lost) == (None, None, False)
    assert lock._heartbeat_task is heartbeat and heartbeat.cancelled()


async def test_successive_holders_and_reentry_get_consecutive_tokens(cache):
    seen = []
    first = IndexLock(cache, "r")
    for lock in (first, IndexLock(cache, "r"), first):
        async with lock:
            seen.append((lock.owner_id, lock.fencing_token))
    assert [token for _, token in seen] == [1, 2, 3]
    assert len({owner for owner, _ in seen}) == 3


async def test_busy_lock_without_waiting_fails_after_one_attempt(cache, commands):
    async with IndexLock(cache, "my-repo"):
        second = IndexLock(cache, "my-repo")
        await commands.mark()
        with pytest.raises(IndexingLockError) as raised:
            await second.__aenter__()
        assert type(raised.value) is IndexingLockError
        assert str(raised.value) == BUSY.format("my-repo")
        assert await commands.since("eval") == 1
        assert (second.owner_id, second.fencing_token, second.lock_lost, second._heartbeat_task) == (None, None, False, None)


async def test_waiting_gives_up_at_the_timeout_with_the_busy_message(cache, settings, monkeypatch, commands):
    monkeypatch.setattr(settings, "lock_wait_poll_interval", 0.1)
    async with IndexLock(cache, "r"):
        waiting = IndexLock(cache, "r", wait=True, wait_timeout=0.5)
        await commands.mark()
        with pytest.raises(IndexingLockError, match=re.escape(BUSY.format("r"))):
            async with waiting:
                pass
        assert 1 <= await commands.since("eval") <= 5
        assert waiting._heartbeat_task is None


async def test_waiting_takes_the_lock_once_the_holder_leaves(cache, settings, monkeypatch):
    monkeypatch.setattr(settings, "lock_wait_poll_interval", 0.02)
    holder = IndexLock(cache, "r")
    await holder.__aenter__()
    token = holder.fencing_token
    waiting = asyncio.create_task(IndexLock(cache, "r", wait=True, wait_timeout=30).__aenter__())
    await asyncio.sleep(0.1)
    assert not waiting.done()
    await holder.__aexit__(None, None, None)
    lock = await waiting
    assert lock.fencing_token == token + 1
    await lock.__aexit__(None, None, None)


@pytest.mark.parametrize("wait_timeout, configured, expected", [(0, 7.5, 7.5), (None, 3, 3), (12, 99, 12)])
def test_wait_timeout_falls_back_to_the_setting(settings, monkeypatch, wait_timeout, configured, expected):
    monkeypatch.setattr(settings, "lock_wait_timeout", configured)
    assert IndexLock(None, "r", wait_timeout=wait_timeout)._wait_timeout == expected


def test_lock_wait_timeout_is_read_at_construction_even_without_waiting(settings, monkeypatch):
    monkeypatch.delattr(settings, "lock_wait_timeout")
    with pytest.raises(AttributeError):
        IndexLock(None, "r")
    assert IndexLock(None, "r", wait_timeout=5)._wait_timeout == 5


@pytest.mark.parametrize("wait_timeout, configured", [(-1, 30), (None, 0)])
async def test_non_positive_timeout_makes_no_attempt(cache, settings, monkeypatch, commands, wait_timeout, configured):
    monkeypatch.setattr(settings, "lock_wait_timeout", configured)
    await commands.mark()
    with pytest.raises(IndexingLockError):
        await IndexLock(cache, "r", wait=True, wait_timeout=wait_timeout).__aenter__()
    assert await commands.since("eval") == 0


@pytest.mark.parametrize("configured, policy, warned", [
    (" Best_Effort\n", "best_effort", None),
    ("STRICT", "strict", None),
    (None, "strict", "none"),
    ("lenient", "strict", "lenient"),
    (..., "strict", None),  # field absent
])
def test_enforcement_policy(settings, monkeypatch, module_log, configured, policy, warned):
    if configured is ...:
        monkeypatch.delattr(settings, "lock_enforcement")
    else:
        monkeypatch.setattr(settings, "lock_enforcement", configured)
    assert IndexLock(None, "r")._enforcement == policy
    expected = [] if warned is None else [("WARNING", f"Unknown lock enforcement policy '{warned}'; defaulting to strict")]
    assert messages(module_log()) == expected


@pytest.mark.parametrize("configured, interval", [(0, 1), (-5, 1), (2.9, 2), ("15", 15), (..., 10)])
def test_verify_interval(settings, monkeypatch, configured, interval):
    if configured is ...:
        monkeypatch.delattr(settings, "lock_verify_interval_seconds")
    else:
        monkeypatch.setattr(settings, "lock_verify_interval_seconds", configured)
    assert IndexLock(None, "r")._verify_interval_seconds == interval


@pytest.mark.parametrize("configured, error", [("2.5", ValueError), (None, TypeError)])
def test_unusable_verify_interval_fails_construction(settings, monkeypatch, configured, error):
    monkeypatch.setattr(settings, "lock_verify_interval_seconds", configured)
    with pytest.raises(error):
        IndexLock(None, "r")


async def test_unforced_checks_are_throttled_and_forced_ones_are_not(cache, settings, monkeypatch, commands):
    monkeypatch.setattr(settings, "lock_verify_interval_seconds", 1)
    async with IndexLock(cache, "r") as lock:
        entered_at = lock._last_verified_monotonic
        await commands.mark()
        await lock.assert_held()
        assert await commands.since("get") == 0
        for _ in range(3):
            await lock.assert_held(force=True)
        assert await commands.since("get") == 3
        assert lock._last_verified_monotonic > entered_at
        await asyncio.sleep(1.05)
        await commands.mark()
        await lock.assert_held()
        await lock.assert_held()
        assert await commands.since("get") == 1


@pytest.mark.parametrize("enforcement", ["strict", "best_effort"])
async def test_assertion_before_entry_and_after_exit_says_not_held(cache, settings, monkeypatch, module_log, enforcement):
    monkeypatch.setattr(settings, "lock_enforcement", enforcement)
    lock = IndexLock(cache, "r")
    for step in ("before", "after"):
        if step == "after":
            async with lock:
                pass
        if enforcement == "strict":
            with pytest.raises(LockLostError, match="^Lock 'index:r' is not held$"):
                await lock.assert_held(force=True)
        else:
            assert await lock.assert_held(force=True) is None
    expected = [("WARNING", "Lock 'index:r' is not held; continuing due to best_effort enforcement")] * 2
    assert messages(module_log()) == ([] if enforcement == "strict" else expected)


async def test_key_deleted_behind_the_holder_strict(cache, raw, commands, module_log):
    lock = IndexLock(cache, "r")
    async with lock:
        owner = lock.owner_id
        await raw.delete("lock:index:r")
        with pytest.raises(LockLostError, match=re.escape(
                f"Lock 'index:r' is no longer owned by this process (owner token {owner})")):
            await lock.assert_held(force=True)
        assert (lock.lock_lost, lock.owner_id, lock.fencing_token) == (True, None, None)
        await commands.mark()
        with pytest.raises(LockLostError, match="^Lock 'index:r' was lost$"):
            await lock.assert_held(force=True)
        assert await commands.since("get") == 0
    assert await commands.since("eval") == 0  # no release after a loss
    with pytest.raises(LockLostError, match="was lost"):
        await lock.assert_held()
    async with lock:  # a new acquisition does not reset the lost flag
        assert lock.lock_lost and lock.owner_id is not None and lock.fencing_token == 2
    assert module_log() == []


async def test_loss_under_best_effort_only_warns(cache, raw, settings, monkeypatch, module_log):
    monkeypatch.setattr(settings, "lock_enforcement", "best_effort")
    async with IndexLock(cache, "r") as lock:
        owner = lock.owner_id
        await raw.set("lock:index:r", "someone else")
        for _ in range(3):
            assert await lock.assert_held(force=True) is None
        assert lock.lock_lost
    assert messages(module_log()) == [
        ("WARNING", f"Lock 'index:r' is no longer owned by this process (owner token {owner}); "
                    "continuing due to best_effort enforcement"),
        ("WARNING", "Lock 'index:r' was lost; continuing due to best_effort enforcement"),
        ("WARNING", "Lock 'index:r' was lost; continuing due to best_effort enforcement"),
    ]


async def test_heartbeat_keeps_restarting_the_expiry(cache, raw, fast_heartbeat, monkeypatch, module_log):
    monkeypatch.setattr(fast_heartbeat, "lock_ttl", 5)
    async with IndexLock(cache, "r") as lock:
        await raw.expire("lock:index:r", 1000)

        async def extended():
            return await raw.ttl("lock:index:r") <= 5
        await until(extended)
        assert not lock._heartbeat_task.done() and not lock.lock_lost
    assert module_log() == []


async def test_heartbeat_records_a_refused_extension_and_ends(cache, raw, fast_heartbeat, commands, module_log):
    lock = IndexLock(cache, "r")
    async with lock:
        owner = lock.owner_id
        await raw.delete("lock:index:r")
        await asyncio.wait([lock._heartbeat_task])
        assert lock._heartbeat_task.result() is None
        assert (lock.lock_lost, lock.owner_id, lock.fencing_token) == (True, None, None)
        await commands.mark()
    assert await commands.since("eval") == 0
    [record] = module_log()
    assert (record.levelname, record.msg, record.args) == ("ERROR", "Lock '%s' lost — extend failed for owner %s",
                                                           ("index:r", owner))


async def test_heartbeat_failing_on_settings_makes_exit_raise_without_releasing(cache, raw, settings, monkeypatch):
    monkeypatch.delattr(settings, "lock_heartbeat_interval")
    lock = IndexLock(cache, "r")
    await lock.__aenter__()
    await asyncio.wait([lock._heartbeat_task])
    with pytest.raises(AttributeError):
        await lock.__aexit__(None, None, None)
    assert await raw.get("lock:index:r") == lock.owner_id is not None
    assert lock.fencing_token == 1


async def test_exit_never_suppresses_the_guarded_error(cache, raw):
    with pytest.raises(ValueError, match="boom"):
        async with IndexLock(cache, "r"):
            raise ValueError("boom")
    assert await raw.exists("lock:index:r") == 0


async def test_cancelled_holder_releases_the_lock_and_stays_cancelled(cache, raw):
    entered = asyncio.Event()

    async def hold():
        async with IndexLock(cache, "r"):
            entered.set()
            await asyncio.sleep(3600)
    task = asyncio.create_task(hold())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert await raw.exists("lock:index:r") == 0


class SlowToStopCache(qredis.RedisCache):
    """An extension that takes a while to wind down after its cancellation (a real Redis cannot be
    made to do that on demand), so that a cancellation can reach the holder while exit waits."""

    def __init__(self):
        super().__init__()
        self.extending = asyncio.Event()
        self.winding_down = asyncio.Event()

    async def extend_lock(self, lock_name, owner_id, ttl_seconds=None):
        self.extending.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            self.winding_down.set()
            await asyncio.sleep(0.05)
            raise


async def test_holder_cancelled_while_exit_stops_the_heartbeat(raw, fast_heartbeat):
    cache = SlowToStopCache()
    await cache.connect()
    lock = IndexLock(cache, "r")

    async def hold():
        async with lock:
            await cache.extending.wait()
    task = asyncio.create_task(hold())
    await cache.winding_down.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert await raw.exists("lock:index:r") == 0
    assert lock.owner_id is None and not lock.lock_lost
    await cache.close()


async def test_exit_during_an_extension_in_flight(cache, raw, fast_heartbeat, module_log):
    async with IndexLock(cache, "r") as lock:
        await raw.client_pause(700, all=False)  # holds back every script, the extension included
        await asyncio.sleep(0.2)
    assert not lock.lock_lost and lock._heartbeat_task.cancelled()
    assert await raw.exists("lock:index:r") == 0
    assert module_log() == []


async def test_cancelled_wait_leaves_nothing_behind(cache, raw, settings, monkeypatch):
    monkeypatch.setattr(settings, "lock_wait_poll_interval", 0.02)
    async with IndexLock(cache, "r") as holder:
        waiting = IndexLock(cache, "r", wait=True, wait_timeout=30)
        task = asyncio.create_task(waiting.__aenter__())
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert (waiting.owner_id, waiting.fencing_token, waiting._heartbeat_task) == (None, None, None)
        assert await raw.get("lock:index:r") == holder.owner_id


async def test_entry_on_an_unconnected_cache(settings):
    lock = IndexLock(qredis.RedisCache(), "r")
    with pytest.raises(RuntimeError, match=re.escape("Redis not connected. Call connect() first.")):
        await lock.__aenter__()
    assert (lock.owner_id, lock._heartbeat_task) == (None, None)


async def test_lock_objects_are_collected_after_use(cache):
    lock = IndexLock(cache, "r")
    async with lock:
        pass
    ref = weakref.ref(lock)
    del lock
    gc.collect()
    assert ref() is None


# --- Redis failing under a held lock (a private server the test stops or restarts) ---

@pytest.fixture
async def private_cache(private_redis):
    cache = qredis.RedisCache()
    await cache.connect()
    yield cache
    await cache.close()


async def test_acquisition_error_propagates_and_stores_nothing(private_redis, private_cache):
    private_redis.stop()
    lock = IndexLock(private_cache, "r", wait=True, wait_timeout=5)
    with pytest.raises(redis.exceptions.ConnectionError):
        await lock.__aenter__()
    assert (lock.owner_id, lock._heartbeat_task) == (None, None)


async def test_outage_during_a_forced_check(private_redis, private_cache, module_log):
    lock = IndexLock(private_cache, "r")
    async with lock:
        owner = lock.owner_id
        private_redis.stop()
        with pytest.raises(LockLostError, match=re.escape(f"no longer owned by this process (owner token {owner})")):
            await lock.assert_held(force=True)
        assert (lock.lock_lost, lock.owner_id, lock.fencing_token) == (True, None, None)
        with pytest.raises(LockLostError, match="was lost"):
            await lock.assert_held(force=True)
    record, release = module_log()
    assert (record.levelname, record.msg) == ("ERROR", "Lock '%s' ownership check failed (Redis error): %s")
    assert record.args[0] == "index:r" and record.args[1]
    # Redis never confirmed the loss, so exit tried to free the key; with the server down that is
    # only a warning, never an error that would replace the holder's own.
    assert (release.levelname, release.msg) == ("WARNING", "Lock '%s' could not be released after its loss: %s")


async def test_outage_seen_by_the_heartbeat(private_redis, private_cache, fast_heartbeat, module_log):
    lock = IndexLock(private_cache, "r")
    async with lock:
        owner = lock.owner_id
        private_redis.stop()
        await asyncio.wait([lock._heartbeat_task])
        assert (lock.lock_lost, lock.owner_id) == (True, None)
    failed, lost, release = module_log()
    assert (failed.levelname, failed.msg, failed.args[0]) == ("ERROR", "Lock '%s' heartbeat failed (Redis error): %s",
                                                              "index:r")
    assert (lost.levelname, lost.args) == ("ERROR", ("index:r", owner))
    assert release.levelname == "WARNING"


async def test_restart_while_held_is_reported_as_a_loss(private_redis, private_cache):
    async with IndexLock(private_cache, "r") as lock:
        private_redis.stop()
        private_redis.start()
        with pytest.raises(LockLostError, match="no longer owned"):
            await lock.assert_held(force=True)
    async with IndexLock(private_cache, "r") as again:
        assert again.fencing_token == 2  # the counter outlives the restart


async def test_release_error_at_exit_propagates_and_keeps_the_fields(private_redis, private_cache):
    lock = IndexLock(private_cache, "r")
    await lock.__aenter__()
    owner, token = lock.owner_id, lock.fencing_token
    private_redis.stop()
    with pytest.raises(redis.exceptions.ConnectionError):
        await lock.__aexit__(None, None, None)
    assert (lock.owner_id, lock.fencing_token) == (owner, token)
    assert lock._heartbeat_task.cancelled()


# --- A holder whose loop is too busy for the heartbeat ---

class CheckOutlivedByTheHeartbeat(qredis.RedisCache):
    """An ownership check still in flight when the heartbeat's extension times out."""

    async def extend_lock(self, lock_name, owner_id, ttl_seconds=None):
        raise redis.exceptions.TimeoutError("Timeout reading from 127.0.0.1")

    async def is_lock_owner(self, lock_name, owner_id):
        answer = await super().is_lock_owner(lock_name, owner_id)
        await asyncio.sleep(0.3)
        return answer


async def test_a_loss_recorded_during_a_check_fails_the_check(raw, fast_heartbeat):
    cache = CheckOutlivedByTheHeartbeat()
    await cache.connect()
    try:
        with pytest.raises(LockLostError, match="was lost"):
            async with IndexLock(cache, "r") as lock:
                await lock.assert_held(force=True)
                pytest.fail("the check returned with no fencing token left to write with")
        assert lock.lock_lost and lock.fencing_token is None
        # Redis never said the key was gone: leaving the lock frees it for the next indexer.
        assert await raw.exists("lock:index:r") == 0
    finally:
        await cache.close()


async def test_a_host_blocking_the_loop_past_the_redis_timeout(raw, fast_heartbeat, monkeypatch, module_log):
    monkeypatch.setattr(fast_heartbeat, "redis_url", fast_heartbeat.redis_url + "?socket_timeout=0.1")
    cache = qredis.RedisCache()
    await cache.connect()
    try:
        with pytest.raises(LockLostError):
            async with IndexLock(cache, "r") as lock:
                for _ in range(40):  # synchronous work between awaits, as a host's store calls are
                    time.sleep(0.15)
                    await asyncio.sleep(0)
                    await lock.assert_held()
        assert await raw.exists("lock:index:r") == 0
        async with IndexLock(cache, "r") as next_run:
            assert next_run.fencing_token == 2
    finally:
        await cache.close()
    assert any(r.msg == "Lock '%s' heartbeat failed (Redis error): %s" for r in module_log())
