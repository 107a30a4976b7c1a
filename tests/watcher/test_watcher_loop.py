"""The watch loop on real files, real watchfiles and a real Redis: every relevant change reaches the
pipeline under the repository's indexing lock and its fencing token, or waits until it can."""
from __future__ import annotations

import asyncio
import importlib
import os
import shutil

import pytest
import qm_services
import redis.asyncio as aioredis
from watcher_helpers import until_live, wait_until, watching

LOCK_BUSY = "Could not acquire lock for {repo} — another index operation may be running. Retrying on next change."


@pytest.fixture
def make_watcher(probed_class, recording_pipeline, repo, repo_name, arango, redis_slot):
    def make(cls=None, **kwargs):
        return (cls or probed_class)(repo, repo_name, debounce_ms=kwargs.pop("debounce_ms", 100),
                                     ingest_commits=False, **kwargs)
    return make


def handed_paths(pipeline):
    return {call[:2] for call in pipeline.handed()}


async def test_edits_creations_deletions_and_renames_reach_the_pipeline_fenced(
        make_watcher, repo, raw_redis, repo_name, log):
    watcher = make_watcher()
    results = []
    expected = {("index", "src/app.py"), ("index", "src/fresh.py"), ("remove", "lib/core.go"),
                ("remove", "src/util.py"), ("index", "src/helpers.py")}
    async with watching(watcher, repo, results.append):
        pipeline = watcher._pipeline
        (repo / "src/app.py").write_text("def main():\n    return 42\n")
        (repo / "src/fresh.py").write_text("x = 1\n")
        (repo / "lib/core.go").unlink()
        (repo / "src/util.py").rename(repo / "src/helpers.py")
        (repo / "docs/notes.txt").write_text("changed\n")
        await wait_until(lambda: expected <= handed_paths(pipeline), what="every change to be handed off")
        await wait_until(lambda: ("commits", str(repo)) in pipeline.calls, what="maintenance")
    handed = pipeline.handed()
    assert {call[:2] for call in handed} == expected
    assert all(isinstance(token, int) and token > 0 and owner for _, _, token, owner in handed)
    assert [r["file"] for r in results] == [call[1] for call in handed]
    assert ("invalidate",) in pipeline.calls
    assert await raw_redis.get(f"lock:index:{repo_name}") is None
    assert ("INFO", f"Starting file watcher for {repo}") == log()[0]


async def test_a_batch_the_filter_empties_costs_no_lock_and_no_pipeline_call(make_watcher, repo, raw_redis, repo_name):
    watcher = make_watcher()
    async with watching(watcher, repo):
        (repo / "docs/notes.txt").write_text("changed\n")
        (repo / "debug.log").write_text("ignored\n")
        await wait_until(lambda: any(str(repo / "debug.log") in {p for _, p in b} for b in watcher.raw_batches),
                         what="the ignored change to arrive")
    assert watcher._pipeline.calls == []
    assert await raw_redis.exists(f"lock_token:index:{repo_name}") == 0


def scripted_filter(probed_class, script):
    """A watcher whose filter answers relevant batches with `script(repo)`, a fixed list of pairs."""

    class Scripted(probed_class):
        def _filter_changes(self, changes):
            kept = super()._filter_changes(changes)
            return script() if kept else kept

    return Scripted


@pytest.mark.parametrize("present, expected", [
    (True, [("index", "src/app.py"), ("index", "src/fresh.py")]),
    (False, [("remove", "src/app.py"), ("index", "src/fresh.py")]),
])
async def test_changes_to_one_path_are_handed_off_once_as_the_file_is_now(
        watcher_module, probed_class, make_watcher, repo, present, expected):
    change = watcher_module.Change
    app, fresh = repo / "src/app.py", repo / "src/fresh.py"
    watcher = make_watcher(scripted_filter(probed_class, lambda: [
        (change.modified, app), (change.deleted, app), (change.added, fresh), (change.added, app),
        (change.added, fresh), (change.modified, fresh)]))
    async with watching(watcher, repo):
        if not present:
            app.unlink()
        fresh.write_text("y = 1\n")
        await wait_until(lambda: ("index", "src/fresh.py") in handed_paths(watcher._pipeline), what="the hand-off")
    assert [call[:2] for call in watcher._pipeline.handed()][:2] == expected


