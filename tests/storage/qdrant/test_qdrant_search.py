"""Filters from SearchFilters, and the dense, sparse and fused queries."""
from __future__ import annotations

import re

import pydantic
import pytest
from qdrant_client import models
from qdrant_points import DIMENSION, REFUSED, dense, entity, put, raw_client, sparse

NOT_CONNECTED = "Qdrant client not connected. Call connect() first."
SPARSE_WARNING = "Sparse search requires hybrid schema - falling back to empty results"


def match(key, value):
    return models.FieldCondition(key=key, match=models.MatchValue(value=value))


def match_any(key, values):
    return models.FieldCondition(key=key, match=models.MatchAny(any=values))


class ListOfNames(list):
    pass


@pytest.mark.parametrize("filters, must", [
    (None, None),
    ({}, None),
    ({"repo": "a"}, [match("repo", "a")]),
    ({"repo": ["a", "b"], "language": "unknown"}, [match_any("repo", ["a", "b"]), match("language", "unknown")]),
    ({"language": "go", "repo": ["a"]}, [match("language", "go"), match_any("repo", ["a"])]),
    ({"repo": []}, [match_any("repo", [])]),
    ({"repo": ListOfNames(["a"])}, [match_any("repo", ["a"])]),
    ({"start_line": 3, "sparse_truncated": True}, [match("start_line", 3), match("sparse_truncated", True)]),
])
def test_build_filter(storage, filters, must):
    built = storage._build_filter(filters)
    assert built == (None if must is None else models.Filter(must=must))
    if built is not None:
        assert built.should is None and built.must_not is None


@pytest.mark.parametrize("filters", [{"repo": ("a", "b")}, {"repo": None}, {"repo": ["a", 1]}])
def test_values_the_client_model_refuses_are_not_reshaped(storage, filters):
    # A tuple is one value, not a list of choices; the client's model refuses it as such.
    with pytest.raises(pydantic.ValidationError):
        storage._build_filter(filters)


def test_filter_keys_must_be_text(storage):
    with pytest.raises(TypeError, match="text"):
        storage._build_filter({1: "a"})


async def populate(store):
    entities = [entity(i, repo="r1" if i < 4 else "r2", language="python" if i % 2 else "go") for i in range(1, 7)]
    await put(store, entities)
    return entities


async def test_dense_search_ranks_and_builds_hits(storage, recorder):
    entities = await populate(storage)
    hits = await storage.search(dense(3), top_k=2)
    assert [hit["id"] for hit in hits] == ["3", hits[1]["id"]] and len(hits) == 2
    assert list(hits[0])[:2] == ["id", "score"]
    assert {k: v for k, v in hits[0].items() if k not in ("id", "score")} == storage._build_payload(entities[2])
    [sent] = recorder.named("query_points")
    assert sent == {"collection_name": "test_code", "query": dense(3), "using": "dense", "limit": 2,
                    "query_filter": None, "with_payload": True, "args": ()}


@pytest.mark.parametrize("filters, expected_ids", [
    ({"repo": "r2"}, {"4", "5", "6"}),
    ({"repo": ["r1"], "language": "go"}, {"2"}),
    ({"repo": "nowhere"}, set()),
])
async def test_every_kind_of_search_applies_the_filters(storage, filters, expected_ids):
    await populate(storage)
    for hits in (await storage.search(dense(1), 10, filters),
                 await storage.sparse_search(sparse(1), 10, filters),
                 await storage.hybrid_search(dense(1), sparse(1), 10, filters)):
        assert {hit["id"] for hit in hits} <= expected_ids
    hybrid = await storage.hybrid_search(dense(1), sparse(1), top_k=10, filters=filters)
    assert {hit["id"] for hit in hybrid} == expected_ids


