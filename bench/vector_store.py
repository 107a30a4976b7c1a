"""Cost of the vector store's write and search paths against the bare AsyncQdrantClient calls.

    .venv/bin/python bench/vector_store.py [--points N] [--batch B] [--searches S]
                                           [--search-points P] [--rounds R]

Both sides run on one in-process Qdrant (the embedded default) with the same entities and
vectors: upserting N hybrid points in batches of B (payload built from each entity), and S fused
hybrid searches filtered on a repository (hits built as maps). The in-process store scores every
point in Python on each query (about 10 ms per search at 32 points, 100 ms at 512), so the
searches run on a collection of the first P points: what the module adds per search does not
depend on the collection's size. Rounds alternate which side goes first; the figure per case is
the median over the rounds, and the ratio is module / bare (target: at most 1.10).
"""
from __future__ import annotations

import argparse
import asyncio
import random
import statistics
import time
import warnings

from qdrant_client import models

DIMENSION = 384
SPARSE_TERMS = 40
REPOS = ["api", "web", "cli", "core"]


def make_data(points: int):
    rnd = random.Random(7)
    entities = [{
        "id": i, "name": f"function_{i}", "type": "function", "file": f"src/module_{i % 500}.py",
        "start_line": 10 * i, "end_line": 10 * i + 9, "text": "def f(x):\n    return x * 2\n" * 8,
        "language": "python", "repo": REPOS[i % len(REPOS)], "indexed_at": "2026-01-01T00:00:00+00:00",
        "lock_token": 3, "lock_owner_id": "bench", "sparse_profile": "v1",
    } for i in range(points)]
    dense = [[rnd.random() for _ in range(DIMENSION)] for _ in range(points)]
    sparse = [models.SparseVector(indices=sorted(rnd.sample(range(30_000), SPARSE_TERMS)),
                                  values=[rnd.random() for _ in range(SPARSE_TERMS)]) for _ in range(points)]
    return entities, dense, sparse


def bare_payload(entity: dict) -> dict:
    """The store's payload rule, written out in Python."""
    payload = {"name": entity.get("name", ""), "entity_type": entity.get("type", "chunk"), "file": entity["file"],
               "start_line": entity.get("start_line", 0), "end_line": entity.get("end_line", 0),
               "text": entity.get("text", ""), "language": entity.get("language", "unknown"),
               "repo": entity.get("repo", "default"), "indexed_at": entity.get("indexed_at", "")}
    if entity.get("lock_token") is not None:
        payload["lock_token"] = entity["lock_token"]
    if entity.get("lock_owner_id"):
        payload["lock_owner_id"] = entity["lock_owner_id"]
    if entity.get("sparse_profile"):
        payload["sparse_profile"] = entity["sparse_profile"]
    if entity.get("sparse_truncated"):
        payload["sparse_truncated"] = True
        payload["sparse_original_chars"] = entity.get("sparse_original_chars")
        payload["sparse_used_chars"] = entity.get("sparse_used_chars")
    return payload


async def bare_upsert(client, collection, entities, dense, sparse, batch):
    for start in range(0, len(entities), batch):
        points = [models.PointStruct(id=e["id"], vector={"dense": d, "sparse": s}, payload=bare_payload(e))
                  for e, d, s in zip(entities[start:start + batch], dense[start:start + batch],
                                     sparse[start:start + batch], strict=True)]
        await client.upsert(collection_name=collection, points=points, wait=True, update_filter=None, ordering=None)


async def module_upsert(store, entities, dense, sparse, batch):
    for start in range(0, len(entities), batch):
        await store.upsert_hybrid(entities[start:start + batch], dense[start:start + batch],
                                  sparse[start:start + batch])


async def bare_search(client, collection, dense_query, sparse_query, repo):
    query_filter = models.Filter(must=[models.FieldCondition(key="repo", match=models.MatchValue(value=repo))])
    response = await client.query_points(
        collection_name=collection,
        prefetch=[models.Prefetch(query=dense_query, using="dense", limit=30, filter=query_filter),
                  models.Prefetch(query=sparse_query, using="sparse", limit=30, filter=query_filter)],
        query=models.FusionQuery(fusion=models.Fusion.RRF), limit=10, with_payload=True)
    return [{"id": str(p.id), "score": p.score, **(p.payload or {})} for p in response.points]


async def fresh_collection(store):
    await store.client.delete_collection(store._collection)
    store._schema_type = None
    await store._ensure_collection()


async def timed(make_run) -> float:
    start = time.perf_counter()
    await make_run()
    return time.perf_counter() - start


async def compare(name, ours, bare, rounds, per, prepare=None):
    module_times, bare_times = [], []
    for round_number in range(rounds):
        order = [(ours, module_times), (bare, bare_times)]
        if round_number % 2:
            order.reverse()
        for run, times in order:
            if prepare:
                await prepare()
            times.append(await timed(run))
    module_ms, bare_ms = statistics.median(module_times) * 1e3, statistics.median(bare_times) * 1e3
    print(f"{name:<46}{module_ms / per:>12.3f}{bare_ms / per:>12.3f}{module_ms / bare_ms:>8.3f}")


async def run(points: int, batch: int, searches: int, search_points: int, rounds: int) -> None:
    from quillomar.config import settings
    from quillomar.storage.qdrant import QdrantStorage

    settings.qdrant_url = ":memory:"
    settings.embedding_dimension = DIMENSION
    store = QdrantStorage()
    await store.connect()
    client, collection = store.client, store._collection
    entities, dense, sparse = make_data(points)

    print(f"in-process qdrant, {points:,} points of {DIMENSION} dims, {rounds} rounds, median per operation")
    print(f"{"case":<46}{'module ms':>12}{'bare ms':>12}{'ratio':>8}")
    await compare(f"upsert {points:,} in batches of {batch} (per batch)",
                  lambda: module_upsert(store, entities, dense, sparse, batch),
                  lambda: bare_upsert(client, collection, entities, dense, sparse, batch),
                  rounds, per=-(-points // batch), prepare=lambda: fresh_collection(store))

    await fresh_collection(store)
    search_points = min(search_points, points)
    await module_upsert(store, entities[:search_points], dense[:search_points], sparse[:search_points], batch)
    queries = [(dense[i * 7 % search_points], sparse[i * 11 % search_points], REPOS[i % len(REPOS)])
               for i in range(searches)]
    filters = [{"repo": repo} for _, _, repo in queries]

    async def module_searches():
        for (d, s, _), f in zip(queries, filters):
            assert await store.hybrid_search(d, s, top_k=10, filters=f)

    async def bare_searches():
        for d, s, repo in queries:
            assert await bare_search(client, collection, d, s, repo)

    await compare(f"{searches:,} hybrid searches, {search_points} points", module_searches, bare_searches, rounds,
                  per=searches)
    await store.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--search-points", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    # The in-process store says once that payload indexes do nothing there; that is known here.
    warnings.filterwarnings("ignore", message="Payload indexes have no effect")
    asyncio.run(run(args.points, args.batch, args.searches, args.search_points, args.rounds))


if __name__ == "__main__":
    main()
