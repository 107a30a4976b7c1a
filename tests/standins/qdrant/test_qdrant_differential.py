"""The stand-in against qdrant-client's in-process engine on the same random collections: the
vector store's filters, its three searches, scroll pages, counts, updates and deletes answer the
same ids, payloads and scores (ties in any order), and every point is stored exactly as the
engine stores it; a killed server comes back holding exactly what it answered."""
from __future__ import annotations

import random
import uuid

import numpy as np
import pytest
import qm_services
from qdrant_clients import settle_version_checks
from qdrant_client import QdrantClient, models
from qdrant_client.local.qdrant_local import QdrantLocal

DIMENSION = 8
REPOS = ["api", "web", "cli"]
FILES = [f"src/m{n}.py" for n in range(6)]


def match(key, value):
    return models.FieldCondition(key=key, match=models.MatchAny(any=value) if isinstance(value, list)
                                 else models.MatchValue(value=value))


def must(**fields):
    return models.Filter(must=[match(key, value) for key, value in fields.items()])


# Every filter the vector store builds: search filters (text, integer, any-of lists), a file in a
# repository, a repository, and the lock-token update filter; plus their absence.
FILTERS = [
    None,
    must(repo="api"),
    must(repo="api", sparse_profile="v1"),
    must(file="src/m1.py", repo="web"),
    must(file="src/m2.py"),
    must(language=["python", "go"], repo="cli"),
    must(start_line=3),
    must(start_line=[1, 2, 5]),
    must(tags="hot"),  # a field that holds lists
    must(flag=True),
    must(repo="nowhere"),
]

LOCK_FILTER = models.Filter(should=[
    models.IsEmptyCondition(is_empty=models.PayloadField(key="lock_token")),
    models.IsNullCondition(is_null=models.PayloadField(key="lock_token")),
    models.FieldCondition(key="lock_token", range=models.Range(lt=5.0))])


def point(rng: random.Random, point_id, dense_only: bool = False) -> models.PointStruct:
    """A point as the vector store writes it, its sparse terms in any order; with `dense_only`
    no sparse vector."""
    terms = rng.sample(range(60), rng.randint(0, 8))
    payload = {"repo": rng.choice(REPOS), "file": rng.choice(FILES), "language": rng.choice(["python", "go", "c"]),
               "start_line": rng.randint(0, 6), "sparse_profile": rng.choice(["v1", "v1", "v0"]),
               "flag": rng.choice([True, False, 1, 0]), "text": f"entity {point_id}"}
    if rng.random() < 0.3:
        payload["tags"] = rng.sample(["hot", "cold", "new"], rng.randint(0, 2))
    if rng.random() < 0.5:
        payload["lock_token"] = rng.choice([None, 1.0, 9.0])
    vector = {"dense": [rng.gauss(0, 1) for _ in range(DIMENSION)]}
    if not dense_only:
        # Values of three decimals are not float32 numbers, and are kept as they are.
        values = [round(rng.random(), 3) if rng.random() < 0.5 else float(np.float32(rng.random())) for _ in terms]
        vector["sparse"] = models.SparseVector(indices=terms, values=values)
    return models.PointStruct(id=point_id, payload=payload, vector=vector)


def every_point(client, name: str) -> list[tuple]:
    records, _ = client.scroll(name, limit=100_000, with_payload=True, with_vectors=True)
    return [(record.id, record.payload, record.vector) for record in records]


def same_numbers(mine: list[float], reference: list[float]) -> bool:
    """The same stored numbers: a float32 one as the same float32 (the server writes it in
    float32's shortest form, the engine as the double it equals), any other exactly."""
    if len(mine) != len(reference):
        return False
    for ours, theirs in zip(mine, reference):
        stored = float(np.float32(theirs))
        if stored == theirs:
            if float(np.float32(ours)) != stored:
                return False
        elif ours != theirs:
            return False
    return True