async def test_a_busy_lock_keeps_the_batch_until_the_lock_frees(
        watcher_module, make_watcher, repo, repo_name, settings, monkeypatch, log):
    real_lock = watcher_module.IndexLock
    monkeypatch.setattr(watcher_module, "IndexLock",
                        lambda cache, name, wait, wait_timeout: real_lock(cache, name, wait=wait, wait_timeout=1))
    monkeypatch.setattr(settings, "lock_wait_poll_interval", 0.1)
    holder = await watcher_module.get_redis()
    owner, held_token = await holder.acquire_lock_with_token(f"index:{repo_name}")
    watcher = make_watcher()
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 3\n")
        busy = ("WARNING", LOCK_BUSY.format(repo=repo_name))
        await wait_until(lambda: log().count(busy) >= 2, what="two busy attempts")
        assert watcher._pipeline.handed() == []
        await holder.release_lock(f"index:{repo_name}", owner)
        await wait_until(lambda: watcher._pipeline.handed(), what="the kept change after the lock freed")
    handed = watcher._pipeline.handed()
    assert all(call[:2] == ("index", "src/app.py") and call[2] > held_token for call in handed)


async def test_with_redis_down_nothing_is_indexed_and_everything_is_once_it_is_back(
        make_watcher, repo, repo_name, private_redis, log):
    watcher = make_watcher()
    kept = {("index", "src/util.py"), ("remove", "lib/core.go")}
    async with watching(watcher, repo):
        pipeline = watcher._pipeline
        (repo / "src/app.py").write_text("def main():\n    return 5\n")
        await wait_until(lambda: ("commits", str(repo)) in pipeline.calls, what="a first locked batch")
        # Redis keeps its data across the restart: stopping it before the first batch lets go of
        # the lock would keep that lock held until it expires.
        probe = aioredis.Redis.from_url(private_redis.url)

        async def released():
            return not await probe.exists(f"lock:index:{repo_name}")
        try:
            await wait_until(released, what="the first lock to be released")
        finally:
            await probe.aclose()
        before_outage = max(token for _, _, token, _ in pipeline.handed())
        private_redis.stop()
        (repo / "src/util.py").write_text("def helper():\n    return 6\n")
        (repo / "lib/core.go").unlink()
        address = f"127.0.0.1:{private_redis.port}"
        outage = lambda: [m for level, m in log() if level == "ERROR" and address in m]  # noqa: E731
        await wait_until(lambda: len(outage()) >= 2, what="the outage to be reported twice")
        assert not kept & handed_paths(pipeline)
        private_redis.start()
        await wait_until(lambda: kept <= handed_paths(pipeline), what="the kept changes once Redis is back")
        await wait_until(lambda: pipeline.calls[-1] == ("commits", str(repo)), what="maintenance after the outage")
    later = [call for call in pipeline.handed() if call[:2] in kept]
    assert all(token is not None and token > before_outage for _, _, token, _ in later)
    assert "nothing is indexed without the lock" in outage()[0]


async def test_the_outage_report_names_the_redis_address_without_its_credentials(
        make_watcher, repo, settings, monkeypatch, log):
    port = qm_services.free_port()  # nothing listens there
    monkeypatch.setattr(settings, "redis_url", f"redis://:hunter2@127.0.0.1:{port}/0")
    watcher = make_watcher()
    address = f"redis://127.0.0.1:{port}/0"
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 13\n")
        await wait_until(lambda: any(level == "ERROR" and address in m for level, m in log()),
                         what="the outage report")
    assert watcher._pipeline.handed() == []
    assert not any("hunter2" in message for _, message in log())


async def found_gone_by_the_hand_off(watcher_module, repo_name, lock):
    await (await watcher_module.get_redis()).force_release_lock(f"index:{repo_name}")
    await lock.assert_held(force=True)


async def token_dropped_by_the_heartbeat(watcher_module, repo_name, lock):
    # Another indexer clears the lock; the heartbeat notices and drops the token.
    await (await watcher_module.get_redis()).force_release_lock(f"index:{repo_name}")
    await wait_until(lambda: lock.fencing_token is None, what="the heartbeat to notice")


