"""Commit search by meaning against plain python-arango plus a numpy cosine ranking.

20,000 commits with 384-dimension embeddings in one repository. Each query is answered by
`ArangoClient.search_commits_semantic` and by plain Python sending the same AQL text with the same
bind variables through python-arango and ranking the candidates with numpy (stable, best first),
alternately, on one ArangoDB server, from query to the list of result rows.

Prints each side's median time per query and the median of the paired ratios ours / plain (target:
at most 1.0).

Usage: .venv/bin/python bench/commit_store.py [--rounds N]
Uses the server of QUILLOMAR_ARANGO_URL (scripts/services start; set -a; . .services/env) or starts
the local services itself.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np
import qm_services
from qm_queries import graph_query

COMMITS = 20_000
DIMENSION = 384
QUERIES = 20
LIMIT = 10
REPO = "bench"

# The statement the module sends for the candidates.
SEMANTIC_CANDIDATES = graph_query("commit_candidates_by_meaning")


def ensure_services() -> object | None:
    if "QUILLOMAR_ARANGO_URL" in os.environ:
        return None
    services = qm_services.Services(workdir=Path(tempfile.mkdtemp(prefix="quillomar-bench-"))).start()
    os.environ.update(services.environment())
    return services


def unit(vector: np.ndarray) -> list[float]:
    return (vector / np.linalg.norm(vector)).tolist()


def store_commits(db, rng: np.random.Generator) -> None:
    commits = db.collection("commits")
    for start in range(0, COMMITS, 1000):
        commits.insert_many([{
            "_key": f"{REPO}__c{i:06d}", "commit_sha": f"c{i:06d}", "repo": REPO,
            "message": f"Change {i} in module {i % 97}", "summary": f"Touches the parser ({i})",
            "author": "Ann", "author_email": "ann@example.com",
            "timestamp": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:{i // 60 % 60:02d}Z",
            "changed_files": [f"pkg/d{i % 10}/file{i % 500}.py", f"docs/notes{i % 7}.md"],
            "embedding": unit(rng.standard_normal(DIMENSION)),
        } for i in range(start, min(start + 1000, COMMITS))])


def plain_semantic(db, file_path, query_embedding, limit, repo):
    filename = file_path.rsplit("/", 1)[-1] if file_path else ""
    rows = [row for row in db.aql.execute(SEMANTIC_CANDIDATES, bind_vars={
        "repo": repo, "file_path": file_path, "filename": filename,
        "candidate_limit": max(limit * 10, 100)}) if isinstance(row, dict)]
    candidates = [row for row in rows if isinstance(row.get("embedding"), list) and row["embedding"]]
    if not candidates:
        return []
    matrix = np.array([row["embedding"] for row in candidates], dtype=np.float64)
    query = np.asarray(query_embedding, dtype=np.float64)
    norms = np.linalg.norm(matrix, axis=1) * np.linalg.norm(query)
    scores = np.divide(matrix @ query, norms, out=np.zeros(len(candidates)), where=norms > 0)
    order = np.argsort(-scores, kind="stable")[:limit]
    return [{"sha": candidates[i].get("sha", ""), "message": candidates[i].get("message", ""),
             "summary": candidates[i].get("summary"), "author": candidates[i].get("author", ""),
             "timestamp": candidates[i].get("timestamp", ""),
             "matched_files": candidates[i].get("matched_files", []), "semantic_score": float(scores[i])}
            for i in order]


def compare(name, items, ours, plain, rounds) -> None:
    """Runs both sides on each item back to back, alternating who goes first, so that drift in the
    server or the machine falls on both alike. Each pair gives one ratio; prints the median time per
    query of each side and the median of the paired ratios, so that the server slowing down or
    speeding up between pairs weighs on neither side."""
    for item in items[:3]:  # warm-up
        ours(item), plain(item)
    ours_times, plain_times, ratios = [], [], []
    for _ in range(rounds):
        for index, item in enumerate(items):
            order = (ours, plain) if index % 2 == 0 else (plain, ours)
            elapsed = {}
            for side in order:
                start = time.perf_counter()
                side(item)
                elapsed[side] = time.perf_counter() - start
            ours_times.append(elapsed[ours])
            plain_times.append(elapsed[plain])
            ratios.append(elapsed[ours] / elapsed[plain])
    print(f"{name:<58} ours {statistics.median(ours_times) * 1000:8.2f} ms/query   "
          f"plain {statistics.median(plain_times) * 1000:8.2f} ms/query   ratio {statistics.median(ratios):5.3f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    services = ensure_services()
    try:
        from quillomar.config import settings
        import quillomar.storage.arango as arango_module

        settings.arango_db = f"bench_commit_store_{uuid.uuid4().hex[:8]}"
        client = arango_module.ArangoClient()
        client.connect()
        db = client.db
        try:
            rng = np.random.default_rng(7)
            store_commits(db, rng)
            queries = [unit(rng.standard_normal(DIMENSION)) for _ in range(QUERIES)]
            # Both sides must give the same answer before their times mean anything.
            for file_path in (None, "file42.py"):
                ours = client.search_commits_semantic(file_path, queries[0], LIMIT, REPO)
                plain = plain_semantic(db, file_path, queries[0], LIMIT, REPO)
                assert [r["sha"] for r in ours] == [r["sha"] for r in plain], (ours, plain)

            compare(f"semantic search, {COMMITS} commits x {DIMENSION} dims, all files", queries,
                    lambda q: client.search_commits_semantic(None, q, LIMIT, REPO),
                    lambda q: plain_semantic(db, None, q, LIMIT, REPO), args.rounds)
            compare(f"semantic search, {COMMITS} commits x {DIMENSION} dims, one file", queries,
                    lambda q: client.search_commits_semantic("file42.py", q, LIMIT, REPO),
                    lambda q: plain_semantic(db, "file42.py", q, LIMIT, REPO), args.rounds)
        finally:
            client.close()
            from arango import ArangoClient as DriverClient
            system = DriverClient(hosts=settings.arango_url).db(
                "_system", username=settings.arango_user, password=settings.arango_password)
            system.delete_database(settings.arango_db, ignore_missing=True)
    finally:
        if services is not None:
            services.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
