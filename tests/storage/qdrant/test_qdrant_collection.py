"""The store's client, its collection and schema type, and the process-wide accessor."""
from __future__ import annotations

import asyncio
import re
import types

import pytest
from qdrant_client import models
from qdrant_points import CLOSED, DIMENSION, Recorder, raw_client

NOT_CONNECTED = "Qdrant client not connected. Call connect() first."
INDEXED = ["file", "repo", "language", "entity_type"]


async def make_dense_only(location, name, sparse_vectors=None):
    """A collection of the older layout (one unnamed vector) in the store at `location`."""
    raw = raw_client(location)
    await raw.create_collection(name, vectors_config=models.VectorParams(size=DIMENSION, distance=models.Distance.COSINE),
                                sparse_vectors_config=sparse_vectors)
    await raw.upsert(name, points=[models.PointStruct(id=1, vector=[1.0, 0, 0, 0], payload={"file": "a.py"})])
    await raw.close()


@pytest.mark.parametrize("quantization", [False, True])
async def test_connect_creates_the_hybrid_collection_with_its_indexes(qdrant_module, settings, client_calls,
                                                                       quantization, module_log, vector_store):
    settings.qdrant_quantization_enabled = quantization
    store = qdrant_module.QdrantStorage()
    await store.connect()

    [client] = client_calls
    assert client.names() == ["__init__", "get_collections", "create_collection"] + ["create_payload_index"] * 4
    built_with = {"url": vector_store.url} if vector_store.is_server else {"location": ":memory:"}
    assert client.named("__init__") == [built_with | {"args": ()}]
    [created] = client.named("create_collection")
    assert list(created) == ["collection_name", "vectors_config", "sparse_vectors_config", "quantization_config",
                             "optimizers_config", "args"]
    assert created["vectors_config"] == {"dense": models.VectorParams(size=DIMENSION, distance=models.Distance.COSINE)}
    assert created["sparse_vectors_config"] == {"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)}
    assert created["optimizers_config"] == models.OptimizersConfigDiff(indexing_threshold=10000)
    expected_quantization = models.ScalarQuantization(scalar=models.ScalarQuantizationConfig(
        type=models.ScalarType.INT8, quantile=0.99, always_ram=True)) if quantization else None
    assert created["quantization_config"] == expected_quantization
    assert client.named("create_payload_index") == [
        {"collection_name": "test_code", "field_name": field, "field_schema": models.PayloadSchemaType.KEYWORD,
         "args": ()} for field in INDEXED]
    assert store._schema_type == "hybrid"
    assert ("DEBUG", "Creating collection 'test_code' with hybrid vectors") in module_log()

    info = await store.client.get_collection("test_code")
    assert (store.DENSE_VECTOR_NAME, store.SPARSE_VECTOR_NAME) == ("dense", "sparse")
    assert info.config.params.vectors["dense"].size == DIMENSION
    assert info.config.params.sparse_vectors["sparse"].modifier == models.Modifier.IDF


@pytest.mark.parametrize("has_dimension", [True, False])
def test_dense_size_comes_from_the_embedding_service_else_the_settings(qdrant_module, embedding_service, settings,
                                                                       has_dimension):
    settings.embedding_dimension = 12
    embedding_service.dimension = 7
    if not has_dimension:
        del embedding_service.dimension
    store = qdrant_module.QdrantStorage()
    assert store._dimension == (7 if has_dimension else 12)
    assert store._collection == "test_code"
    assert store._client is None and store._schema_type is None


def test_constructor_errors_of_the_embedding_service_propagate(qdrant_module, monkeypatch):
    class Broken:
        @property
        def dimension(self):
            raise RuntimeError("model not loaded")

    monkeypatch.setattr("quillomar.embeddings.get_embedding_service", lambda: Broken())
    with pytest.raises(RuntimeError, match="model not loaded"):
        qdrant_module.QdrantStorage()


async def test_client_property_and_close(qdrant_module):
    store = qdrant_module.QdrantStorage()
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        store.client
    await store.close()  # nothing to close yet
    await store.connect()
    held = store.client
    await store.close()
    assert store.client is held  # closed, yet still held
    with pytest.raises(CLOSED, match="closed"):
        await store.client.get_collections()


@pytest.mark.in_process_only  # the client is replaced: nothing reaches a store
@pytest.mark.parametrize("configured, expected", [
    (":memory:", {"location": ":memory:"}),
    ("FOLDER", {"path": "FOLDER"}),
    ("http://qdrant.internal:6333", {"url": "http://qdrant.internal:6333"}),
    ("https://qdrant.internal", {"url": "https://qdrant.internal"}),
])
async def test_the_configured_location_selects_in_process_or_remote(qdrant_module, settings, monkeypatch, tmp_path,
                                                                    configured, expected):
    configured = configured.replace("FOLDER", str(tmp_path))
    expected = {key: value.replace("FOLDER", str(tmp_path)) for key, value in expected.items()}
    built = []

    class Unreachable:
        def __init__(self, **kwargs):
            built.append(kwargs)

        async def get_collections(self):
            raise ConnectionError("no server here")

    monkeypatch.setattr("qdrant_client.AsyncQdrantClient", Unreachable)
    settings.qdrant_url = configured
    store = qdrant_module.QdrantStorage()
    with pytest.raises(ConnectionError):
        await store.connect()
    assert built == [expected]
    assert isinstance(store._client, Unreachable)


@pytest.mark.in_process_only
async def test_a_folder_store_persists_and_a_reconnect_closes_the_replaced_client(qdrant_module, settings, tmp_path):
    settings.qdrant_url = str(tmp_path)
    store = qdrant_module.QdrantStorage()
    await store.connect()
    first = store.client
    await first.upsert("test_code", points=[models.PointStruct(
        id=5, vector={"dense": [1.0, 0, 0, 0]}, payload={"file": "a.py"})])
    # The folder admits one open client: the reconnect works only because the first was closed.
    await store.connect()
    assert store.client is not first
    with pytest.raises(RuntimeError, match="closed"):
        await first.get_collections()
    assert (await store.client.count("test_code")).count == 1
    await store.close()


@pytest.mark.parametrize("sparse_vectors, expected", [
    (None, "dense_only"),
    ({}, "dense_only"),
    ({"bm25": models.SparseVectorParams()}, "hybrid"),
])
async def test_an_existing_collection_is_detected_not_changed(qdrant_module, settings, tmp_path, client_calls,
                                                              sparse_vectors, expected, vector_store):
    settings.qdrant_url = vector_store.lasting(tmp_path)
    await make_dense_only(settings.qdrant_url, "test_code", sparse_vectors)
    store = qdrant_module.QdrantStorage()
    await store.connect()
    assert store._schema_type == expected
    [client] = client_calls
    assert client.names() == ["__init__", "get_collections", "get_collections", "get_collection"]
    # Remembered: later detections and reconnects ask nothing more of the server.
    assert await store.detect_schema() == expected
    await store.connect()
    assert client_calls[1].names() == ["__init__", "get_collections"]
    await store.close()


async def test_detect_schema_reports_a_missing_collection(storage):
    storage._collection = "elsewhere"
    storage._schema_type = None
    assert await storage.detect_schema() == "missing"
    assert storage._schema_type == "missing"


async def test_a_failed_detection_is_not_remembered(qdrant_module, settings, tmp_path, module_log, vector_store):
    settings.qdrant_url = vector_store.lasting(tmp_path)
    await make_dense_only(settings.qdrant_url, "test_code")
    store = qdrant_module.QdrantStorage()
    assert await store.detect_schema() == "missing"
    assert module_log() == [("WARNING", f"Failed to detect schema: {NOT_CONNECTED}")]
    assert store._schema_type is None
    await store.connect()
    assert await store.detect_schema() == "dense_only"
    await store.close()


async def test_detect_schema_lets_cancellation_through(storage, recorder):
    storage._schema_type = None
    recorder.fail["get_collections"] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await storage.detect_schema()


async def test_recreate_replaces_a_dense_only_collection(qdrant_module, settings, tmp_path, module_log, vector_store):
    settings.qdrant_url = vector_store.lasting(tmp_path)
    await make_dense_only(settings.qdrant_url, "test_code")
    store = qdrant_module.QdrantStorage()
    await store.connect()
    await store.recreate_collection_hybrid()
    assert store._schema_type == "hybrid"
    info = await store.client.get_collection("test_code")
    assert info.points_count == 0 and "sparse" in info.config.params.sparse_vectors
    assert ("WARNING", "Recreating collection 'test_code' with hybrid schema") in module_log()
    await store.close()


async def test_recreate_without_a_collection_only_creates(storage, recorder, module_log):
    await recorder.inner.delete_collection("test_code")
    before = len(module_log())
    await storage.recreate_collection_hybrid()
    assert recorder.names() == ["delete_collection", "get_collections", "create_collection"] + \
        ["create_payload_index"] * 4
    assert module_log()[before:] == [
        ("WARNING", "Recreating collection 'test_code' with hybrid schema"),
        ("DEBUG", "Creating collection 'test_code' with hybrid vectors")]


async def test_recreate_whose_deletion_fails_keeps_the_collection_and_detects_afresh(storage, recorder):
    recorder.fail["delete_collection"] = RuntimeError("forbidden")
    await storage.recreate_collection_hybrid()
    assert recorder.names() == ["delete_collection", "get_collections", "get_collections", "get_collection"]
    assert storage._schema_type == "hybrid"


async def test_a_failed_index_request_stops_the_creation(qdrant_module, client_calls, monkeypatch):
    async def refuse(self, **kwargs):
        raise RuntimeError("index refused")

    store = qdrant_module.QdrantStorage()
    monkeypatch.setattr(Recorder, "create_payload_index", refuse, raising=False)
    with pytest.raises(RuntimeError, match="index refused"):
        await store.connect()
    assert store._schema_type is None
    assert store._client is client_calls[0]


def test_schema_type_accepts_only_the_three_types(storage):
    with pytest.raises(ValueError):
        storage._schema_type = "sparse_only"


class TestAccessor:
    async def test_one_instance_connected_once(self, qdrant_module, client_calls):
        first = await qdrant_module.get_qdrant()
        assert await qdrant_module.get_qdrant() is first
        assert qdrant_module._qdrant_storage is first
        assert len(client_calls) == 1 and first.client is client_calls[0]

    async def test_callers_during_the_first_connection_share_the_instance(self, qdrant_module, monkeypatch,
                                                                         client_calls):
        build = __import__("qdrant_client").AsyncQdrantClient

        def slow(**kwargs):
            client = build(**kwargs)
            client.slow.add("get_collections")
            return client

        monkeypatch.setattr("qdrant_client.AsyncQdrantClient", slow)
        first, second = await asyncio.gather(qdrant_module.get_qdrant(), qdrant_module.get_qdrant())
        assert first is second and len(client_calls) == 1
        assert first._schema_type == "hybrid"

    async def test_a_failing_constructor_leaves_nothing_and_is_tried_again(self, qdrant_module, monkeypatch):
        monkeypatch.setattr("quillomar.embeddings.get_embedding_service",
                            lambda: (_ for _ in ()).throw(OSError("no model")))
        with pytest.raises(OSError):
            await qdrant_module.get_qdrant()
        assert qdrant_module._qdrant_storage is None
        monkeypatch.setattr("quillomar.embeddings.get_embedding_service",
                            lambda: types.SimpleNamespace(dimension=DIMENSION))
        assert (await qdrant_module.get_qdrant())._schema_type == "hybrid"

    async def test_a_failed_connection_is_tried_again_on_the_next_call(self, qdrant_module, client_calls,
                                                                       monkeypatch):
        wrapped = __import__("qdrant_client").AsyncQdrantClient

        def unreachable_once(**kwargs):
            client = wrapped(**kwargs)
            if len(client_calls) == 1:
                client.fail["get_collections"] = ConnectionError("server down")
            return client

        monkeypatch.setattr("qdrant_client.AsyncQdrantClient", unreachable_once)
        with pytest.raises(ConnectionError):
            await qdrant_module.get_qdrant()
        failed = qdrant_module._qdrant_storage
        assert failed is not None and failed._schema_type is None

        assert await qdrant_module.get_qdrant() is failed
        assert failed._schema_type == "hybrid"
        assert len(client_calls) == 2
        # The replaced client was closed, and a connected store is not connected again.
        assert client_calls[0].names()[-1] == "close"
        await qdrant_module.get_qdrant()
        assert len(client_calls) == 2

    async def test_reset_closes_and_forgets(self, qdrant_module):
        await qdrant_module.reset_qdrant()  # nothing held: nothing to do
        first = await qdrant_module.get_qdrant()
        await qdrant_module.reset_qdrant()
        assert qdrant_module._qdrant_storage is None
        with pytest.raises(CLOSED, match="closed"):
            await first.client.get_collections()
        assert await qdrant_module.get_qdrant() is not first

    async def test_a_failing_close_keeps_the_instance(self, qdrant_module):
        held = await qdrant_module.get_qdrant()
        recorder = Recorder(held._client)
        recorder.fail["close"] = OSError("close failed")
        held._client = recorder
        with pytest.raises(OSError):
            await qdrant_module.reset_qdrant()
        assert qdrant_module._qdrant_storage is held
