"""The example host's vector store: the in-process store's files set for bulk writes.

The setting reaches qdrant-client's private connection objects; these tests are what notices when a
qdrant-client release moves them, which would otherwise only make every index run slow again."""
from __future__ import annotations

import importlib
import runpy
import sqlite3
from pathlib import Path
from types import SimpleNamespace

import pytest
from qdrant_client import models

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "vector_store.py"
DIMENSION = 8


@pytest.fixture
def vector_store():
    return SimpleNamespace(**runpy.run_path(str(EXAMPLE), run_name="example_vector_store"))


@pytest.fixture
def qdrant_at(monkeypatch):
    """Points the host's settings at a vector store location; the process-wide store is rebuilt."""
    host = importlib.import_module("quillomar.config").settings
    embeddings = importlib.import_module("quillomar.embeddings")
    qdrant = importlib.import_module("quillomar.storage.qdrant")
    monkeypatch.setattr(host, "qdrant_collection", "example_code")
    monkeypatch.setattr(host, "embedding_dimension", DIMENSION)
    monkeypatch.setattr(host, "qdrant_quantization_enabled", False)
    monkeypatch.setattr(embeddings, "get_embedding_service", lambda: SimpleNamespace(dimension=DIMENSION))
    monkeypatch.setattr(qdrant, "_qdrant_storage", None)
    return lambda location: monkeypatch.setattr(host, "qdrant_url", location)


async def test_a_folder_store_writes_ahead_and_syncs_normally(vector_store, qdrant_at, tmp_path):
    qdrant_at(str(tmp_path / "vectors"))
    store = await vector_store.open_vector_store()
    try:
        connections = vector_store.local_sqlite_connections(store)
        assert connections, "qdrant-client's local collections no longer expose their SQLite connection"
        for connection in connections:
            assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
            assert connection.execute("PRAGMA synchronous").fetchone() == (1,)  # NORMAL
        await store.client.upsert("example_code", [
            models.PointStruct(id=n, vector={"dense": [0.1 * (n + 1)] * DIMENSION}, payload={"n": n})
            for n in range(3)])
        assert (await store.client.count("example_code")).count == 3
    finally:
        await store.close()
    # The journal mode is kept in the file: a later open of the folder finds it.
    [file] = (tmp_path / "vectors").rglob("*.sqlite")
    with sqlite3.connect(file) as reopened:
        assert reopened.execute("PRAGMA journal_mode").fetchone() == ("wal",)


async def test_a_memory_store_has_no_files_to_set(vector_store, qdrant_at):
    qdrant_at(":memory:")
    store = await vector_store.open_vector_store()
    try:
        assert vector_store.local_sqlite_connections(store) == []
    finally:
        await store.close()
