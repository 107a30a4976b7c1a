"""The embedding cache: batch writes and look-ups by content hash, one query each."""
import hashlib

import pytest


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def entry(text, model="mini", **extra):
    return {"_key": sha(text), "dense": [0.1, 0.2], "sparse": {"indices": [3], "values": [0.5]}, "model": model,
            **extra}


def test_write_twice_keeps_one_document_per_hash(client, db, queries):
    entries = [entry("a"), entry("b"), entry("c", extra="kept")]
    assert client.cache_embeddings(entries) == 3
    assert client.cache_embeddings(entries) == 3
    assert len(queries) == 2
    assert db.collection("embedding_cache").count() == 3
    assert db.collection("embedding_cache").get(sha("c"))["extra"] == "kept"


@pytest.mark.parametrize("empty", [[], None])
def test_empty_requests_send_no_query(client, queries, empty):
    assert client.cache_embeddings(empty) == 0
    assert client.get_cached_embeddings(empty) == {}
    assert queries == []


def test_lookup_by_hash_and_model(client, queries):
    client.cache_embeddings([entry("a"), entry("b", model="large")])
    found = client.get_cached_embeddings([sha("a"), sha("b"), sha("a"), sha("missing")])
    assert set(found) == {sha("a"), sha("b")}
    assert found[sha("a")]["dense"] == [0.1, 0.2] and found[sha("a")]["_id"] == f"embedding_cache/{sha('a')}"
    assert set(client.get_cached_embeddings([sha("a"), sha("b")], model="large")) == {sha("b")}
    assert set(client.get_cached_embeddings([sha("a"), sha("b")], model="")) == {sha("a"), sha("b")}
    assert len(queries) == 4


def test_a_later_write_for_another_model_decides(client, db):
    client.cache_embeddings([entry("a", model="mini")])
    client.cache_embeddings([{"_key": sha("a"), "dense": [9.0], "model": "large"}])
    stored = db.collection("embedding_cache").get(sha("a"))
    assert (stored["model"], stored["dense"], stored["sparse"]) == ("large", [9.0], {"indices": [3], "values": [0.5]})


def test_a_failed_batch_raises(client):
    with pytest.raises(Exception):
        client.cache_embeddings([entry("a"), "not a map"])
