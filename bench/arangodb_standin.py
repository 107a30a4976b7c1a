#!/usr/bin/env python3
"""ArangoDB stand-in benchmark: fenced UPSERT throughput, indexed per-file lookups at two
collection sizes, and resident memory against the JSON size of the stored documents.

Run with the project's virtual environment: .venv/bin/python bench/arangodb_standin.py
Targets: >= 50,000 upserted documents/s; lookup time at 1,000,000 documents at most 2x the time
at 1,000; resident memory at most 3x the JSON size of 100,000 documents.
"""
from __future__ import annotations

import argparse
import json
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from arango import ArangoClient

import qm_services
from qm_queries import graph_query

FENCED_UPSERT_QUERY = graph_query("fenced_upsert")
FILE_LOOKUP = graph_query("file_entity_keys")

BODY = "\n".join(f"    value_{i} = compute(value_{i - 1}, option={i})  # step {i}" for i in range(1, 9))
ENTITIES_PER_FILE = 10


def entity(n: int) -> dict:
    file_no = n // ENTITIES_PER_FILE
    return {
        "_key": f"e{n}", "id": f"e{n}", "name": f"function_{n}", "type": "function",
        "file": f"src/pkg{file_no % 97}/module_{file_no}.py", "start_line": 1 + (n % ENTITIES_PER_FILE) * 20,
        "end_line": 19 + (n % ENTITIES_PER_FILE) * 20, "language": "python", "repo": "bench",
        "text": f"def function_{n}(value_0):\n{BODY}\n    return value_8\n",
        "indexed_at": "2025-01-01T00:00:00Z", "lock_token": 1, "lock_owner_id": "owner",
    }


def prepare(client: ArangoClient, sys_db, name: str, password: str):
    sys_db.create_database(name)
    db = client.db(name, username="root", password=password)
    entities = db.create_collection("code_entities")
    for fields in (["file"], ["name"], ["repo"]):
        entities.add_index({"type": "hash", "fields": fields, "unique": False})
    db.create_collection("repos")
    return db


def upsert(db, first: int, count: int, batch: int) -> float:
    """Seconds spent in the fenced write queries (the documents are made before the clock starts)."""
    batches = [[entity(n) for n in range(start, min(start + batch, first + count))]
               for start in range(first, first + count, batch)]
    started = time.perf_counter()
    for docs in batches:
        rows = list(db.aql.execute(FENCED_UPSERT_QUERY, bind_vars={
            "repo": "bench", "repo_key": "bench", "lock_token": 1, "lock_owner_id": "owner", "entities": docs}))
        assert rows[0]["written"] == len(docs), rows
    return time.perf_counter() - started


def lookup_seconds(db, documents: int, rounds: int) -> float:
    files = documents // ENTITIES_PER_FILE
    rng = random.Random(7)
    samples = []
    for _ in range(rounds):
        file_no = rng.randrange(files)
        path = f"src/pkg{file_no % 97}/module_{file_no}.py"
        started = time.perf_counter()
        keys = list(db.aql.execute(FILE_LOOKUP, bind_vars={"file": path, "repo": "bench"}))
        samples.append(time.perf_counter() - started)
        assert len(keys) == ENTITIES_PER_FILE, (path, keys)
    return statistics.median(samples)


def resident_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("VmRSS not found")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", type=int, default=1_000_000, help="documents for the large lookup")
    args = parser.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="arangodb-standin-bench-"))
    server = qm_services.ArangoStandinServer(workdir=workdir).start()
    client = ArangoClient(hosts=server.url)
    try:
        sys_db = client.db("_system", username="root", password=server.password)

        small = prepare(client, sys_db, "small", server.password)
        upsert(small, 0, 1_000, 1_000)
        small_lookup = lookup_seconds(small, 1_000, 300)

        large = prepare(client, sys_db, "large", server.password)
        rss_before = resident_bytes(server.process.pid)
        seconds = upsert(large, 0, 100_000, 1_000)
        rss_after = resident_bytes(server.process.pid)
        json_bytes = sum(len(json.dumps(entity(n), separators=(",", ":"))) for n in range(100_000))
        throughput = 100_000 / seconds

        for first in range(100_000, args.large, 100_000):
            upsert(large, first, min(100_000, args.large - first), 1_000)
        large_lookup = lookup_seconds(large, args.large, 300)
    finally:
        client.close()
        server.stop()

    memory_ratio = (rss_after - rss_before) / json_bytes
    lookup_ratio = large_lookup / small_lookup
    print(f"fenced UPSERT, 100,000 entities in batches of 1,000: {seconds:.2f} s, "
          f"{throughput:,.0f} documents/s (target >= 50,000: {'met' if throughput >= 50_000 else 'MISSED'})")
    print(f"per-file lookup (median of 300): {small_lookup * 1e3:.3f} ms at 1,000 documents, "
          f"{large_lookup * 1e3:.3f} ms at {args.large:,} documents; ratio {lookup_ratio:.2f} "
          f"(target <= 2: {'met' if lookup_ratio <= 2 else 'MISSED'})")
    print(f"resident memory for 100,000 entities: {(rss_after - rss_before) / 2**20:.1f} MiB against "
          f"{json_bytes / 2**20:.1f} MiB of JSON; ratio {memory_ratio:.2f} "
          f"(target <= 3: {'met' if memory_ratio <= 3 else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
