"""Watcher fixtures: a repository folder of real files, the session's Redis behind the module's
`get_redis` (a fresh connection per test loop), a graph store database of the test's own, and a
recording pipeline for the tests that must see each hand-off and the lock it came with."""
from __future__ import annotations

import importlib
import logging
import uuid
from pathlib import Path

import pytest
import qm_services
import redis.asyncio as aioredis
from graph_databases import graph_store_on_own_database
from watcher_helpers import RecordingPipeline

LOGGER = "quillomar.watcher"

SOURCES = {
    "src/app.py": "def main():\n    return 1\n",
    "src/util.py": "def helper():\n    return 2\n",
    "lib/core.go": "package core\n",
    "docs/notes.txt": "plain notes\n",
}


@pytest.fixture
def watcher_module():
    return importlib.import_module("quillomar.watcher")


@pytest.fixture
def settings(redis_url, monkeypatch):
    # Read when the test runs: this file can load before the session exports the service addresses.
    from quillomar.config import settings as host_settings

    monkeypatch.setattr(host_settings, "redis_url", redis_url)
    monkeypatch.setattr(host_settings, "extra_language_mappings", {})
    return host_settings


@pytest.fixture
async def redis_slot(settings, monkeypatch):
    """The module's cache slot, emptied so that this test's loop connects its own client."""
    qredis = importlib.import_module("quillomar.storage.redis")
    monkeypatch.setattr(qredis, "_redis_cache", None)
    yield qredis
    if qredis._redis_cache is not None:
        await qredis._redis_cache.close()


@pytest.fixture
async def raw_redis(settings, redis_slot):
    client = aioredis.from_url(settings.redis_url, decode_responses=True)
    yield client
    await client.aclose()


@pytest.fixture
def private_redis(tmp_path, settings, monkeypatch, redis_slot):
    """A server of the test's own, which the test may stop and start again on the same port."""
    server = qm_services.RedisServer(workdir=tmp_path / "redis").start()
    monkeypatch.setattr(settings, "redis_url", server.url)
    yield server
    server.stop()


@pytest.fixture
def arango(monkeypatch, settings):
    """The process-wide graph store client, on a database of this test's own."""
    yield from graph_store_on_own_database(monkeypatch, settings, "qm_watcher")


@pytest.fixture
def repo(tmp_path) -> Path:
    root = tmp_path / "repo"
    for rel, text in SOURCES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    (root / ".gitignore").write_text("*.log\n")
    return root


@pytest.fixture
def repo_name() -> str:
    return f"repo-{uuid.uuid4().hex[:8]}"


@pytest.fixture
def log(caplog):
    """The module's records so far, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def recording_pipeline(watcher_module, monkeypatch):
    monkeypatch.setattr(watcher_module, "IndexingPipeline", RecordingPipeline)
    return RecordingPipeline


@pytest.fixture
def probed_class(watcher_module):
    """FileWatcher with its raw batches recorded, so a test knows when the watch is live."""

    class ProbedWatcher(watcher_module.FileWatcher):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.raw_batches: list[set] = []

        def _filter_changes(self, changes):
            self.raw_batches.append(set(changes))
            return super()._filter_changes(changes)

    return ProbedWatcher
