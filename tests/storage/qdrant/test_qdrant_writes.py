"""Point payloads, the lock-token update filter and the two write paths."""
from __future__ import annotations

import re

import pytest
from qdrant_client import models
from qdrant_points import DIMENSION, REFUSED, dense, entity, payloads, put, raw_client, sparse

FULL = {"id": 1, "_key": "k", "name": "Exec[0]", "type": "function", "file": "a.py", "start_line": 3,
        "end_line": 7, "text": "x" * 50_000, "language": "go", "repo": "r", "indexed_at": "t", "extra": 1}
FULL_PAYLOAD = {"name": "Exec[0]", "entity_type": "function", "file": "a.py", "start_line": 3, "end_line": 7,
                "text": "x" * 50_000, "language": "go", "repo": "r", "indexed_at": "t"}
DEFAULTS = {"name": "", "entity_type": "chunk", "file": "a.py", "start_line": 0, "end_line": 0, "text": "",
            "language": "unknown", "repo": "default", "indexed_at": ""}


@pytest.mark.parametrize("given, expected", [
    (FULL, FULL_PAYLOAD),
    ({"file": "a.py"}, DEFAULTS),
    ({"file": "a.py", "type": None, "repo": None}, DEFAULTS | {"entity_type": None, "repo": None}),
    ({"file": "a.py", "lock_token": 0}, DEFAULTS | {"lock_token": 0}),
    ({"file": "a.py", "lock_token": None, "lock_owner_id": "", "sparse_profile": ""}, DEFAULTS),
    ({"file": "a.py", "lock_token": 9, "lock_owner_id": "w1", "sparse_profile": "v2"},
     DEFAULTS | {"lock_token": 9, "lock_owner_id": "w1", "sparse_profile": "v2"}),
    ({"file": "a.py", "sparse_truncated": 1},
     DEFAULTS | {"sparse_truncated": True, "sparse_original_chars": None, "sparse_used_chars": None}),
    ({"file": "a.py", "sparse_truncated": True, "sparse_original_chars": 900, "sparse_used_chars": 800},
     DEFAULTS | {"sparse_truncated": True, "sparse_original_chars": 900, "sparse_used_chars": 800}),
    ({"file": "a.py", "sparse_truncated": False, "sparse_original_chars": 900, "sparse_used_chars": 800}, DEFAULTS),
])
def test_build_payload(storage, given, expected):
    before = dict(given)
    payload = storage._build_payload(given)
    assert payload == expected
    assert list(payload) == list(expected)  # key order too
    assert given == before


def test_build_payload_needs_a_file(storage):
    with pytest.raises(KeyError, match="file"):
        storage._build_payload({"id": 1, "name": "n"})


@pytest.mark.parametrize("token", [7, "7", 7.0])
def test_lock_update_filter(storage, token):
    built = storage.build_lock_update_filter(token)
    assert built == models.Filter(should=[
        models.IsEmptyCondition(is_empty=models.PayloadField(key="lock_token")),
        models.IsNullCondition(is_null=models.PayloadField(key="lock_token")),
        models.FieldCondition(key="lock_token", range=models.Range(lt=7.0)),
    ])
    assert built.must is None


def test_lock_update_filter_without_a_token(storage):
    assert storage.build_lock_update_filter(None) is None
    with pytest.raises(ValueError):
        storage.build_lock_update_filter("seven")


STORED = "stored"
# The point's lock token before a writer holding token 7 writes it again.
LOCK_CASES = [
    pytest.param({"lock_token": 6}, True, id="lower"),
    pytest.param({"lock_token": None}, True, id="null"),
    pytest.param({}, True, id="absent"),
    pytest.param({"lock_token": 7}, False, id="equal"),
    pytest.param({"lock_token": 8}, False, id="higher"),
]


@pytest.mark.parametrize("existing, replaced", LOCK_CASES)
async def test_the_lock_filter_replaces_only_points_of_an_older_writer(storage, existing, replaced):
    # A point written with an explicit null token is stored with "lock_token": null.
    await storage.client.upsert(storage._collection, points=[models.PointStruct(
        id=1, vector={"dense": dense(1), "sparse": sparse(1)},
        payload={"file": "a.py", "text": STORED, **existing})])

    writer = [entity(1, text="new", lock_token=7), entity(2, text="new", lock_token=7)]
    await put(storage, writer, storage.build_lock_update_filter(7))

    stored = await payloads(storage)
    assert stored[1]["text"] == ("new" if replaced else STORED)
    assert stored[2]["text"] == "new"  # a new id is always inserted


async def test_upsert_hybrid_writes_named_vectors_and_payloads(storage, recorder):
    entities = [entity(1), entity(2, repo="r2")]
    ordering = models.WriteOrdering.STRONG
    await storage.upsert_hybrid(entities, [dense(1), dense(2)], [sparse(1), sparse(2)], ordering=ordering)

    [sent] = recorder.named("upsert")
    assert sent["wait"] is True and sent["update_filter"] is None and sent["ordering"] == ordering
    assert [p.id for p in sent["points"]] == [1, 2]
    assert list(sent["points"][0].vector) == ["dense", "sparse"]
    records = (await storage.client.retrieve(storage._collection, [2], with_vectors=True))
    assert records[0].payload == storage._build_payload(entities[1])
    assert records[0].vector["sparse"] == sparse(2)


