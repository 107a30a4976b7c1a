"""Commit history fixtures: a fresh graph store database per test behind the module's
`get_arango`, the host's LLM and embedding stand-ins reset, and real git repositories."""
from __future__ import annotations

import importlib
import logging
import uuid

import pytest
from arango import ArangoClient as DriverClient
from commit_repos import linear, with_merge_and_rename
from git_repos import GitRepo

LOGGER = "quillomar.git.commits"


@pytest.fixture
def settings():
    return importlib.import_module("quillomar.config").settings


@pytest.fixture
def commits():
    return importlib.import_module("quillomar.git.commits")


@pytest.fixture
def arango(monkeypatch, settings):
    """The process-wide graph store client, on a database of this test's own."""
    name = f"qm_commits_{uuid.uuid4().hex[:12]}"
    monkeypatch.setattr(settings, "arango_db", name)
    graph = importlib.import_module("quillomar.storage.arango")
    monkeypatch.setattr(graph, "_arango_client", None)
    client = graph.get_arango()
    yield client
    client.close()
    driver = DriverClient(hosts=settings.arango_url)
    system = driver.db("_system", username=settings.arango_user, password=settings.arango_password)
    if system.has_database(name):
        system.delete_database(name)
    driver.close()


@pytest.fixture
def llm():
    service = importlib.import_module("quillomar.llm").get_llm_service()
    service.calls, service.fail_with, service.delay = 0, None, 0.0
    yield service
    service.calls, service.fail_with, service.delay = 0, None, 0.0


@pytest.fixture
def embedder():
    return importlib.import_module("quillomar.embeddings").get_embedding_service()


@pytest.fixture
def log(caplog):
    """The module's records so far, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def repo(tmp_path) -> GitRepo:
    return with_merge_and_rename(tmp_path / "shop")


@pytest.fixture
def make_linear(tmp_path):
    return lambda count, name="linear": linear(tmp_path / name, count)
