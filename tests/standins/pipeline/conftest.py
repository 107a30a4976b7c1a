"""Pipeline fixtures: a database of the test's own on the ArangoDB stand-in, an in-process vector
collection, real Redis for the indexing lock, and small git repositories built on the spot."""
from __future__ import annotations

import importlib
import uuid

import pytest

DIMENSION = 32


@pytest.fixture
def settings(monkeypatch, redis_url):
    host = importlib.import_module("quillomar.config").settings
    for name, value in {"arango_db": f"qm_test_{uuid.uuid4().hex[:12]}", "qdrant_url": ":memory:",
                        "qdrant_collection": "pipeline_test", "embedding_dimension": DIMENSION,
                        "qdrant_quantization_enabled": False, "redis_url": redis_url}.items():
        monkeypatch.setattr(host, name, value)
    return host


@pytest.fixture
async def stores(settings, monkeypatch):
    """The process-wide graph store, vector store and Redis client, fresh for this test."""
    arango = importlib.import_module("quillomar.storage.arango")
    qdrant = importlib.import_module("quillomar.storage.qdrant")
    redis = importlib.import_module("quillomar.storage.redis")
    monkeypatch.setattr(arango, "_arango_client", None)
    monkeypatch.setattr(qdrant, "_qdrant_storage", None)
    monkeypatch.setattr(redis, "_redis_cache", None)
    monkeypatch.setattr(importlib.import_module("quillomar.embeddings"), "_service", None)
    graph = arango.get_arango()
    vectors = await qdrant.get_qdrant()
    yield graph, vectors
    await vectors.close()
    if redis._redis_cache is not None:
        await redis._redis_cache.close()
    system = graph._client.db("_system", username=settings.arango_user, password=settings.arango_password)
    graph.close()
    if system.has_database(settings.arango_db):
        system.delete_database(settings.arango_db)
