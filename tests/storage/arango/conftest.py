"""Graph store fixtures: every test gets its own database on the ArangoDB stand-in.

Nothing here imports the settings at load: this file may load before the session has started the
servers and exported their addresses, and the settings object reads them when it is built.
"""
from __future__ import annotations

import importlib
import logging
import uuid

import pytest
from arango import ArangoClient as DriverClient
from driver_requests import record_requests

LOGGER = "quillomar.storage.arango"


@pytest.fixture
def settings():
    return importlib.import_module("quillomar.config").settings


@pytest.fixture
def system_db(settings):
    """The driver's handle of the _system database, opened with the settings' credentials."""
    driver = DriverClient(hosts=settings.arango_url)
    yield driver.db("_system", username=settings.arango_user, password=settings.arango_password)
    driver.close()


@pytest.fixture
def database_name(monkeypatch, system_db, settings):
    """A database name of this test's own; the settings point at it, and it is dropped afterwards."""
    name = f"qm_test_{uuid.uuid4().hex[:12]}"
    monkeypatch.setattr(settings, "arango_db", name)
    yield name
    if system_db.has_database(name):
        system_db.delete_database(name)


@pytest.fixture
def client(database_name):
    """A connected graph store client on a fresh database."""
    connected = importlib.import_module("quillomar.storage.arango").ArangoClient()
    connected.connect()
    yield connected
    connected.close()


@pytest.fixture
def db(client):
    """The driver's handle of the test database, for arranging and inspecting documents."""
    return client.db


@pytest.fixture
def queries(client, monkeypatch):
    """(query text, bind variables) of every query the client sends, in order."""
    sent = []
    real = type(client.db.aql).execute

    def recording(aql, query, *args, **kwargs):
        sent.append((query, kwargs.get("bind_vars")))
        return real(aql, query, *args, **kwargs)

    monkeypatch.setattr(type(client.db.aql), "execute", recording)
    return sent


@pytest.fixture
def requests_sent(client, monkeypatch):
    """(method, API path) of every HTTP request the driver sends from here on."""
    return record_requests(monkeypatch)


@pytest.fixture
def debug_log(caplog):
    """Returns the module's log records so far, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class InjectedFault(Exception):
    """A driver failure that the stand-in cannot be made to produce on demand."""


class FaultyDatabase:
    """The real database handle, except that the chosen queries and collection calls fail."""

    def __init__(self, db, query_fails, collection_fails):
        self._db = db
        self._query_fails = query_fails
        self._collection_fails = collection_fails

    def __getattr__(self, name):
        return getattr(self._db, name)

    @property
    def aql(self):
        return _FaultyAql(self._db.aql, self._query_fails)

    def collection(self, name):
        return _FaultyCollection(self._db.collection(name), self._collection_fails)


class _FaultyAql:
    def __init__(self, aql, fails):
        self._aql, self._fails = aql, fails

    def execute(self, query, **options):
        if self._fails(query):
            raise InjectedFault(f"injected failure of {query.split()[0:3]}")
        return self._aql.execute(query, **options)


class _FaultyCollection:
    def __init__(self, collection, fails):
        self._collection, self._fails = collection, fails

    def __getattr__(self, name):
        value = getattr(self._collection, name)
        if callable(value) and self._fails(self._collection.name, name):
            def fail(*args, **kwargs):
                raise InjectedFault(f"injected failure of {self._collection.name}.{name}")
            return fail
        return value


@pytest.fixture
def faults(client):
    """faults(query=pred(text), collection=pred(name, method)) makes the client's driver calls fail."""
    real = client._db

    def install(query=lambda text: False, collection=lambda name, method: False):
        client._db = FaultyDatabase(real, query, collection)
        return client

    yield install
    client._db = real
