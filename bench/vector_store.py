"""Cost of the vector store's write and search paths against the bare AsyncQdrantClient calls,
of the Qdrant stand-in server's transport, and of a new process's start-up against a server.

    .venv/bin/python bench/vector_store.py [--points N] [--batch B] [--searches S]
                                           [--search-points P] [--rounds R]
                                           [--start-up-points N,N] [--start-up-runs K]

Both sides run on one in-process Qdrant (the embedded default) with the same entities and
vectors: upserting N hybrid points in batches of B (payload built from each entity), and S fused
hybrid searches filtered on a repository (hits built as maps). The in-process store scores every
point in Python on each query (about 10 ms per search at 32 points, 100 ms at 512), so the
searches run on a collection of the first P points: what the module adds per search does not
depend on the collection's size. Rounds alternate which side goes first; the figure per case is
the median over the rounds, and the ratio is module / bare (target: at most 1.10).

The same two cases then run through the module on the Qdrant stand-in server (in memory) against
the module on the in-process store: the ratio is what the HTTP transport (requests, JSON, the
server's own parsing) costs, on the same engine.

Last, a new process as a search command is one (Python start, imports, `get_qdrant()`, one hybrid
search, exit) against a server on a folder holding each of the start-up sizes (default 5,000 and
50,000 points). Its start-up (everything but the search) should not grow with the collection; the
search itself does, as the stand-in's engine scores every point. For contrast, the same process
on the same folder in-process, which loads every point before it can search.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import harness
import qm_services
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


async def compare(name, ours, bare, rounds, per, prepare=None, prepare_bare=None):
    module_times, bare_times = [], []
    for round_number in range(rounds):
        order = [(ours, module_times), (bare, bare_times)]
        if round_number % 2:
            order.reverse()
        for run, times in order:
            ready = prepare_bare if prepare_bare and times is bare_times else prepare
            if ready:
                await ready()
            times.append(await timed(run))
    module_ms, bare_ms = statistics.median(module_times) * 1e3, statistics.median(bare_times) * 1e3
    print(f"{name:<46}{module_ms / per:>12.3f}{bare_ms / per:>12.3f}"
          f"{harness.ratio_text(module_ms, bare_ms, '>8.3f', names=('module', 'bare'))}")


async def connected_store(location: str):
    from quillomar.config import settings
    from quillomar.storage.qdrant import QdrantStorage

    settings.qdrant_url = location
    settings.embedding_dimension = DIMENSION
    store = QdrantStorage()
    await store.connect()
    return store


def search_cases(dense, sparse, search_points, searches):
    queries = [(dense[i * 7 % search_points], sparse[i * 11 % search_points], REPOS[i % len(REPOS)])
               for i in range(searches)]
    return queries, [{"repo": repo} for _, _, repo in queries]


async def run(points: int, batch: int, searches: int, search_points: int, rounds: int) -> None:
    store = await connected_store(":memory:")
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
    queries, filters = search_cases(dense, sparse, search_points, searches)

    async def module_searches():
        for (d, s, _), f in zip(queries, filters):
            assert await store.hybrid_search(d, s, top_k=10, filters=f)

    async def bare_searches():
        for d, s, repo in queries:
            assert await bare_search(client, collection, d, s, repo)

    await compare(f"{searches:,} hybrid searches, {search_points} points", module_searches, bare_searches, rounds,
                  per=searches)
    await store.close()


async def server_against_in_process(url: str, points: int, batch: int, searches: int, search_points: int,
                                    rounds: int) -> None:
    """The module on the server against the module in-process: the same calls, the same engine."""
    served, local = await connected_store(url), await connected_store(":memory:")
    entities, dense, sparse = make_data(points)
    print(f"\nmodule on the Qdrant stand-in server (HTTP) against in-process, same engine, median per operation")
    print(f"{'case':<46}{'server ms':>12}{'in-proc ms':>12}{'ratio':>8}")
    await compare(f"upsert {points:,} in batches of {batch} (per batch)",
                  lambda: module_upsert(served, entities, dense, sparse, batch),
                  lambda: module_upsert(local, entities, dense, sparse, batch),
                  rounds, per=-(-points // batch), prepare=lambda: fresh_collection(served),
                  prepare_bare=lambda: fresh_collection(local))

    search_points = min(search_points, points)
    queries, filters = search_cases(dense, sparse, search_points, searches)
    for store in (served, local):
        await fresh_collection(store)
        await module_upsert(store, entities[:search_points], dense[:search_points], sparse[:search_points], batch)

    def searching(store):
        async def run_searches():
            for (d, s, _), f in zip(queries, filters):
                assert await store.hybrid_search(d, s, top_k=10, filters=f)
        return run_searches

    await compare(f"{searches:,} hybrid searches, {search_points} points", searching(served), searching(local),
                  rounds, per=searches)
    await served.client.delete_collection(served._collection)
    await served.close()
    await local.close()


# A new process as a search command is one: start, connect, one hybrid search (timed), exit.
NEW_PROCESS = f"""
import asyncio, random, time
from qdrant_client import models
from quillomar.storage.qdrant import get_qdrant

