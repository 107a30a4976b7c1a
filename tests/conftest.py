"""Session set-up shared by every test: the local servers, started before any test module loads
so that the settings object (built at import) already points at them, and a plain client of the
session's Redis."""
from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

import pytest
import qm_services
import redis.asyncio as aioredis

_own_services: qm_services.Services | None = None
_own_workdir: Path | None = None


def _start_services() -> None:
    # scripts/test starts the services and says so with QUILLOMAR_TEST_SERVICES; otherwise the
    # session starts its own, so that servers named in a developer's shell are never touched.
    # This runs when this file loads, before any other conftest can import a module that builds
    # the settings object from the environment.
    global _own_services, _own_workdir
    if os.environ.get("QUILLOMAR_TEST_SERVICES") or _own_services is not None:
        return
    _own_workdir = Path(tempfile.mkdtemp(prefix="quillomar-services-"))
    _own_services = qm_services.Services(workdir=_own_workdir).start()
    os.environ.update(_own_services.environment())


_start_services()


def pytest_unconfigure(config):
    if _own_services is not None:
        _own_services.stop()
    if _own_workdir is not None:
        shutil.rmtree(_own_workdir, ignore_errors=True)


@pytest.fixture(scope="session")
def redis_url() -> str:
    return os.environ["QUILLOMAR_REDIS_URL"]


@pytest.fixture(scope="session")
def arango_url() -> str:
    return os.environ["QUILLOMAR_ARANGO_URL"]


@pytest.fixture(scope="session")
def arango_password() -> str:
    return os.environ.get("QUILLOMAR_ARANGO_PASSWORD", "")


@pytest.fixture
async def raw(redis_url):
    """A plain redis-py client on the session's Redis, emptied first, to look at what the code stored."""
    client = aioredis.from_url(redis_url, decode_responses=True)
    await client.flushdb()
    yield client
    await client.aclose()