@pytest.mark.parametrize("lengths", [(2, 2, 1), (2, 1, 2), (1, 2, 2), (2, 3, 2)])
async def test_unpaired_lists_send_nothing(storage, recorder, lengths):
    n_entities, n_dense, n_sparse = lengths
    with pytest.raises(ValueError):
        await storage.upsert_hybrid([entity(i) for i in range(n_entities)], [dense(i) for i in range(n_dense)],
                                    [sparse(i) for i in range(n_sparse)])
    assert recorder.calls == []


@pytest.mark.parametrize("bad, error", [({"file": "a.py"}, "id"), ({"id": 3}, "file")])
async def test_an_incomplete_entity_sends_nothing(storage, recorder, bad, error):
    with pytest.raises(KeyError, match=error):
        await storage.upsert_hybrid([entity(1), bad], [dense(1), dense(2)], [sparse(1), sparse(2)])
    assert recorder.calls == []


INF = float("inf")


@pytest.mark.parametrize("dense_vector, sparse_vector, refused", [
    ([INF, 0.0, 0.0, 1.0], sparse(1), "dense vector of entity 11 holds inf at position 0"),
    ([1.0, 0.0, -INF, 1.0], sparse(1), "dense vector of entity 11 holds -inf at position 2"),
    ([1.0, float("nan"), 0.0, 1.0], sparse(1), "dense vector of entity 11 holds nan at position 1"),
    (dense(1), models.SparseVector(indices=[1, 2], values=[1.0, INF]), "sparse vector of entity 11 holds inf"),
])
async def test_a_point_with_a_non_finite_value_sends_nothing(storage, recorder, dense_vector, sparse_vector, refused):
    with pytest.raises(ValueError, match=re.escape(refused)):
        await storage.upsert_hybrid([entity(1), entity(11)], [dense(1), dense_vector], [sparse(1), sparse_vector])
    if sparse_vector == sparse(1):
        with pytest.raises(ValueError, match=re.escape(refused)):
            await storage.upsert_entities([entity(11)], [dense_vector])
    assert "upsert" not in recorder.names()


@pytest.mark.parametrize("field, value, error, message", [
    ("text", b"\xff\xfe", TypeError, "payload field 'text' must be text, not bytes"),
    ("name", bytearray(b"abc"), TypeError, "payload field 'name' must be text, not bytearray"),
    ("file", "src/\udcff.py", ValueError, "payload field 'file' 'src/\\udcff.py' holds a lone surrogate"),
    ("lock_owner_id", "w\ud800", ValueError, "payload field 'lock_owner_id'"),
])
async def test_a_payload_value_no_json_body_can_carry_is_named(storage, recorder, field, value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        storage._build_payload(entity(1, **{field: value}))
    with pytest.raises(error, match=re.escape(message)):
        await put(storage, [entity(1), entity(2, **{field: value})])
    assert recorder.calls == []


async def test_upsert_hybrid_of_nothing_needs_no_connection(qdrant_module):
    store = qdrant_module.QdrantStorage()
    assert await store.upsert_hybrid([], [], []) is None


async def test_upsert_entities_on_a_hybrid_collection_names_the_dense_vector(storage, recorder):
    await storage.upsert_entities([entity(1)], [dense(1)])
    [sent] = recorder.named("upsert")
    assert sent["points"][0].vector == {"dense": dense(1)}
    assert set(sent) == {"collection_name", "points", "wait", "args"} and sent["wait"] is True
    assert (await payloads(storage))[1]["entity_type"] == "function"


async def test_upsert_entities_on_a_dense_only_collection_sends_the_bare_vector(qdrant_module, settings, tmp_path,
                                                                                vector_store):
    settings.qdrant_url = vector_store.lasting(tmp_path)
    raw = raw_client(settings.qdrant_url)
    await raw.create_collection("test_code", vectors_config=models.VectorParams(
        size=DIMENSION, distance=models.Distance.COSINE))
    await raw.close()
    store = qdrant_module.QdrantStorage()
    await store.connect()
    await store.upsert_entities([entity(1), entity(2)], [dense(1), dense(2)])
    [record] = await store.client.retrieve("test_code", [2], with_vectors=True)
    assert isinstance(record.vector, list) and len(record.vector) == DIMENSION  # unnamed
    assert record.payload["name"] == "f2"
    await store.close()


async def test_upsert_entities_of_nothing_still_asks_for_the_schema_and_sends(storage, recorder):
    storage._schema_type = None
    # The store refuses an empty write, which reaches the caller.
    with pytest.raises(REFUSED, match="Empty"):
        await storage.upsert_entities([], [])
    assert recorder.names() == ["get_collections", "get_collection", "upsert"]
    assert recorder.named("upsert")[0]["points"] == []


async def test_server_errors_of_a_write_propagate(storage, recorder):
    recorder.fail["upsert"] = RuntimeError("disk full")
    with pytest.raises(RuntimeError, match="disk full"):
        await put(storage, [entity(1)])
