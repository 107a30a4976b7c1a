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
import sys

import numpy as np
from harness import graph_store_database, median_pairs, paired_runs, report
from qm_queries import graph_query

COMMITS = 20_000
DIMENSION = 384
QUERIES = 20
LIMIT = 10
REPO = "bench"

# The statement the module sends for the candidates.
SEMANTIC_CANDIDATES = graph_query("commit_candidates_by_meaning")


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
    """Prints each side's median time per query and the median of the paired ratios, the first 3
    queries run before as a warm-up."""
    report(name, *median_pairs(paired_runs(items, ours, plain, rounds, warm_up=3)), plain_label="plain", per="/query")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with graph_store_database("bench_commit_store") as client:
        db = client.db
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
