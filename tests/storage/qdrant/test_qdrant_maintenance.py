"""Deleting points by file, repository and id, and moving a file's points to a new path."""
from __future__ import annotations

import re

import uuid

import pytest
from qdrant_client import models
from qdrant_points import entity, payloads, put

NOT_CONNECTED = "Qdrant client not connected. Call connect() first."

# (id, file, repo)
POINTS = [(1, "a.py", "r1"), (2, "a.py", "r2"), (3, "b.py", "r1"), (4, "a.py", ""), (5, "A.py", "r1")]


@pytest.fixture
async def stored(storage):
    await put(storage, [entity(i, file=f, repo=r) for i, f, r in POINTS])
    await storage.client.upsert(storage._collection, points=[models.PointStruct(
        id=6, vector={"dense": [1.0, 0, 0, 0]}, payload={"file": "a.py", "repo": "default"})])
    return storage


async def remaining(store):
    return sorted(await payloads(store))


@pytest.mark.parametrize("path, repo, left", [
    ("a.py", None, [3, 5]),
    ("a.py", "", [3, 5]),
    ("a.py", "r1", [2, 3, 4, 5, 6]),
    ("A.py", "r1", [1, 2, 3, 4, 6]),
    ("a.py ", None, [1, 2, 3, 4, 5, 6]),
])
async def test_delete_by_file(stored, path, repo, left):
    assert await stored.delete_by_file(path, repo) is None
    assert await remaining(stored) == left


@pytest.mark.parametrize("repo, left", [("r1", [2, 4, 6]), ("", [1, 2, 3, 5, 6]), ("default", [1, 2, 3, 4, 5])])
async def test_delete_by_repo_matches_the_name_exactly(stored, repo, left):
    await stored.delete_by_repo(repo)
    assert await remaining(stored) == left


async def test_delete_by_ids(stored, recorder):
    assert await stored.delete_by_ids([1, 1, 3]) == 3
    assert await remaining(stored) == [2, 4, 5, 6]
    assert await stored.delete_by_ids([999]) == 1
    [sent, _] = recorder.named("delete")
    assert sent["points_selector"] == models.PointIdsList(points=[1, 1, 3])


async def test_delete_by_ids_sends_uuid_ids_as_text(storage, recorder):
    point = uuid.uuid4()
    await storage.client.upsert(storage._collection, points=[models.PointStruct(
        id=str(point), vector={"dense": [1.0, 0, 0, 0]}, payload={"file": "a.py"})])
    assert await storage.delete_by_ids((point,)) == 1
    assert recorder.named("delete")[0]["points_selector"].points == [str(point)]
    assert await remaining(storage) == []


async def test_delete_by_ids_of_nothing_sends_nothing(qdrant_module):
    assert await qdrant_module.QdrantStorage().delete_by_ids([]) == 0


async def test_deletion_needs_a_connection(qdrant_module):
    store = qdrant_module.QdrantStorage()
    for call in (store.delete_by_file("a.py"), store.delete_by_repo("r1"), store.delete_by_ids([1]),
                 store.update_file_path("a.py", "b.py")):
        with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
            await call


@pytest.mark.parametrize("repo, moved, ids", [(None, 4, [1, 2, 4, 6]), ("", 4, [1, 2, 4, 6]), ("r1", 1, [1])])
async def test_update_file_path_moves_only_the_path_field(stored, repo, moved, ids):
    before = await payloads(stored)
    assert await stored.update_file_path("a.py", "c.py", repo) == moved
    after = await payloads(stored)
    assert sorted(i for i, p in after.items() if p["file"] == "c.py") == ids
    for i in ids:
        assert after[i] == before[i] | {"file": "c.py"}
    vectors = await stored.client.retrieve(stored._collection, ids, with_vectors=True)
    assert all(record.vector for record in vectors)


async def test_update_file_path_without_points_writes_nothing(stored, recorder):
    assert await stored.update_file_path("none.py", "c.py") == 0
    assert recorder.names() == ["scroll"]


async def test_update_file_path_moves_every_page(stored, recorder):
    # A server may answer with fewer points than asked for: every page is moved all the same.
    await put(stored, [entity(i, file="a.py", repo="r1") for i in range(10, 20)])
    recorder.scroll_page = 3
    assert await stored.update_file_path("a.py", "c.py") == 14
    scrolls = recorder.named("scroll")
    assert len(scrolls) == 5 and len(recorder.named("set_payload")) == 5
    assert scrolls[0]["limit"] == 10_000 and scrolls[0]["with_vectors"] is False
    assert scrolls[0]["offset"] is None and scrolls[1]["offset"] is not None
    recorder.scroll_page = None
    assert all(p["file"] != "a.py" for p in (await payloads(stored)).values())
