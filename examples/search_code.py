"""An example host: the product's hybrid search over an indexed repository.

    scripts/demo search "QUERY" [--repo NAME] [--kind hybrid|dense|sparse] [--top-k N]

Runs the search twice: the second, identical search is answered by the search cache, and both
times are shown.
"""
from __future__ import annotations

import argparse
import asyncio
import sys
from pathlib import Path

from display import Stopwatch, hit_lines, milliseconds, terminal_text
from repositories import require_indexed
from vector_store import open_vector_store

PROJECT_ROOT = Path(__file__).resolve().parents[1]
KINDS = ("hybrid", "dense", "sparse")


def last_search_hit_the_cache() -> bool | None:
    # The search records on its tracing span whether the cache answered it.
    from quillomar.observability import finished_spans

    spans = [span for span in finished_spans() if span.name == "search.hybrid"]
    return spans[-1].attributes.get("metadata.search.cache_hit") if spans else None


async def timed_search(query: str, top_k: int, filters: dict, rerank: bool, kind: str):
    from quillomar.search.hybrid import hybrid_search

    clock = Stopwatch()
    hits = await hybrid_search(query, top_k, filters, rerank=rerank, query_type=kind)
    return hits, clock.elapsed, last_search_hit_the_cache()


def answered_by(cache_hit: bool | None) -> str:
    return "served from the search cache" if cache_hit else "computed: embedded, searched, stored in the cache"


async def search(query: str, repo: str, kind: str, top_k: int, rerank: bool) -> int:
    from quillomar.storage.qdrant import reset_qdrant

    require_indexed(repo)
    filters = {"repo": repo}
    try:
        # Opened first, so the times are the searches' own: the in-process store reads its whole
        # folder when it opens.
        await open_vector_store()
        hits, first, first_hit = await timed_search(query, top_k, filters, rerank, kind)
        again, second, second_hit = await timed_search(query, top_k, filters, rerank, kind)
    finally:
        await reset_qdrant()
    reranked = ", reranked" if rerank else ""
    print(f'search "{terminal_text(query)}" in \'{repo}\' ({kind}{reranked}, top {top_k})')
    for line in hit_lines(hits, query, kind):
        print(line)
    print()
    print(f"first search    {milliseconds(first):>10}  {answered_by(first_hit)}")
    print(f"same again      {milliseconds(second):>10}  {answered_by(second_hit)}")
    if again != hits:
        print("the cached answer differs from the first", file=sys.stderr)
        return 1
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", help="what to look for")
    parser.add_argument("--repo", help="repository name (default: this project's)")
    parser.add_argument("--kind", choices=KINDS, default="hybrid", help="dense, sparse, or both fused (default)")
    parser.add_argument("--top-k", type=int, default=5, help="number of results (default: 5)")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.top_k < 1:
        parser.error("--top-k must be at least 1")
    if not args.query.strip():
        parser.error("the query is empty")
    return asyncio.run(search(args.query, args.repo or PROJECT_ROOT.name, args.kind, args.top_k, rerank=True))
