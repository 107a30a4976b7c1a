"""One change handed to the pipeline, and the maintenance after a batch."""
from __future__ import annotations

import asyncio
import enum

import pytest


@pytest.fixture
def watcher(watcher_module, recording_pipeline, repo):
    return watcher_module.FileWatcher(repo, "shop")


async def test_a_deletion_is_removed_by_its_repository_relative_path(watcher_module, watcher, repo, log):
    result = await watcher._handle_change(watcher_module.Change.deleted, repo / "src/a.py")
    assert result == {"file": "src/a.py", "status": "removed"}
    assert watcher._pipeline.calls == [("remove", "src/a.py", None, None)]
    assert log() == [("INFO", "Change detected: deleted - src/a.py"), ("INFO", "Removed from index: src/a.py")]


@pytest.mark.parametrize("kind", ["added", "modified"])
@pytest.mark.parametrize("returned, line", [
    ({"status": "updated", "chunks": 3}, "updated: src/a.py (3 chunks)"),
    ({}, "indexed: src/a.py (0 chunks)"),
])
async def test_an_addition_or_modification_is_indexed_and_its_result_returned_unchanged(
        watcher_module, watcher, repo, log, kind, returned, line):
    watcher._pipeline.index_results["src/a.py"] = returned
    result = await watcher._handle_change(getattr(watcher_module.Change, kind), repo / "src/a.py")
    assert result is returned
    assert watcher._pipeline.calls == [("index", "src/a.py", None, None)]
    assert log() == [("INFO", f"Change detected: {kind} - src/a.py"), ("INFO", line)]


async def test_a_failed_hand_off_becomes_an_error_result_and_an_error_record(watcher_module, watcher, repo, log):
    async def boom(rel, lock):
        raise RuntimeError("boom")

    watcher._pipeline.before_index = boom
    result = await watcher._handle_change(watcher_module.Change.modified, repo / "src/a.py")
    assert result == {"file": "src/a.py", "status": "error", "error": "boom"}
    assert list(result) == ["file", "status", "error"]
    assert log()[-1] == ("ERROR", "Error handling modified for src/a.py: boom")


async def test_a_result_that_is_not_a_map_is_an_error_result(watcher_module, watcher, repo):
    watcher._pipeline.index_results["src/a.py"] = None
    result = await watcher._handle_change(watcher_module.Change.added, repo / "src/a.py")
    assert result["status"] == "error" and result["file"] == "src/a.py"


async def test_lock_lost_from_the_pipeline_propagates_unchanged(watcher_module, watcher, repo, log):
    lost = watcher_module.LockLostError("Lock 'index:shop' was lost")

    async def lose(rel, lock):
        raise lost

    watcher._pipeline.before_remove = lose
    with pytest.raises(watcher_module.LockLostError) as caught:
        await watcher._handle_change(watcher_module.Change.deleted, repo / "src/a.py")
    assert caught.value is lost
    assert [level for level, _ in log()] == ["INFO"]


async def test_a_change_kind_it_does_not_know_is_skipped(watcher, repo):
    class Other(enum.IntEnum):
        renamed = 4

    assert await watcher._handle_change(Other.renamed, repo / "src/a.py") == {"file": "src/a.py", "status": "skipped"}
    assert watcher._pipeline.calls == []


@pytest.mark.parametrize("outside", ["/elsewhere/a.py", "{root}", "{root}/../other/a.py", "{root}-sibling/a.py"])
async def test_a_path_outside_the_root_is_skipped_with_a_warning(watcher_module, watcher, repo, log, outside):
    path = outside.format(root=repo)
    result = await watcher._handle_change(watcher_module.Change.modified, path)
    assert result == {"file": path, "status": "skipped"}
    assert watcher._pipeline.calls == []
    assert [level for level, _ in log()] == ["WARNING"]


async def test_a_relative_root_meets_the_absolute_paths_the_file_system_reports(
        watcher_module, recording_pipeline, repo, monkeypatch):
    monkeypatch.chdir(repo.parent)
    watcher = watcher_module.FileWatcher(repo.name, "shop")
    change = watcher_module.Change
    assert (await watcher._handle_change(change.modified, repo / "src/app.py"))["status"] == "indexed"
    assert (await watcher._handle_change(change.deleted, f"{repo.name}/src/util.py"))["status"] == "removed"
    assert [c[:2] for c in watcher._pipeline.calls] == [("index", "src/app.py"), ("remove", "src/util.py")]
    assert str(watcher._repo_path) == repo.name


async def test_with_a_lock_each_hand_off_checks_ownership_and_carries_the_lock(
        watcher_module, watcher, repo, redis_slot, repo_name, settings, monkeypatch):
    monkeypatch.setattr(settings, "lock_verify_interval_seconds", 1)
    redis = await watcher_module.get_redis()
    async with watcher_module.IndexLock(redis, repo_name, wait=True, wait_timeout=5) as lock:
        await watcher._handle_change(watcher_module.Change.modified, repo / "src/app.py", lock=lock)
        assert watcher._pipeline.calls == [("index", "src/app.py", lock.fencing_token, lock.owner_id)]
        await redis.force_release_lock(f"index:{repo_name}")
        await asyncio.sleep(1.1)  # past the verify interval, so the next check asks Redis
        with pytest.raises(watcher_module.LockLostError):
            await watcher._handle_change(watcher_module.Change.modified, repo / "src/util.py", lock=lock)
    assert len(watcher._pipeline.calls) == 1


async def test_maintenance_invalidates_the_cache_then_processes_commits(watcher, repo, log):
    await watcher._post_batch_maintenance()
    assert watcher._pipeline.calls == [("invalidate",), ("commits", str(repo))]
    assert log() == []


async def test_a_cache_failure_is_logged_at_debug_and_commits_are_still_processed(watcher, repo, log):
    watcher._pipeline.fail_invalidate = RuntimeError("cache down")
    await watcher._post_batch_maintenance()
    assert watcher._pipeline.calls == [("invalidate",), ("commits", str(repo))]
    assert log() == [("DEBUG", "Cache invalidation error (non-fatal): cache down")]


async def test_a_commit_failure_is_logged_as_a_warning(watcher, log):
    watcher._pipeline.fail_commits = RuntimeError("no history")
    await watcher._post_batch_maintenance()
    assert log() == [("WARNING", "Commit processing error (non-fatal): no history")]


@pytest.mark.parametrize("step", ["fail_invalidate", "fail_commits"])
async def test_lock_lost_in_maintenance_propagates_and_stops_it(watcher_module, watcher, log, step):
    setattr(watcher._pipeline, step, watcher_module.LockLostError("lost"))
    with pytest.raises(watcher_module.LockLostError):
        await watcher._post_batch_maintenance()
    names = [c[0] for c in watcher._pipeline.calls]
    assert names == (["invalidate"] if step == "fail_invalidate" else ["invalidate", "commits"])
    assert log() == []