def assert_same_vectors(mine, reference, what, rescaled: bool = False) -> None:
    """`rescaled`: the reference engine has answered queries, which rescale its dense vectors
    in place, so those are only close."""
    def same_dense(ours, theirs):
        return ours == pytest.approx(theirs, rel=1e-5, abs=1e-6) if rescaled else same_numbers(ours, theirs)

    if reference is None or isinstance(reference, list):
        assert mine is None if reference is None else same_dense(mine, reference), what
        return
    assert mine.keys() == reference.keys(), what
    for name, vector in reference.items():
        if isinstance(vector, models.SparseVector):
            assert mine[name].indices == vector.indices and same_numbers(mine[name].values, vector.values), what
        else:
            assert same_dense(mine[name], vector), what


def assert_same_points(server, engine, name: str) -> None:
    """Every point, its payload exactly and its stored vectors (normalised) as the same numbers."""
    ours, theirs = every_point(server, name), every_point(engine, name)
    assert [point[0] for point in ours] == [point[0] for point in theirs]
    for mine, reference in zip(ours, theirs):
        assert mine[:2] == reference[:2], reference[0]
        assert_same_vectors(mine[2], reference[2], reference[0])


def ids_of(rng: random.Random, count: int) -> list:
    return [n if rng.random() < 0.8 else str(uuid.UUID(int=rng.getrandbits(128))) for n in range(count)]


def assert_same_hits(ours, theirs, what):
    assert len(ours) == len(theirs), what
    for mine, reference in zip(ours, theirs):
        assert mine.score == pytest.approx(reference.score, rel=1e-5, abs=1e-6), what
    if not theirs:
        return
    # Hits above the last score are the same points; at the last score, ties may be cut apart.
    last = theirs[-1].score
    above = lambda hits: {hit.id for hit in hits if hit.score > last + 1e-5}
    assert above(ours) == above(theirs), what
    reference_payloads = {hit.id: hit.payload for hit in theirs}
    for hit in ours:
        if hit.id in reference_payloads:
            assert hit.payload == reference_payloads[hit.id], what


def query_both(server: QdrantClient, engine: QdrantLocal, name: str, rng: random.Random) -> None:
    dense = [rng.gauss(0, 1) for _ in range(DIMENSION)]
    terms = sorted(rng.sample(range(60), 4))
    sparse = models.SparseVector(indices=terms, values=[rng.random() for _ in terms])
    for number, flt in enumerate(FILTERS):
        limit = rng.choice([1, 5, 20])
        searches = {
            "dense": dict(query=dense, using="dense", query_filter=flt, limit=limit, with_payload=True),
            "dense offset": dict(query=dense, using="dense", query_filter=flt, limit=limit, offset=3,
                                 with_payload=["repo", "file"], score_threshold=-0.2),
            "sparse": dict(query=sparse, using="sparse", query_filter=flt, limit=limit, with_payload=True),
            "fused": dict(prefetch=[models.Prefetch(query=dense, using="dense", limit=3 * limit, filter=flt),
                                    models.Prefetch(query=sparse, using="sparse", limit=3 * limit, filter=flt)],
                          query=models.FusionQuery(fusion=models.Fusion.RRF), limit=limit, with_payload=True),
        }
        for kind, request in searches.items():
            assert_same_hits(server.query_points(name, **request).points,
                             engine.query_points(name, **request).points, (kind, flt))
        assert server.count(name, count_filter=flt).count == engine.count(name, count_filter=flt).count, flt
        # Scroll page by page, as counting and path updates do.
        offsets = [None, None]
        for _ in range(50):
            pages = [client.scroll(name, scroll_filter=flt, limit=7, offset=offset, with_payload=number % 2 == 0,
                                   with_vectors=[True, False, ["dense"]][number % 3])
                     for client, offset in zip((server, engine), offsets)]
            (our_records, our_next), (their_records, their_next) = pages
            assert [(r.id, r.payload) for r in our_records] == [(r.id, r.payload) for r in their_records], flt
            for mine, reference in zip(our_records, their_records):
                assert_same_vectors(mine.vector, reference.vector, flt, rescaled=True)
            assert our_next == their_next, flt
            if their_next is None:
                break
            offsets = [our_next, their_next]


