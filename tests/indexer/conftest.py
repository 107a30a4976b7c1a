"""Indexer support fixtures: the process-wide graph store client on a database of each test's own,
and the module logs."""
from __future__ import annotations

import importlib
import logging

import pytest
from graph_databases import graph_store_on_own_database


@pytest.fixture
def settings():
    return importlib.import_module("quillomar.config").settings


@pytest.fixture
def arango(monkeypatch, settings):
    """The process-wide graph store client, connected to a fresh database dropped afterwards."""
    yield from graph_store_on_own_database(monkeypatch, settings, "qm_indexer")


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
