"""Fixtures for the Redis module: a connected cache on the session's Redis (emptied first by the
shared `raw` client), and a private server for outage tests."""
from __future__ import annotations

import logging

import pytest
import qm_services

from quillomar.storage import redis as qredis

LOGGER = "quillomar.storage.redis"


@pytest.fixture
def settings(redis_url, monkeypatch):
    # Read when the test runs: this file can load before the session exports the service addresses.
    from quillomar.config import settings as host_settings

    monkeypatch.setattr(host_settings, "redis_url", redis_url)
    return host_settings


@pytest.fixture
async def cache(settings, raw):
    cache = qredis.RedisCache()
    await cache.connect()
    yield cache
    await cache.close()


@pytest.fixture
def private_redis(tmp_path, settings, monkeypatch):
    """A server of the test's own, which the test may stop or restart; the settings point at it."""
    server = qm_services.RedisServer(workdir=tmp_path).start()
    monkeypatch.setattr(settings, "redis_url", server.url)
    yield server
    server.stop()


@pytest.fixture
def module_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


class CommandCounter:
    """Counts the commands a server executed, from INFO commandstats."""

    def __init__(self, client):
        self.client = client
        self.start: dict[str, int] = {}

    async def snapshot(self) -> dict[str, int]:
        stats = await self.client.info("commandstats")
        return {name.removeprefix("cmdstat_"): value["calls"] for name, value in stats.items()}

    async def mark(self) -> None:
        self.start = await self.snapshot()

    async def since(self, command: str) -> int:
        now = await self.snapshot()
        return now.get(command, 0) - self.start.get(command, 0)


@pytest.fixture
def commands(raw):
    return CommandCounter(raw)