@pytest.mark.parametrize("overrides, lose, under_first_lock", [
    # The hand-off that finds the lock gone is kept, and made again under a new lock.
    ({}, found_gone_by_the_hand_off, 1),
    # Best effort: the hand-off under way finishes, the next one waits for a new lock and its token.
    ({"lock_enforcement": "best_effort", "lock_heartbeat_interval": 0.1}, token_dropped_by_the_heartbeat, 2),
], ids=["strict", "best_effort"])
async def test_a_lock_lost_midway_keeps_the_changes_not_yet_handed_off(
        watcher_module, probed_class, make_watcher, repo, repo_name, settings, monkeypatch, log,
        overrides, lose, under_first_lock):
    for name, value in overrides.items():
        monkeypatch.setattr(settings, name, value)
    change = watcher_module.Change
    order = [repo / "src/app.py", repo / "src/util.py", repo / "lib/core.go"]
    watcher = make_watcher(scripted_filter(probed_class, lambda: [(change.modified, p) for p in order]))
    pipeline = watcher._pipeline
    seen = []

    async def lose_on_second(rel, lock):
        seen.append(rel)
        if len(seen) == 2:
            await lose(watcher_module, repo_name, lock)

    pipeline.before_index = lose_on_second
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 7\n")
        await wait_until(lambda: len(pipeline.handed()) >= 3, what="the batch to finish under a new lock")
        await wait_until(lambda: ("commits", str(repo)) in pipeline.calls, what="maintenance")
    three = pipeline.handed()[:3]
    assert [c[1] for c in three] == ["src/app.py", "src/util.py", "lib/core.go"]
    tokens = [c[2] for c in three]
    first_lock, new_lock = tokens[:under_first_lock], tokens[under_first_lock:]
    assert set(first_lock) == {tokens[0]} and len(set(new_lock)) == 1 and new_lock[0] > tokens[0]
    assert all(call[2] is not None for call in pipeline.handed())
    lost = [m for level, m in log() if level == "ERROR" and m.startswith("Lock lost while processing watcher batch")]
    assert len(lost) == 1 and repo_name in lost[0]


async def test_a_failing_callback_is_logged_with_its_traceback_and_the_watch_goes_on(
        make_watcher, repo, records):
    watcher = make_watcher()
    calls = []

    def callback(result):
        calls.append(result["file"])
        raise ValueError("callback broke")

    async with watching(watcher, repo, callback):
        (repo / "src/app.py").write_text("def main():\n    return 8\n")
        (repo / "src/util.py").write_text("def helper():\n    return 8\n")
        await wait_until(lambda: {"src/app.py", "src/util.py"} <= set(calls), what="both hand-offs")
        (repo / "lib/core.go").write_text("package core // changed\n")
        await wait_until(lambda: "lib/core.go" in calls, what="a later batch")
    failures = [r for r in records() if r.levelname == "ERROR" and "callback broke" in r.getMessage()]
    assert len(failures) == len(calls) >= 3 and all(r.exc_info for r in failures)


async def test_a_coroutine_callback_is_awaited(make_watcher, repo):
    watcher = make_watcher()
    seen = []

    async def callback(result):
        await asyncio.sleep(0)
        seen.append(result["file"])

    async with watching(watcher, repo, callback):
        (repo / "src/app.py").write_text("def main():\n    return 9\n")
        await wait_until(lambda: "src/app.py" in seen, what="the awaited callback")


async def test_a_failing_filter_costs_its_batch_only(probed_class, make_watcher, repo, records):
    class FailsOnce(probed_class):
        failed = False

        def _filter_changes(self, changes):
            kept = super()._filter_changes(changes)
            if kept and not self.failed:
                self.failed = True
                raise RuntimeError("capability missing")
            return kept

    watcher = make_watcher(FailsOnce)
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 10\n")
        await wait_until(lambda: watcher.failed, what="the failing batch")
        (repo / "src/util.py").write_text("def helper():\n    return 10\n")
        await wait_until(lambda: ("index", "src/util.py") in handed_paths(watcher._pipeline), what="the next batch")
    [failure] = [r for r in records() if r.levelname == "ERROR"]
    assert "capability missing" in failure.getMessage() and failure.exc_info


async def test_cancelling_the_watch_propagates_and_ends_it_tidily(make_watcher, repo, log):
    watcher = make_watcher()
    task = asyncio.create_task(watcher.watch())
    from watcher_helpers import until_live
    await until_live(watcher, repo, task)
    assert watcher.is_running
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log()[-2:] == [("INFO", "File watcher cancelled"), ("INFO", "File watcher stopped")]
    assert watcher.is_running is False


async def test_clearing_the_running_flag_ends_a_directly_awaited_watch_at_the_next_batch(make_watcher, repo, log):
    watcher = make_watcher()
    task = asyncio.create_task(watcher.watch())
    from watcher_helpers import until_live
    await until_live(watcher, repo, task)
    watcher._running = False
    (repo / "src/app.py").write_text("def main():\n    return 11\n")
    assert await asyncio.wait_for(task, 60) is None
    assert watcher._pipeline.calls == []
    assert log()[-1] == ("INFO", "File watcher stopped")


async def test_a_missing_root_is_a_value_error_before_anything_is_logged(watcher_module, recording_pipeline, tmp_path, log):
    watcher = watcher_module.FileWatcher(tmp_path / "nowhere")
    with pytest.raises(ValueError, match="Repository path does not exist: .*nowhere"):
        await watcher.watch()
    assert log() == [] and watcher.is_running is False


