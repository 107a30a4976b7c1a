"""Commit history fixtures: a fresh graph store database per test behind the module's
`get_arango`, the host's LLM and embedding stand-ins reset, and real git repositories."""
from __future__ import annotations

import importlib
import logging

import pytest
from graph_databases import graph_store_on_own_database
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
    yield from graph_store_on_own_database(monkeypatch, settings, "qm_commits")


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
