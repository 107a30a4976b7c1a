"""File baselines: storing and reading 2,000 source files through `Tarnwick` against plain Python
doing the same work with zlib, hashlib and base64 and the same python-arango calls.

Storing: `Tarnwick.upsert_batch` of 2,000 (path, content, language) items against plain Python
building the same records (UTF-8, SHA-256, line count, zlib level 3, Base64, the time, the key)
and sending the module's own batch statement with the same bind variables. Reading: `Tarnwick.get`
of every file against plain Python reading each record by key and decoding it. The two sides run
back to back, alternating who goes first, on one ArangoDB server.

Prints each side's median time per round and the median of the paired ratios ours / plain for
storing, reading, and both together (target: at most 0.8). Two more lines time the same storing and
reading with the driver taken out on both sides (records counted instead of sent, reads served from
the records as the driver returned them), which shows our own share of the work apart from the
per-request cost of the driver that both sides pay alike.

Usage: .venv/bin/python bench/baselines.py [--rounds N]
Uses the server of QUILLOMAR_ARANGO_URL (scripts/services start; set -a; . .services/env) or starts
the local services itself.
"""
from __future__ import annotations

import argparse
import base64
import hashlib
import random
import re
import sys
import zlib
from datetime import datetime, timezone

from harness import expecting, graph_store_database, median_pairs, paired_runs, report
from qm_queries import graph_query

FILES = 2_000
OURS_REPO = "bench_ours"
PLAIN_REPO = "bench_plain"
UPSERT_BASELINES = graph_query("upsert_file_baselines")
KEY_CHARS = re.compile(r"[^a-zA-Z0-9_\-]")


def source_files(rng: random.Random) -> list[tuple[str, str, str | None]]:
    """Python and TypeScript files of 20 to 400 lines, as a code base has them."""
    words = ["value", "result", "index", "config", "handler", "request", "token", "buffer", "parse", "emit"]
    files = []
    for i in range(FILES):
        lines = []
        for n in range(rng.randint(20, 400)):
            a, b = rng.choice(words), rng.choice(words)
            lines.append(f"    {a}_{n} = compute_{b}({a}, {n}, '{b} élan')  # {a} then {b}")
        body = "\n".join(lines) + "\n"
        if i % 3:
            files.append((f"src/pkg{i % 40}/module_{i}.py", f"def handler_{i}(value):\n{body}", "python"))
        else:
            files.append((f"web/src/view_{i}.ts", f"export function view{i}() {{\n{body}}}\n", None))
    return files


def plain_key(repo: str, path: str) -> str:
    key = KEY_CHARS.sub("_", f"{repo}__{path}")
    return ("e" + key if key.startswith("_") else key)[:254]