@pytest.mark.parametrize("top_k, prefetch_limit", [(10, 30), (1, 3)])
async def test_hybrid_search_fuses_two_filtered_prefetches(storage, recorder, top_k, prefetch_limit):
    await populate(storage)
    hits = await storage.hybrid_search(dense(2), sparse(2), top_k=top_k, filters={"repo": "r1"})
    assert hits[0]["id"] == "2" and len(hits) == min(top_k, 3)
    [sent] = recorder.named("query_points")
    repo_filter = models.Filter(must=[match("repo", "r1")])
    assert sent["prefetch"] == [
        models.Prefetch(query=dense(2), using="dense", limit=prefetch_limit, filter=repo_filter),
        models.Prefetch(query=sparse(2), using="sparse", limit=prefetch_limit, filter=repo_filter),
    ]
    assert sent["query"] == models.FusionQuery(fusion=models.Fusion.RRF)
    assert sent["limit"] == top_k and sent["with_payload"] is True
    assert "query_filter" not in sent


async def test_sparse_search_uses_the_sparse_vector(storage, recorder):
    await populate(storage)
    hits = await storage.sparse_search(sparse(5), top_k=3, filters={"language": "python"})
    assert hits and all(hit["language"] == "python" for hit in hits)
    [sent] = recorder.named("query_points")
    assert sent["using"] == "sparse" and sent["limit"] == 3 and sent["query"] == sparse(5)


async def test_hits_take_ids_as_text_and_payload_keys_last(storage):
    await storage.client.upsert("test_code", points=[
        models.PointStruct(id=42, vector={"dense": dense(1), "sparse": sparse(1)}, payload=None),
        models.PointStruct(id="7c8e3d1a-0b1f-4c2e-9a4d-5e6f7a8b9c0d", vector={"dense": dense(1), "sparse": sparse(1)},
                           payload={"id": "from payload", "score": "payload score", "file": "a.py"}),
    ])
    hits = {hit["file"] if "file" in hit else "bare": hit for hit in await storage.search(dense(1), top_k=5)}
    assert list(hits["bare"]) == ["id", "score"] and hits["bare"]["id"] == "42"
    assert hits["a.py"] == {"id": "from payload", "score": "payload score", "file": "a.py"}


async def dense_only_store(qdrant_module, settings, location):
    raw = raw_client(location)
    await raw.create_collection("test_code", vectors_config=models.VectorParams(
        size=DIMENSION, distance=models.Distance.COSINE))
    await raw.upsert("test_code", points=[models.PointStruct(id=1, vector=dense(1), payload={"file": "a.py"})])
    await raw.close()
    settings.qdrant_url = location
    store = qdrant_module.QdrantStorage()
    await store.connect()
    return store


async def test_a_dense_only_collection_is_searched_by_its_unnamed_vector(qdrant_module, settings, tmp_path,
                                                                          module_log, vector_store):
    store = await dense_only_store(qdrant_module, settings, vector_store.lasting(tmp_path))
    hits = await store.search(dense(1), top_k=3)
    assert [hit["id"] for hit in hits] == ["1"]
    assert await store.sparse_search(sparse(1), top_k=3, filters={"repo": "x"}) == []
    assert module_log()[-1] == ("WARNING", SPARSE_WARNING)
    await store.close()


async def test_searches_without_a_connection(qdrant_module, module_log):
    store = qdrant_module.QdrantStorage()
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        await store.search(dense(1))
    assert module_log() == [("WARNING", f"Failed to detect schema: {NOT_CONNECTED}")]
    assert await store.sparse_search(sparse(1)) == []
    assert module_log()[-1] == ("WARNING", SPARSE_WARNING)
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        await store.hybrid_search(dense(1), sparse(1))


async def test_a_missing_collection_reaches_the_dense_caller_only(storage, module_log):
    await storage.client.delete_collection("test_code")
    storage._schema_type = None
    assert await storage.sparse_search(sparse(1)) == []
    with pytest.raises(REFUSED, match="(?i)not found"):
        await storage.search(dense(1))
    assert storage._schema_type == "missing"
