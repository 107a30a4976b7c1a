"""Reading every point page by page, counting, and the collection's statistics."""
from __future__ import annotations

import re

import pytest
from qdrant_client import models
from qdrant_points import entity, put

NOT_CONNECTED = "Qdrant client not connected. Call connect() first."


@pytest.fixture
async def stored(storage):
    await put(storage, [entity(i, repo="r1" if i <= 5 else "r2") for i in range(1, 8)])
    odd = [(20, {"file": "x.py", "repo": ""}), (21, {"file": "x.py", "repo": None}), (22, {"file": "x.py"}),
           (23, {"file": "x.py", "repo": 7}), (24, None)]
    await storage.client.upsert(storage._collection, points=[
        models.PointStruct(id=i, vector={"dense": [1.0, 0, 0, 0]}, payload=payload) for i, payload in odd])
    return storage


async def pages_of(store, *args, **kwargs):
    return [page async for page in store.scroll_all_points(*args, **kwargs)]


@pytest.mark.parametrize("repo, batch, sizes", [
    (None, 5, [5, 5, 2]),
    ("", 100, [12]),
    ("r1", 2, [2, 2, 1]),
    ("nowhere", 2, []),
])
async def test_scroll_all_points_walks_pages_with_payloads_and_vectors(stored, repo, batch, sizes):
    pages = await pages_of(stored, repo, batch)
    assert [len(page) for page in pages] == sizes
    points = [point for page in pages for point in page]
    assert len({point.id for point in points}) == len(points)
    assert all(point.vector is not None for point in points)
    if repo:
        assert {point.payload["repo"] for point in points} <= {repo}


async def test_scroll_asks_for_each_page_only_when_it_is_wanted(stored, recorder):
    pages = stored.scroll_all_points(batch_size=5)
    assert recorder.calls == []
    first = await pages.__anext__()
    assert len(first) == 5 and len(recorder.named("scroll")) == 1
    [sent] = recorder.named("scroll")
    assert sent == {"collection_name": "test_code", "scroll_filter": None, "limit": 5, "offset": None,
                    "with_payload": True, "with_vectors": True, "args": ()}
    await pages.aclose()
    with pytest.raises(StopAsyncIteration):
        await pages.__anext__()
    assert len(recorder.named("scroll")) == 1


async def test_an_empty_page_ends_the_scroll_even_with_an_offset(storage, recorder):
    async def empty_page(*args, **kwargs):
        recorder.calls.append(("scroll", args, kwargs))
        return [], 99

    recorder.scroll = empty_page
    assert await pages_of(storage) == []
    assert await storage.count_points() == 0
    assert await storage.count_points_by_repo() == {}
    assert len(recorder.named("scroll")) == 3


async def test_counting(stored, recorder):
    assert await stored.count_points() == 12
    assert await stored.count_points("r1", batch_size=2) == 5
    assert await stored.count_points(batch_size=0) == 12
    assert await stored.count_points(repo_name="", batch_size=-3) == 12
    limits = [call["limit"] for call in recorder.named("scroll")]
    assert limits[0] == 1000 and limits[1] == 2 and set(limits[-24:]) == {1}


@pytest.mark.parametrize("repo, expected", [
    (None, {"r1": 5, "r2": 2, "__missing__": 4, "7": 1}),
    ("", {"r1": 5, "r2": 2, "__missing__": 4, "7": 1}),
    ("r2", {"r2": 2}),
    ("a", {"a": 0}),
])
async def test_count_points_by_repo(stored, repo, expected):
    counts = await stored.count_points_by_repo(repo, batch_size=3)
    assert counts == expected
    if repo:
        assert list(counts)[0] == repo


async def test_count_points_by_repo_reads_only_the_repo_field(stored, recorder):
    await stored.count_points_by_repo(batch_size=0)
    sent = recorder.named("scroll")
    assert len(sent) == 12 and sent[0]["limit"] == 1
    assert sent[0]["with_payload"] == ["repo"] and sent[0]["with_vectors"] is False


async def test_counts_on_an_empty_collection(storage):
    assert await pages_of(storage) == []
    assert await storage.count_points() == 0
    assert await storage.count_points_by_repo() == {}


async def test_bulk_readers_need_a_connection(qdrant_module):
    store = qdrant_module.QdrantStorage()
    pages = store.scroll_all_points()  # nothing is asked before the first page
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        await pages.__anext__()
    for call in (store.count_points(), store.count_points_by_repo()):
        with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
            await call


async def test_get_stats(stored):
    assert await stored.get_stats() == {"vectors_count": 12, "indexed_vectors_count": 0, "points_count": 12,
                                        "status": "green", "schema_type": "hybrid"}


async def test_get_stats_falls_back_after_any_error(qdrant_module, module_log):
    store = qdrant_module.QdrantStorage()
    assert await store.get_stats() == {"vectors_count": 0, "indexed_vectors_count": 0, "points_count": 0,
                                       "status": "unknown", "schema_type": "missing"}
    assert module_log() == [("WARNING", f"Failed to get stats: {NOT_CONNECTED}")]


async def test_get_stats_of_a_missing_collection(storage, module_log):
    await storage.client.delete_collection("test_code")
    stats = await storage.get_stats()
    assert stats["status"] == "unknown"
    assert module_log()[-1][1].startswith("Failed to get stats: ")