def alternate_key(key: str, repo: str, path: str) -> str:
    """The key of a path whose key another path holds: FNV-1a of repository and path."""
    digest = 14695981039346656037
    for byte in repo.encode() + b"\0" + path.encode():
        digest = ((digest ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{key[:254 - 17]}_{digest:016x}"


def plain_records(repo, items) -> list[dict]:
    indexed_at = datetime.now(timezone.utc).isoformat(timespec="microseconds")
    records = []
    for path, content, language in items:
        data = content.encode("utf-8")
        records.append({"repo": repo, "file": path, "content_hash": hashlib.sha256(data).hexdigest(),
                        "line_count": content.count("\n"), "language": str(language) if language else "",
                        "content_zlib_b64": base64.b64encode(zlib.compress(data, 3)).decode("ascii"),
                        "indexed_at": indexed_at})
    return records


def plain_entries(records) -> list[dict]:
    entries = []
    for record in records:
        key = plain_key(record["repo"], record["file"])
        entries.append({"document": record, "plain": key,
                        "alternate": alternate_key(key, record["repo"], record["file"])})
    return entries


def plain_store(db, repo, items) -> int:
    entries = plain_entries(plain_records(repo, items))
    return len(list(db.aql.execute(UPSERT_BASELINES, bind_vars={"records": entries})))


def plain_get(collection, repo, path):
    stored = collection.get(plain_key(repo, path))
    if not stored or stored.get("repo") != repo or stored.get("file") != path:
        return None
    content = zlib.decompress(base64.b64decode(stored["content_zlib_b64"].encode("ascii"))).decode("utf-8")
    return {"repo": repo, "file": str(stored.get("file") or path), "content": content,
            "content_hash": str(stored.get("content_hash") or ""), "line_count": int(stored.get("line_count") or 0),
            "language": str(stored.get("language") or ""), "indexed_at": str(stored.get("indexed_at") or "")}


class NoDriver:
    """Stands in for the driver on both sides: a batch write counts its records, and a read returns
    a fresh copy of the record the driver returned for that key, as the driver makes a new map for
    every read."""

    def __init__(self, stored: dict[str, dict]):
        self.stored = stored

    # the graph store client, as Tarnwick calls it
    def upsert_file_baselines_batch(self, records):
        return len(records)

    def get_file_baseline(self, repo, file_path):
        return dict(self.stored[plain_key(repo, file_path)])

    # the driver's collection, as plain Python calls it
    def get(self, key):
        return dict(self.stored[key])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with graph_store_database("bench_baselines") as client:
        import os
        import quillomar.indexer.tarnwick as tarnwick_module
        import quillomar.storage.arango as arango_module
        from quillomar.indexer.tarnwick import Tarnwick

        arango_module._arango_client = None  # Tarnwick's accessor opens the run's database
        db = client.db
        items = source_files(random.Random(11))
        megabytes = sum(len(c.encode()) for _, c, _ in items) / 1e6
        ours_store = Tarnwick(OURS_REPO)
        collection = db.collection("file_baselines")

        # Both sides must store and read the same things before their times mean anything.
        assert ours_store.upsert_batch(items) == plain_store(db, PLAIN_REPO, items) == FILES
        for path, content, _ in items[:50]:
            ours, plain = ours_store.get(path), plain_get(collection, PLAIN_REPO, path)
            assert ours["content"] == plain["content"] == content
            assert {**ours, "repo": "", "indexed_at": ""} == {**plain, "repo": "", "indexed_at": ""}

        def fresh_contents():
            """New text objects for every write, as a host that has just read its files has: a text
            keeps its UTF-8 form once asked for it, which a write of the same objects again would
            find made."""
            items[:] = [(path, content.encode().decode(), language) for path, content, language in items]

        def ours_read():
            return sum(ours_store.get(path) is not None for path, _, _ in items)

        def plain_read():
            return sum(plain_get(collection, PLAIN_REPO, path) is not None for path, _, _ in items)

        label = f"{FILES} files, {megabytes:.1f} MB"
        print(f"{len(os.sched_getaffinity(0))} CPUs usable")
        sides = {
            "store": (lambda: ours_store.upsert_batch(items), lambda: plain_store(db, PLAIN_REPO, items)),
            "read": (ours_read, plain_read),
            "store and read": (lambda: ours_store.upsert_batch(items) + ours_read(),
                               lambda: plain_store(db, PLAIN_REPO, items) + plain_read()),
        }
        for name, (ours, plain) in sides.items():
            count = FILES * (2 if name == "store and read" else 1)
            runs = paired_runs([None], expecting(count, "baselines", ours), expecting(count, "baselines", plain),
                               args.rounds, warm_up=1, reset=None if name == "read" else fresh_contents)
            report(f"{name} ({label})", *median_pairs(runs), plain_label="plain", per="/round")

        stored = {d["_key"]: d for d in db.aql.execute("FOR d IN file_baselines RETURN d")}
        no_driver = NoDriver(stored)
        tarnwick_module.get_arango = lambda: no_driver
        without_driver = {
            "store, no driver": (lambda: ours_store.upsert_batch(items),
                                 lambda: len(plain_records(PLAIN_REPO, items))),
            "read, no driver": (lambda: sum(ours_store.get(path) is not None for path, _, _ in items),
                                lambda: sum(plain_get(no_driver, PLAIN_REPO, path) is not None
                                            for path, _, _ in items)),
        }
        for name, (ours, plain) in without_driver.items():
            runs = paired_runs([None], expecting(FILES, "baselines", ours), expecting(FILES, "baselines", plain),
                               args.rounds, warm_up=1, reset=None if name.startswith("read") else fresh_contents)
            report(f"{name} ({label})", *median_pairs(runs), plain_label="plain", per="/round")
    return 0


if __name__ == "__main__":
    sys.exit(main())
