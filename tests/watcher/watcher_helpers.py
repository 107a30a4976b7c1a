"""Helpers of the watcher tests: waiting on conditions, the recording pipeline and a live watch."""
from __future__ import annotations

import asyncio
import contextlib
import time
from pathlib import Path

import pytest


async def wait_until(predicate, timeout: float = 60.0, interval: float = 0.05, what: str = "condition"):
    """Polls `predicate` (plain or async) until it is true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout}s waiting for {what}")
        await asyncio.sleep(interval)


class RecordingPipeline:
    """The pipeline's documented calls, recorded with the fencing token and owner of the lock that
    came with each; `before_index` / `before_remove` (async, taking the relative path and the lock)
    let a test block or fail a hand-off."""

    def __init__(self, repo_name):
        self.repo_name = repo_name
        self.calls: list[tuple] = []
        self.before_index = None
        self.before_remove = None
        self.index_results: dict = {}  # relative path -> what index_file returns
        self.fail_invalidate: Exception | None = None
        self.fail_commits: Exception | None = None
        self._ingest_commits = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit = 500

    @staticmethod
    def _fence(lock):
        return (None, None) if lock is None else (lock.fencing_token, lock.owner_id)

    async def index_file(self, file_path, repo_root=None, lock=None):
        rel = Path(file_path).relative_to(repo_root).as_posix()
        fence = self._fence(lock)  # as a pipeline that reads its token first would write with it
        if self.before_index is not None:
            await self.before_index(rel, lock)
        self.calls.append(("index", rel, *fence))
        return self.index_results.get(rel, {"file": rel, "status": "indexed", "chunks": 1})

    async def remove_file(self, rel_path, lock=None):
        fence = self._fence(lock)
        if self.before_remove is not None:
            await self.before_remove(rel_path, lock)
        self.calls.append(("remove", rel_path, *fence))
        return {"file": rel_path, "status": "removed"}

    async def _invalidate_cache(self):
        self.calls.append(("invalidate",))
        if self.fail_invalidate is not None:
            raise self.fail_invalidate

    async def _process_commits(self, repo_path):
        self.calls.append(("commits", str(repo_path)))
        if self.fail_commits is not None:
            raise self.fail_commits

    def handed(self, rel=None):
        """The index and remove calls, optionally of one path."""
        return [c for c in self.calls if c[0] in ("index", "remove") and (rel is None or c[1] == rel)]


async def until_live(watcher, root: Path, task: asyncio.Task | None = None, timeout: float = 60.0):
    """Touches a file no filter admits until the watch reports it: from then on the file system
    watch is in place and later changes are seen."""
    probe = root / "watch-probe.bin"
    deadline = time.monotonic() + timeout
    count = 0
    while time.monotonic() < deadline:
        if task is not None and task.done():
            task.result()
            pytest.fail("the watch ended before it went live")
        count += 1
        probe.write_bytes(b"\x00probe%d" % count)
        seen = len(watcher.raw_batches)
        for _ in range(20):
            await asyncio.sleep(0.05)
            # By name: through a link loop the file system watch may report it by a longer path.
            if any(probe.name in {Path(p).name for _, p in batch} for batch in watcher.raw_batches[seen:]):
                return
    pytest.fail("the watch never reported its probe file")


@contextlib.asynccontextmanager
async def watching(watcher, root: Path, callback=None):
    """Runs `watcher.watch(callback)` in a task of its own, live before the body runs, cancelled after."""
    task = asyncio.create_task(watcher.watch(callback))
    try:
        await until_live(watcher, root, task)
        yield task
    finally:
        if not task.done():
            task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
