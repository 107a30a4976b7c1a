"""Filters from SearchFilters, and the dense, sparse and fused queries."""
from __future__ import annotations

import re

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


VALUES = "accepts a text, an integer or a boolean, or a list of texts or of integers; got "
NOT_A_FIELD = "is not a payload field: keys of letters, digits, '_' or '-'"


@pytest.mark.parametrize("filters, error, message", [
    ({"repo": None}, TypeError, "filter 'repo' " + VALUES + "None"),
    ({"repo": ("a", "b")}, TypeError, "filter 'repo' " + VALUES + "('a', 'b')"),
    ({"start_line": 1.5}, TypeError, "filter 'start_line' " + VALUES + "1.5"),
    ({"repo": ["a", 1]}, TypeError, "filter 'repo' " + VALUES + "a list holding ['a', 1]"),
    ({"repo": [True]}, TypeError, "filter 'repo' " + VALUES + "a list holding [True]"),
    ({"file": b"a.py"}, TypeError, "filter 'file' " + VALUES + "b'a.py'"),
    ({1: "a"}, TypeError, "filter keys must be text, not int"),
    ({"": "x"}, ValueError, "filter key '' " + NOT_A_FIELD),
    ({"repo..name": "x"}, ValueError, "filter key 'repo..name' " + NOT_A_FIELD),
    ({"repo.": "x"}, ValueError, "filter key 'repo.' " + NOT_A_FIELD),
    ({"tags[x]": "x"}, ValueError, "filter key 'tags[x]' " + NOT_A_FIELD),
    ({"a b": "x"}, ValueError, "filter key 'a b' " + NOT_A_FIELD),
    ("repo", TypeError, "filters must be a map from payload field to value, not str"),
    (["repo", "a"], TypeError, "filters must be a map from payload field to value, not list"),
    (7, TypeError, "filters must be a map from payload field to value, not int"),
])
async def test_a_filter_the_store_cannot_send_is_refused_by_name(storage, recorder, filters, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        storage._build_filter(filters)
    for search in (storage.search(dense(1), 3, filters), storage.sparse_search(sparse(1), 3, filters),
                   storage.hybrid_search(dense(1), sparse(1), 3, filters)):
        with pytest.raises(error, match="^" + re.escape(message)):
            await search
    assert "query_points" not in recorder.names()


@pytest.mark.parametrize("key", ["meta.lang", "tags[]", "tags[0].name", '"dotted.key"', "repo_1-x", "名前"])
async def test_nested_and_quoted_field_paths_are_keys(storage, key):
    assert storage._build_filter({key: "x"}) == models.Filter(must=[match(key, "x")])
    assert await storage.search(dense(1), 3, {key: "x"}) == []


async def populate(store):
    entities = [entity(i, repo="r1" if i < 4 else "r2", language="python" if i % 2 else "go") for i in range(1, 7)]
    await put(store, entities)
    return entities


INF = float("inf")


@pytest.mark.parametrize("dense_query, sparse_query, top_k, refused", [
    ([INF, 0.0, 0.0, 0.0], sparse(1), 3, "dense query vector holds inf at position 0"),
    ([1.0, 0.0, 0.0, float("nan")], sparse(1), 3, "dense query vector holds nan at position 3"),
    (dense(1), models.SparseVector(indices=[1], values=[-INF]), 3, "sparse query vector holds -inf at position 0"),
    (dense(1), sparse(1), 0, "top_k must be 1 or larger, not 0"),
    (dense(1), sparse(1), -3, "top_k must be 1 or larger, not -3"),
])
async def test_a_query_no_search_can_answer_sends_nothing(storage, recorder, dense_query, sparse_query, top_k,
                                                          refused):
    await populate(storage)
    recorder.calls.clear()
    searches = [storage.hybrid_search(dense_query, sparse_query, top_k)]
    if "sparse" not in refused:
        searches.append(storage.search(dense_query, top_k))
    if "dense" not in refused:
        searches.append(storage.sparse_search(sparse_query, top_k))
    for search in searches:
        with pytest.raises(ValueError, match="^" + re.escape(refused)):
            await search
    assert recorder.calls == []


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
