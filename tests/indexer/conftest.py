"""Indexer support fixtures: the process-wide graph store client on a database of each test's own,
and the module logs."""
from __future__ import annotations

import importlib
import logging
import uuid

import pytest
from arango import ArangoClient as DriverClient


@pytest.fixture
def settings():
    return importlib.import_module("quillomar.config").settings


@pytest.fixture
def arango(monkeypatch, settings):
    """The process-wide graph store client, connected to a fresh database dropped afterwards."""
    name = f"qm_indexer_{uuid.uuid4().hex[:12]}"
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
def db(arango):
    """The driver's handle of the test database, for arranging and inspecting documents."""
    return arango.db


@pytest.fixture
def module_log(caplog):
    """module_log(name)() gives that module's records so far as (level name, message) pairs."""
    def records_of(name):
        caplog.set_level(logging.DEBUG, logger=name)
        return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]
    return records_of
