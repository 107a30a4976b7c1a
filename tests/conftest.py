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
from qdrant_client import QdrantClient
from qdrant_clients import settle_version_checks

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


def pytest_configure(config):
    config.addinivalue_line("markers", "in_process_only: a behaviour of qdrant-client's in-process store itself; "
                                       "run only with the in-process vector store")


def pytest_collection_modifyitems(config, items):
    # Deselected rather than skipped: such a test has no server case at all.
    server_cases = [item for item in items if item.get_closest_marker("in_process_only")
                    and getattr(getattr(item, "callspec", None), "params", {}).get("vector_store") == "server"]
    if server_cases:
        config.hook.pytest_deselected(items=server_cases)
        items[:] = [item for item in items if item not in server_cases]


def pytest_unconfigure(config):
    settle_version_checks()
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
def qdrant_server_url() -> str:
    """The session's Qdrant stand-in server."""
    url = os.environ.get("QUILLOMAR_QDRANT_URL", "")
    if not url.startswith(("http://", "https://")):
        pytest.skip("the session names no Qdrant server")
    return url


class VectorStore:
    """Where the vector store's tests keep their vectors: `url` is the `qdrant_url` setting."""

    def __init__(self, kind: str, url: str):
        self.kind = kind
        self.url = url

    @property
    def is_server(self) -> bool:
        return self.kind == "server"

    def lasting(self, folder: Path) -> str:
        """A location whose points outlive the client that wrote them: a folder of the in-process
        store, or the server."""
        return self.url if self.is_server else str(folder)

    def forget(self, *collections: str) -> None:
        """Deletes the collections from the server, which keeps them from test to test."""
        if self.is_server:
            client = QdrantClient(url=self.url)
            try:
                for name in collections:
                    client.delete_collection(name)
            finally:
                client.close()


@pytest.fixture(params=["in-process", "server"])
def vector_store(request) -> VectorStore:
    """The vector store's two kinds: qdrant-client's in-process store, and the Qdrant stand-in
    server reached over HTTP, the transport a production deployment uses."""
    if request.param == "in-process":
        return VectorStore("in-process", ":memory:")
    return VectorStore("server", request.getfixturevalue("qdrant_server_url"))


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
