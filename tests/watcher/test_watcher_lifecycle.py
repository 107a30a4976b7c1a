"""Running a watcher as a background task (start, stop, the done callback) or in the caller's own
task (watch_repository)."""
from __future__ import annotations

import asyncio

import pytest
from watcher_helpers import until_live, wait_until


@pytest.fixture
def counting_class(probed_class):
    class Counting(probed_class):
        drift_checks = 0

        def _check_fingerprint_drift(self):
            self.drift_checks += 1
            return super()._check_fingerprint_drift()

    return Counting


@pytest.fixture
def make_watcher(counting_class, recording_pipeline, repo, repo_name, arango, redis_slot):
    return lambda root=repo: counting_class(root, repo_name, debounce_ms=100, ingest_commits=False)


async def test_start_twice_warns_and_changes_nothing(make_watcher, log):
    watcher = make_watcher()
    await watcher.start()
    task = watcher._task
    await watcher.start()
    assert watcher._task is task and watcher.drift_checks == 1
    assert ("WARNING", "Watcher already running") in log()
    assert ("INFO", "File watcher launching in background") in log()
    await watcher.stop()


async def test_stop_on_a_watcher_never_started_only_logs(make_watcher, log):
    watcher = make_watcher()
    await watcher.stop()
    assert log() == [("INFO", "File watcher stopped")]
    assert watcher.is_running is False and watcher._task is None


async def test_stop_right_after_start_cancels_before_the_loop_begins(make_watcher, log):
    watcher = make_watcher()
    await watcher.start()
    task = watcher._task
    await watcher.stop()
    assert task.cancelled() and watcher._task is None
    assert log() == [("INFO", "File watcher launching in background"), ("INFO", "File watcher stopped")]


async def test_stop_on_a_running_watcher_ends_its_task(make_watcher, repo, log):
    watcher = make_watcher()
    await watcher.start()
    await until_live(watcher, repo, watcher._task)
    assert watcher.is_running
    await watcher.stop()
    assert watcher._task is None and watcher.is_running is False
    assert log()[-3:] == [("INFO", "File watcher cancelled"), ("INFO", "File watcher stopped"),
                          ("INFO", "File watcher stopped")]


async def test_stop_during_a_batch_releases_the_lock(make_watcher, repo, raw_redis, repo_name, log):
    watcher = make_watcher()
    entered, never = asyncio.Event(), asyncio.Event()

    async def hang(rel, lock):
        entered.set()
        await never.wait()

    watcher._pipeline.before_index = hang
    await watcher.start()
    await until_live(watcher, repo, watcher._task)
    (repo / "src/app.py").write_text("def main():\n    return 12\n")
    await asyncio.wait_for(entered.wait(), 60)
    assert await raw_redis.get(f"lock:index:{repo_name}") is not None
    await watcher.stop()
    assert await raw_redis.get(f"lock:index:{repo_name}") is None
    assert watcher._pipeline.handed() == []
    assert ("INFO", "File watcher cancelled") in log()


async def test_a_failed_background_watch_is_logged_at_error_level(make_watcher, tmp_path, records):
    watcher = make_watcher(tmp_path / "nowhere")
    await watcher.start()
    task = watcher._task
    await wait_until(lambda: task.done() and watcher._task is None, what="the task and its done callback")
    [failure] = [r for r in records() if r.getMessage() == "Watcher task finished with error"]
    assert failure.levelname == "ERROR" and isinstance(failure.exc_info[1], ValueError)
    assert watcher.is_running is False
    await watcher.stop()


async def test_start_after_the_task_ended_starts_a_new_one(make_watcher, tmp_path, repo):
    watcher = make_watcher(tmp_path / "nowhere")
    await watcher.start()
    first = watcher._task
    await wait_until(first.done, what="the failing task")
    await watcher.start()
    assert watcher._task is not None and watcher._task is not first and watcher.drift_checks == 2
    await watcher.stop()


async def test_stop_passes_on_a_cancellation_aimed_at_its_own_caller(watcher_module, recording_pipeline, repo, arango):
    release = asyncio.Event()

    class SlowToStop(watcher_module.FileWatcher):
        async def watch(self, callback=None):
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                await release.wait()  # winding down takes a while
                raise

    watcher = SlowToStop(repo)
    await watcher.start()
    await asyncio.sleep(0)
    stopper = asyncio.create_task(watcher.stop())
    await asyncio.sleep(0.05)
    stopper.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stopper
    release.set()
    await asyncio.sleep(0.05)

    other = SlowToStop(repo)
    await other.start()
    await asyncio.sleep(0)
    release.set()
    assert await other.stop() is None


async def test_watch_repository_uses_the_defaults_and_propagates_cancellation(
        watcher_module, recording_pipeline, repo, arango, redis_slot, monkeypatch):
    built = []
    real_class = watcher_module.FileWatcher

    class Recorded(real_class):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            built.append(self)

    monkeypatch.setattr(watcher_module, "FileWatcher", Recorded)
    task = asyncio.create_task(watcher_module.watch_repository(repo))
    await wait_until(lambda: built and built[0].is_running, what="the watch to start")
    watcher = built[0]
    assert (watcher._repo_name, watcher._debounce_ms, watcher._ingest_commits) == ("default", 500, None)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert watcher.is_running is False


async def test_watch_repository_raises_for_a_missing_root(watcher_module, recording_pipeline, tmp_path):
    with pytest.raises(ValueError, match="Repository path does not exist"):
        await watcher_module.watch_repository(tmp_path / "nowhere", "shop", ingest_commits=False)
