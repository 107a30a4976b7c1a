"""Commit history processing against plain Python doing the same work.

The benchmark makes a git repository of 5,000 commits, each changing three of 200 files, and
stores ten code entities per file, so each commit links about 30 entities. It runs, alternately,
on one ArangoDB server:

  ingestion     CommitProcessor.ingest_commits over the whole history, and what a user would do
                instead: read the history with `git log`, look up the changed files' entities in
                one query, and write the same commit, file, commit_touches and modified_in
                documents with bulk inserts (insert_many); the commit collections are emptied
                before each run
  former        plain Python sending the requests of linking files one at a time (an existence
                test and a write per vertex, edge and entity), over the first 200 commits, for
                scale
  incremental   a full processing run (ingestion and summaries) followed by a second run from the
                first run's latest commit, which finds nothing new

Prints each side's median time, requests per commit, and the ratios: ingestion ours / plain
(target: at most 3) and second run / first run (target: at most 0.05).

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

from harness import counting_requests, ensure_services, expecting, median_round_totals, paired_runs, ratio_text, timed
from qm_queries import graph_query

FILES = 200
FILES_PER_COMMIT = 3
ENTITIES_PER_FILE = 10
FORMER_COMMITS = 200
FILE_ENTITY_KEYS = graph_query("file_entity_keys")
ENTITIES_OF_FILES = graph_query("entity_keys_by_file")
NOT_KEY_CHAR = re.compile(r"[^A-Za-z0-9_-]")


def changed_paths(i: int) -> list[str]:
    return sorted({f"src/file{(i * step + step - 1) % FILES}.py" for step in (1, 7, 13)[:FILES_PER_COMMIT]})


def make_repository(root: Path, commits: int) -> None:
    """One fast-import stream: commit i rewrites the files of `changed_paths(i)`."""
    subprocess.run(["git", "init", "-q", "-b", "main", str(root)], check=True)
    lines = []
    for i in range(commits):
        message = f"change {i}\n\nbody of change {i}\n".encode()
        lines.append(b"commit refs/heads/main\n")
        lines.append(f"committer Ada <ada@example.org> {1_600_000_000 + 60 * i} +0000\n".encode())
        lines.append(f"data {len(message)}\n".encode() + message)
        for path in changed_paths(i):
            data = f"value = {i}\n".encode()
            lines.append(f"M 100644 inline {path}\n".encode())
            lines.append(f"data {len(data)}\n".encode() + data + b"\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=root, input=b"".join(lines), check=True)
    subprocess.run(["git", "checkout", "-q", "main"], cwd=root, check=True)


def store_entities(db, repo: str) -> None:
    db.collection("code_entities").insert_many([
        {"_key": f"{repo}-f{f}-e{e}", "id": f"{repo}-f{f}-e{e}", "name": f"helper_{e}", "type": "function",
         "file": f"src/file{f}.py", "repo": repo, "start_line": e, "end_line": e}
        for f in range(FILES) for e in range(ENTITIES_PER_FILE)], silent=True)


# --- plain Python: the same scan and the same requests, written out -------------------------------

def sanitize(text: str) -> str:
    key = NOT_KEY_CHAR.sub("_", text)
    return ("e" + key if key.startswith("_") else key)[:254]


def scanned(core, repo_path: Path, limit: int) -> list[dict]:
    return json.loads(core.scan_commits(json.dumps({"repo_path": str(repo_path), "limit": limit}))).get("commits", [])


def store_commit(commits, commit: dict, repo: str) -> dict:
    """The commit document's read and write, as the commit store makes them."""
    commit_key = sanitize(f"{repo}__{commit['sha']}")
    payload = {
        "commit_sha": commit["sha"], "repo": repo, "message": commit["message"].strip(),
        "author": commit["author_name"], "author_email": commit["author_email"],
        "timestamp": dt.datetime.fromtimestamp(commit["committed_date"], dt.timezone.utc).isoformat(),
        "changed_files": commit.get("changed_files", []), "summary": None, "embedding": None, "_key": commit_key,
    }
    stored = commits.get(commit_key)
    if isinstance(stored, dict):
        commits.update({k: v for k, v in payload.items()
                        if not (k in ("summary", "embedding") and v is None and stored.get(k))})
    else:
        commits.insert(payload)
    return payload


