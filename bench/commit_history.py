"""Commit history processing against plain Python doing the same work.

The benchmark makes a git repository of 5,000 commits (each changing one of 200 files) and runs,
alternately, on one ArangoDB server:

  ingestion     CommitProcessor.ingest_commits over the whole history, and plain Python making the
                same native-core scan and the same python-arango requests the commit store makes
                for each commit (document read and write, file vertex, commit-to-file edge, the
                file's entity query); the commit collections are emptied before each run
  incremental   a full processing run (ingestion and summaries) followed by a second run from the
                first run's latest commit, which finds nothing new

Each ingestion makes about nine server requests per commit, so a round takes minutes.
Prints each side's median time and the ratios: ingestion ours / plain (target: at most 1.10) and
second run / first run (target: at most 0.05).

Usage: .venv/bin/python bench/commit_history.py [--rounds N] [--commits N]
Uses the server of QUILLOMAR_ARANGO_URL (scripts/services start; set -a; . .services/env) or starts
the local services itself.
"""
from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import re
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from harness import ensure_services, expecting, median_round_totals, paired_runs, timed
from qm_queries import graph_query

FILES = 200
FILE_ENTITY_KEYS = graph_query("file_entity_keys")
NOT_KEY_CHAR = re.compile(r"[^A-Za-z0-9_-]")


def make_repository(root: Path, commits: int) -> None:
    """One fast-import stream: commit i rewrites file i % FILES."""
    subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True)
    lines = []
    for i in range(commits):
        data = f"value = {i}\n".encode()
        message = f"change {i}\n\nbody of change {i}\n".encode()
        lines.append(b"commit refs/heads/main\n")
        lines.append(f"committer Ada <ada@example.org> {1_600_000_000 + 60 * i} +0000\n".encode())
        lines.append(f"data {len(message)}\n".encode() + message)
        lines.append(f"M 100644 inline src/file{i % FILES}.py\n".encode())
        lines.append(f"data {len(data)}\n".encode() + data + b"\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=root, input=b"".join(lines), check=True)
    subprocess.run(["git", "checkout", "-q", "main"], cwd=root, check=True)


# --- plain Python: the same scan and the same requests, written out -------------------------------

def sanitize(text: str) -> str:
    key = NOT_KEY_CHAR.sub("_", text)
    return ("e" + key if key.startswith("_") else key)[:254]


def upsert(collection, document) -> None:
    if collection.has(document["_key"]):
        collection.update(document)
    else:
        collection.insert(document)


def plain_ingest(db, core, repo_path: Path, repo: str, limit: int) -> int:
    reply = json.loads(core.scan_commits(json.dumps({"repo_path": str(repo_path), "limit": limit})))
    commits, files, touches = db.collection("commits"), db.collection("files"), db.collection("commit_touches")
    written = 0
    for commit in reply.get("commits", []):
        sha = commit["sha"]
        commit_key = sanitize(f"{repo}__{sha}")
        payload = {
            "commit_sha": sha, "repo": repo, "message": commit["message"].strip(), "author": commit["author_name"],
            "author_email": commit["author_email"],
            "timestamp": dt.datetime.fromtimestamp(commit["committed_date"], dt.timezone.utc).isoformat(),
            "changed_files": commit.get("changed_files", []), "summary": None, "embedding": None, "_key": commit_key,
        }
        stored = commits.get(commit_key)
        if isinstance(stored, dict):
            commits.update({k: v for k, v in payload.items()
                            if not (k in ("summary", "embedding") and v is None and stored.get(k))})
        else:
            commits.insert(payload)
        for path in payload["changed_files"]:
            if db.has_collection("commit_touches"):
                vertex_key = sanitize(f"{repo}__{path}")
                if not files.has(vertex_key):
                    files.insert({"_key": vertex_key, "path": path, "repo": repo})
                upsert(touches, {"_from": f"commits/{commit_key}", "_to": f"files/{vertex_key}", "file_path": path,
                                 "repo": repo, "_key": sanitize(f"{repo}__{commit_key}_{path}")})
            if db.has_collection("modified_in"):
                list(db.aql.execute(FILE_ENTITY_KEYS, bind_vars={"file": path, "repo": repo}))
        written += 1
    return written


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--commits", type=int, default=5000)
    args = parser.parse_args()
    services = ensure_services()
    workdir = Path(tempfile.mkdtemp(prefix="quillomar-commit-bench-"))
    try:
        from quillomar.config import settings
        import quillomar.storage.arango as arango_module

        settings.arango_db = f"bench_commits_{uuid.uuid4().hex[:8]}"
        arango_module._arango_client = None
        client = arango_module.get_arango()
        db = client.db
        import quillomar.git.commits as commits_module
        import quillomar_core_py as core

        repo_path = workdir / "history"
        started = time.perf_counter()
        make_repository(repo_path, args.commits)
        print(f"repository of {args.commits} commits made in {time.perf_counter() - started:.1f} s")
        processor = commits_module.CommitProcessor(repo_path)
        logging_off()

        def reset():
            for name in ("commits", "files", "commit_touches"):
                db.collection(name).truncate()

        def ours():
            stats = asyncio.run(processor.ingest_commits(limit=args.commits, batch_size=args.commits))
            return stats["commits_ingested"]

        def plain():
            return plain_ingest(db, core, repo_path, processor._repo_name, args.commits)

        ours_median, plain_median, _ = median_round_totals(paired_runs(
            [None], expecting(args.commits, "commits", ours), expecting(args.commits, "commits", plain),
            args.rounds, reset=reset))
        print(f"{'ingestion, ' + str(args.commits) + ' commits':<40} ours {ours_median:8.2f} s   "
              f"plain {plain_median:8.2f} s   ratio {ours_median / plain_median:5.3f}")

        reset()
        first_time, first = timed(lambda: asyncio.run(processor.process_commits(limit=args.commits,
                                                                                batch_size=args.commits)))
        second_time, second = timed(lambda: asyncio.run(processor.process_commits(
            limit=args.commits, since_sha=first["latest_commit_sha"], batch_size=args.commits)))
        if first["commits_summarized"] != args.commits or second["commits_processed"] != 0:
            raise RuntimeError(f"unexpected runs: {first} then {second}")
        print(f"{'processing run, then incremental run':<40} first {first_time:7.2f} s   "
              f"second {second_time:8.4f} s   ratio {second_time / first_time:7.5f}")
        client.close()
        from arango import ArangoClient as DriverClient
        system = DriverClient(hosts=settings.arango_url).db(
            "_system", username=settings.arango_user, password=settings.arango_password)
        system.delete_database(settings.arango_db, ignore_missing=True)
    finally:
        subprocess.run(["rm", "-rf", str(workdir)], check=False)
        if services is not None:
            services.stop()
    return 0


def logging_off() -> None:
    import logging
    logging.getLogger("quillomar").setLevel(logging.WARNING)


if __name__ == "__main__":
    sys.exit(main())