async def main():
    rnd = random.Random(3)
    store = await get_qdrant()
    started = time.perf_counter()
    hits = await store.hybrid_search([rnd.random() for _ in range({DIMENSION})],
                                     models.SparseVector(indices=[1, 2, 3], values=[1.0, 0.5, 0.25]), top_k=10)
    print(time.perf_counter() - started)
    assert hits
    await store.close()

asyncio.run(main())
"""


def new_process_seconds(location: str, collection: str) -> tuple[float, float]:
    """A new process's start-up (its whole time but the search) and its search, in seconds."""
    environment = dict(os.environ, QUILLOMAR_QDRANT_URL=location, QUILLOMAR_QDRANT_COLLECTION=collection,
                       QUILLOMAR_EMBEDDING_DIMENSION=str(DIMENSION), PYTHONWARNINGS="ignore")
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", NEW_PROCESS], env=environment, check=True, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    whole, search = time.perf_counter() - start, float(done.stdout.split()[-1])
    return whole - search, search


def medians(runs: list[tuple[float, float]]) -> tuple[float, float]:
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


async def start_up(sizes: list[int], batch: int, runs: int) -> None:
    print(f"\na new process (start, imports, get_qdrant(); then one hybrid search), median of {runs}, seconds")
    print(f"{'points':>10}{'server start-up':>18}{'search':>9}{'in-process start-up':>22}{'search':>9}")
    collection = "bench_start_up"
    for size in sizes:
        folder = Path(tempfile.mkdtemp(prefix="quillomar-bench-vectors-"))
        server = qm_services.QdrantStandinServer(workdir=folder, data_dir=folder / "vectors").start()
        try:
            from quillomar.config import settings
            settings.qdrant_collection = collection
            store = await connected_store(server.url)
            entities, dense, sparse = make_data(size)
            await module_upsert(store, entities, dense, sparse, batch)
            assert (await store.client.count(collection)).count == size
            await store.close()
            served = medians([new_process_seconds(server.url, collection) for _ in range(runs)])
        finally:
            server.stop()
        in_process = new_process_seconds(str(folder / "vectors"), collection)
        print(f"{size:>10,}{served[0]:>18.2f}{served[1]:>9.2f}{in_process[0]:>22.2f}{in_process[1]:>9.2f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--search-points", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--start-up-points", default="5000,50000")
    parser.add_argument("--start-up-runs", type=int, default=3)
    args = parser.parse_args()
    # The in-process store says once that payload indexes do nothing there; that is known here.
    warnings.filterwarnings("ignore", message="Payload indexes have no effect")
    asyncio.run(run(args.points, args.batch, args.searches, args.search_points, args.rounds))

    server = qm_services.QdrantStandinServer(workdir=Path(tempfile.mkdtemp(prefix="quillomar-bench-"))).start()
    try:
        asyncio.run(server_against_in_process(server.url, args.points, args.batch, args.searches,
                                              args.search_points, args.rounds))
    finally:
        server.stop()
    asyncio.run(start_up([int(size) for size in args.start_up_points.split(",")], args.batch, args.start_up_runs))


if __name__ == "__main__":
    main()