def git_log(repo_path: Path, limit: int) -> list[dict]:
    """The commits, newest first, with the files each changed, from one `git log`."""
    out = subprocess.run(["git", "log", f"-n{limit}", "--name-only", "--no-renames",
                          "--format=%x00%H%x1f%an%x1f%ae%x1f%ct%x1f%B%x1e"],
                         cwd=repo_path, check=True, capture_output=True, text=True).stdout
    commits = []
    for record in out.split("\0")[1:]:
        header, _, names = record.partition("\x1e")
        sha, author, email, committed, message = header.split("\x1f", 4)
        commits.append({"sha": sha, "author_name": author, "author_email": email,
                        "committed_date": int(committed), "message": message,
                        "changed_files": sorted(name for name in names.split("\n") if name)})
    return commits


def insert_in_chunks(collection, documents: list[dict]) -> None:
    for start in range(0, len(documents), 10_000):
        collection.insert_many(documents[start:start + 10_000], silent=True)


def plain_ingest(db, repo_path: Path, repo: str, limit: int) -> int:
    payloads, vertices, touches, modified_in = [], {}, {}, {}
    for commit in git_log(repo_path, limit):
        commit_key = sanitize(f"{repo}__{commit['sha']}")
        payloads.append({
            "commit_sha": commit["sha"], "repo": repo, "message": commit["message"].strip(),
            "author": commit["author_name"], "author_email": commit["author_email"],
            "timestamp": dt.datetime.fromtimestamp(commit["committed_date"], dt.timezone.utc).isoformat(),
            "changed_files": commit["changed_files"], "summary": None, "embedding": None, "_key": commit_key})
    files = sorted({path for payload in payloads for path in payload["changed_files"]})
    entities_of = {}
    for file, key in db.aql.execute(ENTITIES_OF_FILES, bind_vars={"files": files, "repo": repo}):
        entities_of.setdefault(file, []).append(key)
    for payload in payloads:
        commit_key = payload["_key"]
        for path in payload["changed_files"]:
            vertex_key = sanitize(f"{repo}__{path}")
            vertices.setdefault(vertex_key, {"_key": vertex_key, "path": path, "repo": repo})
            edge_key = sanitize(f"{repo}__{commit_key}_{path}")
            touches[edge_key] = {"_from": f"commits/{commit_key}", "_to": f"files/{vertex_key}",
                                 "file_path": path, "repo": repo, "_key": edge_key}
            for entity in entities_of.get(path, []):
                edge_key = sanitize(f"{repo}__{entity}_{commit_key}")
                modified_in[edge_key] = {"_key": edge_key, "_from": f"code_entities/{entity}",
                                         "_to": f"commits/{commit_key}", "type": "modified_in", "repo": repo}
    insert_in_chunks(db.collection("commits"), payloads)
    insert_in_chunks(db.collection("files"), list(vertices.values()))
    insert_in_chunks(db.collection("commit_touches"), list(touches.values()))
    insert_in_chunks(db.collection("modified_in"), list(modified_in.values()))
    return len(payloads)


def upsert(collection, document) -> None:
    if collection.has(document["_key"]):
        collection.update(document)
    else:
        collection.insert(document)


