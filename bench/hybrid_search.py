"""Cost of a hybrid search against the bare calls doing the same work.

    .venv/bin/python bench/hybrid_search.py [--searches S] [--points P] [--rounds R]

Runs on a private Redis and an in-process Qdrant collection of P points, embedded with the
host's embedding service and the native core's sparse encoder.
- cache hit: `hybrid_search` of a query already cached, against a bare redis-py GET of the same
  entry plus json.loads (target: at most 1.2);
- cache miss: `HybridSearch.search(use_cache=False)`, against the bare dense and sparse
  embedding calls plus the bare fused `query_points` call (target: at most 1.10).
Rounds alternate which side goes first; each figure is the median per search over the rounds.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import tempfile
import time
import warnings
from pathlib import Path

import harness
import qm_services

QUERIES = ["parse the request headers", "rate limiter tokens", "render the template", "load the settings file"]


def corpus(points: int) -> list[tuple[int, str]]:
    words = ["parse", "request", "header", "token", "bucket", "render", "template", "config", "load",
             "cache", "vector", "search", "index", "lock", "commit", "file", "graph", "edge"]
    return [(i, f"def {words[i % 18]}_{words[(i * 7) % 18]}(x): {' '.join(words[(i + k) % 18] for k in range(12))}")
            for i in range(points)]


async def fill(store, points: int, embedder, sparse) -> None:
    from qdrant_client import models
    rows = corpus(points)
    entities = [{"id": i, "name": f"f{i}", "type": "function", "file": f"src/m{i % 50}.py", "start_line": 1,
                 "end_line": 9, "text": text, "language": "python", "repo": "bench",
                 "indexed_at": "2026-01-01T00:00:00Z", "sparse_profile": "v1"} for i, text in rows]
    dense = [embedder.encode(text) for _, text in rows]
    vectors = [models.SparseVector(indices=r.indices, values=r.values) for r in sparse.embed_batch([t for _, t in rows])]
    await store.upsert_hybrid(entities, dense, vectors)


async def timed(fn, searches: int) -> float:
    start = time.perf_counter()
    for i in range(searches):
        await fn(QUERIES[i % len(QUERIES)])
    return (time.perf_counter() - start) / searches


async def run(searches: int, points: int, rounds: int) -> None:
    from qdrant_client import models
    from quillomar.config import settings
    from quillomar.embeddings import get_embedding_service
    from quillomar.search.hybrid import HybridSearch, hybrid_search
    from quillomar.sparse import get_sparse_service
    from quillomar.storage.qdrant import get_qdrant
    from quillomar.storage.redis import get_redis

    settings.qdrant_url, settings.qdrant_collection, settings.rerank_enabled = ":memory:", "bench", False
    store = await get_qdrant()
    embedder, sparse = get_embedding_service(), get_sparse_service()
    await fill(store, points, embedder, sparse)
    cache = await get_redis()
    raw = cache.client
    searcher = HybridSearch()
    filters = {"repo": "bench"}
    for query in QUERIES:  # fill the cache
        await hybrid_search(query, 10, filters)
    stored = await raw.keys("search:*")
    keys = {query: next(key for key in stored if f"{query}_hybrid" in key) for query in QUERIES}

    async def module_hit(query):
        return await hybrid_search(query, 10, filters)

    async def bare_hit(query):
        return json.loads(await raw.get(keys[query]))

    async def module_miss(query):
        return await searcher.search(query, 10, filters, use_cache=False)

    async def bare_miss(query):
        dense = await embedder.encode_single_async(query)
        encoded = sparse.embed_single(query)
        branch_filter = models.Filter(must=[
            models.FieldCondition(key="repo", match=models.MatchValue(value="bench")),
            models.FieldCondition(key="sparse_profile", match=models.MatchValue(value="v1"))])
        response = await store.client.query_points(
            collection_name="bench",
            prefetch=[models.Prefetch(query=dense, using="dense", limit=30, filter=branch_filter),
                      models.Prefetch(query=models.SparseVector(indices=encoded.indices, values=encoded.values),
                                      using="sparse", limit=30, filter=branch_filter)],
            query=models.FusionQuery(fusion=models.Fusion.RRF), limit=10, with_payload=True)
        return [{"id": str(p.id), "score": p.score, **(p.payload or {})} for p in response.points]

    for name, ours, bare, target in (("cache-hit search", module_hit, bare_hit, 1.2),
                                     ("cache-miss hybrid search", module_miss, bare_miss, 1.10)):
        mine, theirs = [], []
        for round_ in range(rounds):
            pair = [(mine, ours), (theirs, bare)]
            for sink, fn in (pair if round_ % 2 == 0 else reversed(pair)):
                sink.append(await timed(fn, searches))
        a, b = statistics.median(mine), statistics.median(theirs)
        print(f"{name:<26} module {a * 1e6:9.1f} us   bare {b * 1e6:9.1f} us   "
              f"ratio {harness.ratio_text(a, b, '.3f', names=('module', 'bare'), at_most=target)}")
    await store.close()
    await cache.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--searches", type=int, default=200)
    parser.add_argument("--points", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    warnings.simplefilter("ignore", UserWarning)
    with tempfile.TemporaryDirectory() as workdir:
        redis = qm_services.RedisServer(workdir=Path(workdir)).start()
        os.environ["QUILLOMAR_REDIS_URL"] = redis.url
        try:
            from quillomar.config import settings
            settings.redis_url = redis.url
            asyncio.run(run(args.searches, args.points, args.rounds))
        finally:
            redis.stop()


if __name__ == "__main__":
    main()
