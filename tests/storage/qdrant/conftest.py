"""Vector store fixtures: a fresh collection per test, in qdrant-client's in-process store and on
the Qdrant stand-in server, a small embedding dimension, and a recording wrapper for the calls
whose effect the store does not show."""
from __future__ import annotations

import importlib
import logging
import sys
import types

import pytest
from qdrant_client import AsyncQdrantClient
from qdrant_points import DIMENSION, Recorder

LOGGER = "quillomar.storage.qdrant"


COLLECTION = "test_code"


@pytest.fixture
def settings(monkeypatch, vector_store):
    host = importlib.import_module("quillomar.config").settings
    monkeypatch.setattr(host, "qdrant_url", vector_store.url)
    monkeypatch.setattr(host, "qdrant_collection", COLLECTION)
    monkeypatch.setattr(host, "embedding_dimension", DIMENSION)
    monkeypatch.setattr(host, "qdrant_quantization_enabled", False)
    vector_store.forget(COLLECTION)
    yield host
    vector_store.forget(COLLECTION)


@pytest.fixture
def embedding_service(monkeypatch, settings):
    """The host's embedding service, replaced by one whose `dimension` the test controls."""
    service = types.SimpleNamespace(dimension=DIMENSION)
    embeddings = importlib.import_module("quillomar.embeddings")
    monkeypatch.setattr(embeddings, "get_embedding_service", lambda: service)
    return service


@pytest.fixture
def qdrant_module(embedding_service):
    module = importlib.import_module("quillomar.storage.qdrant")
    yield module
    module._qdrant_storage = None


@pytest.fixture
async def storage(qdrant_module):
    """A connected store on a fresh in-process collection."""
    store = qdrant_module.QdrantStorage()
    await store.connect()
    yield store
    await store.close()


@pytest.fixture
def recorder(storage):
    """Puts a recording wrapper around the store's client; returns the wrapper."""
    wrapped = Recorder(storage._client)
    storage._client = wrapped
    return wrapped


@pytest.fixture
def client_calls(monkeypatch):
    """Every client the store builds is wrapped in a Recorder; returns the recorders in order."""
    built: list[Recorder] = []

    def build(**kwargs):
        recorder = Recorder(AsyncQdrantClient(**kwargs))
        recorder.calls.append(("__init__", (), kwargs))
        built.append(recorder)
        return recorder

    monkeypatch.setattr(sys.modules["qdrant_client"], "AsyncQdrantClient", build)
    return built


@pytest.fixture
def module_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