def former_ingest(db, core, repo_path: Path, repo: str, limit: int) -> int:
    """The requests of linking each file, and each of its entities, one at a time."""
    commits, files = db.collection("commits"), db.collection("files")
    touches, modified_in = db.collection("commit_touches"), db.collection("modified_in")
    written = 0
    for commit in scanned(core, repo_path, limit):
        payload = store_commit(commits, commit, repo)
        commit_key = payload["_key"]
        for path in payload["changed_files"]:
            if db.has_collection("commit_touches"):
                vertex_key = sanitize(f"{repo}__{path}")
                if not files.has(vertex_key):
                    files.insert({"_key": vertex_key, "path": path, "repo": repo})
                upsert(touches, {"_from": f"commits/{commit_key}", "_to": f"files/{vertex_key}", "file_path": path,
                                 "repo": repo, "_key": sanitize(f"{repo}__{commit_key}_{path}")})
            if db.has_collection("modified_in"):
                for entity in list(db.aql.execute(FILE_ENTITY_KEYS, bind_vars={"file": path, "repo": repo})):
                    upsert(modified_in, {"_key": sanitize(f"{repo}__{entity}_{commit_key}"),
                                         "_from": f"code_entities/{entity}", "_to": f"commits/{commit_key}",
                                         "type": "modified_in", "repo": repo})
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
        repo = processor._repo_name
        store_entities(db, repo)
        logging_off()

        def reset():
            for name in ("commits", "files", "commit_touches", "modified_in"):
                db.collection(name).truncate()

        def ours():
            stats = asyncio.run(processor.ingest_commits(limit=args.commits, batch_size=args.commits))
            return stats["commits_ingested"]

        def plain():
            return plain_ingest(db, repo_path, repo, args.commits)

        # Both sides must store the same graph before their times mean anything.
        graphs = []
        for side in (ours, plain):
            reset()
            with counting_requests() as sent:
                side()
            graphs.append({name: sorted(db.aql.execute(f"FOR d IN {name} RETURN UNSET(d, '_rev', '_id')"),
                                        key=lambda d: d["_key"])
                           for name in ("commits", "files", "commit_touches", "modified_in")})
            per_commit = sent[0] / args.commits
            print(f"{'requests per commit, ' + side.__name__:<40} {per_commit:8.2f}")
        if graphs[0] != graphs[1]:
            raise RuntimeError("the plain side stored another graph")
        edges = len(graphs[0]["modified_in"])
        print(f"{'entity-to-commit edges':<40} {edges:8d} ({edges / args.commits:.1f} per commit)")

        ours_median, plain_median, _ = median_round_totals(paired_runs(
            [None], expecting(args.commits, "commits", ours), expecting(args.commits, "commits", plain),
            args.rounds, reset=reset))
        print(f"{'ingestion, ' + str(args.commits) + ' commits':<40} ours {ours_median:8.2f} s   "
              f"plain {plain_median:8.2f} s   ratio {ratio_text(ours_median, plain_median, '5.3f', at_most=3)}   "
              f"ours {ours_median / args.commits * 1000:6.2f} ms/commit")

        former_commits = min(FORMER_COMMITS, args.commits)
        reset()
        with counting_requests() as sent:
            former_time, _ = timed(former_ingest, db, core, repo_path, repo, former_commits)
        print(f"{'former requests, file by file':<40} {former_time / former_commits * 1000:8.2f} ms/commit   "
              f"{sent[0] / former_commits:.1f} requests per commit (first {former_commits} commits)")

        reset()
        first_time, first = timed(lambda: asyncio.run(processor.process_commits(limit=args.commits,
                                                                                batch_size=args.commits)))
        second_time, second = timed(lambda: asyncio.run(processor.process_commits(
            limit=args.commits, since_sha=first["latest_commit_sha"], batch_size=args.commits)))
        if first["commits_summarized"] != args.commits or second["commits_processed"] != 0:
            raise RuntimeError(f"unexpected runs: {first} then {second}")
        print(f"{'processing run, then incremental run':<40} first {first_time:7.2f} s   "
              f"second {second_time:8.4f} s   ratio "
              f"{ratio_text(second_time, first_time, '7.5f', names=('the second run', 'the first'), at_most=0.05)}")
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