def vector_store_writes(rng: random.Random, ids: list) -> list:
    """The writes of a re-index, each a call on a client and a collection name: points replaced
    under the lock's update filter (which refuses some of each batch), points with no sparse
    vector, new points and deleted ones written again, payload updates, deletes by filter and by
    ids."""
    rewritten = [point(rng, point_id) for point_id in rng.sample(ids, len(ids) // 5)]
    dense_only = [point(rng, point_id, dense_only=True) for point_id in rng.sample(ids, len(ids) // 10)]
    revived = [point(rng, point_id) for point_id in ids[10:15]]
    added = [point(rng, point_id) for point_id in range(10 ** 6, 10 ** 6 + 30)]
    return [
        lambda client, name: client.upsert(name, rewritten, update_filter=LOCK_FILTER),
        lambda client, name: client.upsert(name, dense_only + added[:10]),
        lambda client, name: client.set_payload(name, {"file": "src/moved.py"}, points=ids[:10]),
        lambda client, name: client.delete(name, models.FilterSelector(filter=must(file="src/m3.py", repo="api"))),
        lambda client, name: client.delete(name, models.FilterSelector(filter=must(repo="cli", sparse_profile="v0"))),
        lambda client, name: client.delete(name, models.PointIdsList(points=ids[10:20])),
        lambda client, name: client.upsert(name, revived + added[10:], update_filter=LOCK_FILTER),
    ]


@pytest.mark.parametrize("seed, size", [(1, 150), (2, 1500)])
def test_the_stand_in_answers_as_the_in_process_engine(qdrant_server_url, seed, size):
    rng = random.Random(seed)
    name = f"differential_{uuid.uuid4().hex[:8]}"
    server = QdrantClient(url=qdrant_server_url)
    engine = QdrantLocal(location=":memory:")
    # The engine's queries rescale some stored vectors in place: the stored points are compared
    # with an engine that only writes.
    written = QdrantLocal(location=":memory:")
    clients = (server, engine, written)
    try:
        for client in clients:
            client.create_collection(name, vectors_config={
                "dense": models.VectorParams(size=DIMENSION, distance=models.Distance.COSINE)},
                sparse_vectors_config={"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)})
            if client is server:
                client.create_payload_index(name, "repo", models.PayloadSchemaType.KEYWORD)
        ids = ids_of(rng, size)
        points = [point(rng, point_id) for point_id in ids]
        for start in range(0, size, 500):
            for client in clients:
                client.upsert(name, points[start:start + 500])
        assert_same_points(server, written, name)
        query_both(server, engine, name, rng)

        # Writes the vector store makes, then the same questions again.
        for client in clients:
            for batch in vector_store_writes(random.Random(seed + 1000), ids):
                batch(client, name)
        assert_same_points(server, written, name)
        query_both(server, engine, name, rng)
        server.delete_collection(name)
    finally:
        for client in clients:
            client.close()


def test_a_killed_server_comes_back_holding_what_it_answered(tmp_path):
    """The log's records (batches of points, replaced points, deletes, payload writes) replayed on
    a restart give back every point exactly, and the sparse vectors' document frequencies."""
    rng = random.Random(5)
    server = qm_services.QdrantStandinServer(workdir=tmp_path, data_dir=tmp_path / "vectors").start()
    try:
        client = QdrantClient(url=server.url)
        client.create_collection("kept", vectors_config={
            "dense": models.VectorParams(size=DIMENSION, distance=models.Distance.COSINE)},
            sparse_vectors_config={"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)})
        ids = ids_of(rng, 400)
        client.upsert("kept", [point(rng, point_id) for point_id in ids])
        for batch in vector_store_writes(rng, ids):
            batch(client, "kept")
        sparse = models.SparseVector(indices=list(range(0, 60, 3)), values=[1.0] * 20)
        answered = every_point(client, "kept"), client.query_points("kept", query=sparse, using="sparse",
                                                                     limit=50).points
        client.close()
        server.process.kill()
        settle_version_checks()
    finally:
        server.stop()
    again = qm_services.QdrantStandinServer(workdir=tmp_path, data_dir=tmp_path / "vectors").start()
    try:
        client = QdrantClient(url=again.url)
        replayed = every_point(client, "kept"), client.query_points("kept", query=sparse, using="sparse",
                                                                     limit=50).points
        client.close()
        assert replayed == answered
    finally:
        settle_version_checks()
        again.stop()