async def test_language_mappings_need_the_core_capability(
        make_watcher, repo, settings, monkeypatch, log):
    velmorra = importlib.import_module("quillomar.velmorra")
    monkeypatch.setattr(velmorra, "_cached_capabilities", {"commit_history"})
    monkeypatch.setattr(settings, "extra_language_mappings", {".txt": "text"})
    watcher = make_watcher()
    with pytest.raises(RuntimeError, match="custom_language_mappings"):
        await watcher.watch()
    messages = log()
    assert messages[-2][0] == "ERROR" and messages[-2][1].startswith("File watcher error: ")
    assert messages[-1] == ("INFO", "File watcher stopped")


async def test_installed_language_mappings_admit_their_files(make_watcher, repo, settings, monkeypatch):
    core = importlib.import_module("quillomar_core_py")
    monkeypatch.setattr(settings, "extra_language_mappings", {".txt": "text"})
    watcher = make_watcher()
    try:
        async with watching(watcher, repo):
            (repo / "docs/notes.txt").write_text("now text\n")
            await wait_until(lambda: ("index", "docs/notes.txt") in handed_paths(watcher._pipeline),
                             what="the mapped file")
    finally:
        core.set_custom_lang_mappings("{}")


async def test_files_written_into_new_directories_are_all_handed_off(make_watcher, repo, tmp_path):
    watcher = make_watcher()
    staged = tmp_path / "staged"
    for i in range(3):
        (staged / f"pkg/sub{i}").mkdir(parents=True)
        (staged / f"pkg/sub{i}/m{i}.py").write_text(f"M = {i}\n")
    async with watching(watcher, repo):
        expected = set()
        for d in range(10):
            (repo / f"d{d:02d}").mkdir()
            for i in range(20):
                rel = f"d{d:02d}/f{i:02d}.py"
                (repo / rel).write_text(f"x = {i}\n")
                expected.add(rel)
        # A tree moved in whole is reported as its top directory alone.
        (staged / "pkg").rename(repo / "pkg")
        expected |= {f"pkg/sub{i}/m{i}.py" for i in range(3)}
        await wait_until(lambda: expected <= {call[1] for call in watcher._pipeline.handed()},
                         what="every file of the new directories")


async def test_a_name_that_is_not_utf8_is_skipped_and_the_watch_goes_on(make_watcher, repo, log):
    watcher = make_watcher()
    async with watching(watcher, repo) as task:
        pipeline = watcher._pipeline
        (repo / "src/before.py").write_text("a = 1\n")
        with open(os.fsencode(repo / "src") + b"/bad\xff.py", "w") as bad:
            bad.write("b = 2\n")
        (repo / "src/after.py").write_text("c = 3\n")
        await wait_until(lambda: {"src/before.py", "src/after.py"} <= {c[1] for c in pipeline.handed()},
                         what="the files written around the bad name")
        (repo / "src/later.py").write_text("d = 4\n")
        await wait_until(lambda: ("index", "src/later.py") in handed_paths(pipeline), what="a later file")
        assert not task.done() and watcher.is_running
    assert not any("bad" in call[1] for call in pipeline.handed())
    assert any(level == "WARNING" and "UTF-8" in message for level, message in log())


async def test_a_file_seen_through_link_loops_is_handed_off_under_its_own_path(make_watcher, repo):
    (repo / "src/back").symlink_to("..")
    (repo / "up_loop").symlink_to("..")  # the root's parent, which holds the root
    watcher = make_watcher()
    async with watching(watcher, repo):
        pipeline = watcher._pipeline
        (repo / "src/deep.py").write_text("DEEP = 1\n")
        (repo / "after_loop.py").write_text("AFTER = 1\n")
        await wait_until(lambda: {"src/deep.py", "after_loop.py"} <= {c[1] for c in pipeline.handed()},
                         what="both files")
    assert {call[1] for call in pipeline.handed()} == {"src/deep.py", "after_loop.py"}


@pytest.mark.parametrize("remove", [shutil.rmtree, lambda root: root.rename(root.with_name("moved"))],
                         ids=["deleted", "moved away"])
async def test_a_deleted_root_ends_the_watch_with_an_error(make_watcher, repo, log, remove):
    watcher = make_watcher()
    task = asyncio.create_task(watcher.watch())
    await until_live(watcher, repo, task)
    remove(repo)
    with pytest.raises(FileNotFoundError, match="was deleted"):
        await asyncio.wait_for(task, 60)
    assert watcher.is_running is False
    assert any(level == "ERROR" and "was deleted" in message for level, message in log())
    assert watcher._pipeline.handed() == []
