"""Session set-up shared by every test: the local servers, started before any test module loads
so that the settings object (built at import) already points at them."""
from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import qm_services  # noqa: E402

_own_services: qm_services.Services | None = None


def pytest_configure(config):
    # scripts/test exports the addresses of the services it started; alone, pytest starts
    # whichever of them the environment does not name.
    global _own_services
    need_redis = "QUILLOMAR_REDIS_URL" not in os.environ
    need_arango = "QUILLOMAR_ARANGO_URL" not in os.environ
    if not (need_redis or need_arango):
        return
    workdir = Path(tempfile.mkdtemp(prefix="quillomar-services-"))
    _own_services = qm_services.Services(workdir=workdir).start(redis=need_redis, arango=need_arango)
    os.environ.update(_own_services.environment())


def pytest_unconfigure(config):
    if _own_services is not None:
        _own_services.stop()


@pytest.fixture(scope="session")
def redis_url() -> str:
    return os.environ["QUILLOMAR_REDIS_URL"]


@pytest.fixture(scope="session")
def arango_url() -> str:
    return os.environ["QUILLOMAR_ARANGO_URL"]


@pytest.fixture(scope="session")
def arango_password() -> str:
    return os.environ.get("QUILLOMAR_ARANGO_PASSWORD", "")
