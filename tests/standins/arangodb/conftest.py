"""A fresh database on the session's ArangoDB stand-in for every test."""
from __future__ import annotations

import itertools
import uuid

import pytest
from arango import ArangoClient

_names = itertools.count()


@pytest.fixture(scope="session")
def arango_client(arango_url):
    client = ArangoClient(hosts=arango_url)
    yield client
    client.close()


@pytest.fixture(scope="session")
def sys_db(arango_client, arango_password):
    return arango_client.db("_system", username="root", password=arango_password)


@pytest.fixture
def db(arango_client, sys_db, arango_password):
    # The suffix keeps names apart from leftovers of earlier runs on a long-lived server.
    name = f"standin_test_{next(_names)}_{uuid.uuid4().hex[:12]}"
    sys_db.create_database(name)
    yield arango_client.db(name, username="root", password=arango_password)
    sys_db.delete_database(name, ignore_missing=True)
