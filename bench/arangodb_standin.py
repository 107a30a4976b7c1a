#!/usr/bin/env python3
"""ArangoDB stand-in benchmark: fenced UPSERT throughput, indexed per-file lookups at two
collection sizes, resident memory against the JSON size of the stored documents, reads of stored
documents, short reads beside a long query, batched inserts with and without --data-dir, and the
resident memory of a server holding a repository the host pipeline indexed, at rest and while the
repository is cleared.

Run with the project's virtual environment: .venv/bin/python bench/arangodb_standin.py
(QUILLOMAR_ARANGODB_STANDIN=/path/to/arangodb-standin measures another build of the server.)
Targets: >= 50,000 upserted documents/s; lookup time at 1,000,000 documents at most 2x the time
at 1,000; resident memory at most 3x the JSON size of 100,000 documents; 1,000 short reads beside
a long query at most 1.5x their time alone; >= 20,000 documents/s inserted in batches with
--data-dir (every acknowledged batch on disk), through python-arango; for a generated repository
of 20,000 files indexed by the host pipeline (graph only), resident memory at most 2.5x the JSON
size of what the server stores, and at most 3.5x at its peak while the repository is cleared.
"""
from __future__ import annotations

import argparse
import base64
import asyncio
import http.client
import json
import multiprocessing
import os
import random
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from arango import ArangoClient

import qm_services
from harness import ratio_text, verdict_text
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


SCAN = "FOR d IN code_entities FILTER d.end_line < 0 RETURN d._key"


def scan_seconds(db, rounds: int = 5) -> float:
    """Median time of a full scan that unpacks every stored document and returns nothing."""
    samples = []
    for _ in range(rounds):
        started = time.perf_counter()
        assert list(db.aql.execute(SCAN)) == []
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def key_reads_seconds(collection, keys: list[str]) -> float:
    started = time.perf_counter()
    for key in keys:
        assert collection.get(key) is not None
    return time.perf_counter() - started


def reads_beside_a_long_query(db, documents: int, reads: int = 1_000) -> tuple[float, float, float, bool]:
    """Seconds for `reads` document reads alone and while a long read-only query runs, the long
    query's own seconds, and whether it was still running when the reads were done. The long
    query repeats a full scan, sized to outlast the reads several times over."""
    collection = db.collection("code_entities")
    rng = random.Random(11)
    keys = [f"e{rng.randrange(documents)}" for _ in range(reads)]
    key_reads_seconds(collection, keys[:100])
    alone = key_reads_seconds(collection, keys)
    repeats = max(2, int(10 * alone / scan_seconds(db, 1)) + 1)
    long_query = f"FOR i IN 1..{repeats} FOR d IN code_entities FILTER d.end_line < 0 RETURN d._key"
    long_seconds = []

    def run_long():
        started = time.perf_counter()
        list(db.aql.execute(long_query, max_runtime=600))
        long_seconds.append(time.perf_counter() - started)

    thread = threading.Thread(target=run_long)
    thread.start()
    time.sleep(0.2)  # the long query is under way before the reads begin
    beside = key_reads_seconds(collection, keys)
    overlapped = thread.is_alive()
    thread.join()
    return alone, beside, long_seconds[0], overlapped


def insert_rate(workdir: Path, data_dir: Path | None, documents: int, batch: int, driver: bool = True) -> float:
    """Documents/s for `documents` inserted in batches by one client, on a server of its own:
    through python-arango, or (driver=False) as the same requests from a plain HTTP client, which
    shows the server's own share of the time."""
    server = qm_services.ArangoStandinServer(workdir=workdir, data_dir=data_dir).start()
    client = ArangoClient(hosts=server.url)
    try:
        db = client.db("_system", username="root", password=server.password)
        collection = db.create_collection("inserted")
        batches = [[entity(n) for n in range(start, min(start + batch, documents))]
                   for start in range(0, documents, batch)]
        if driver:
            started = time.perf_counter()
            for docs in batches:
                results = collection.insert_many(docs)
                assert len(results) == len(docs) and not any(isinstance(r, Exception) for r in results)
            seconds = time.perf_counter() - started
        else:
            seconds = plain_insert_seconds(server, batches)
        assert collection.count() == documents
    finally:
        client.close()
        server.stop()
    return documents / seconds


def plain_insert_seconds(server, batches: list[list[dict]]) -> float:
    connection = http.client.HTTPConnection("127.0.0.1", server.port)
    credentials = base64.b64encode(f"root:{server.password}".encode()).decode()
    headers = {"Authorization": f"Basic {credentials}", "Content-Type": "application/json"}
    try:
        started = time.perf_counter()
        for docs in batches:
            connection.request("POST", "/_db/_system/_api/document/inserted", body=json.dumps(docs), headers=headers)
            response = connection.getresponse()
            results = json.loads(response.read())
            assert response.status == 202 and len(results) == len(docs), (response.status, results)
        return time.perf_counter() - started
    finally:
        connection.close()


def insert_singly(url: str, password: str, first: int, count: int, ready, failures) -> None:
    """One client process of concurrent_single_insert_rate."""
    client = ArangoClient(hosts=url)
    collection = client.db("_system", username="root", password=password).collection("single")
    ready.wait()
    try:
        for n in range(first, first + count):
            collection.insert(entity(n))
    except Exception as error:  # reported by the parent
        failures.put(repr(error))
    finally:
        client.close()


def concurrent_single_insert_rate(workdir: Path, data_dir: Path | None, clients: int, each: int) -> float:
    """Documents/s for single-document inserts from `clients` client processes at once."""
    server = qm_services.ArangoStandinServer(workdir=workdir, data_dir=data_dir).start()
    context = multiprocessing.get_context("spawn")
    try:
        setup = ArangoClient(hosts=server.url)
        setup.db("_system", username="root", password=server.password).create_collection("single")
        setup.close()
        ready = context.Barrier(clients + 1)
        failures = context.Queue()
        processes = [context.Process(target=insert_singly,
                                     args=(server.url, server.password, i * each, each, ready, failures))
                     for i in range(clients)]
        for process in processes:
            process.start()
        ready.wait()
        started = time.perf_counter()
        for process in processes:
            process.join()
        seconds = time.perf_counter() - started
        if not failures.empty():
            raise RuntimeError(failures.get())
    finally:
        server.stop()
    return clients * each / seconds


def resident_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("VmRSS not found")


def peak_resident_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("VmHWM not found")


def reset_peak_resident(pid: int) -> None:
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def stored_json_bytes(url: str, password: str, database: str) -> tuple[int, int]:
    """The compact JSON size of every document of the database, and how many there are."""
    client = ArangoClient(hosts=url)
    try:
        db = client.db(database, username="root", password=password)
        total = count = 0
        for collection in db.collections():
            if collection["system"]:
                continue
            cursor = db.aql.execute("FOR d IN @@c RETURN d", bind_vars={"@c": collection["name"]},
                                    batch_size=10_000, stream=True)
            for doc in cursor:
                total += len(json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode())
                count += 1
        return total, count
    finally:
        client.close()


def repository_memory(workdir: Path, files: int, durable: bool) -> dict:
    """A server of its own (with --data-dir when `durable`) holding a generated repository of
    `files` files that the host pipeline indexed (graph only, under the indexing lock): resident
    bytes at rest, the JSON bytes it stores, and the peak resident bytes while the repository is
    cleared. Runs in a process of its own, since the host's settings are read once per process."""
    services = qm_services.Services(workdir=workdir).start(
        arango_data_dir=workdir / "data" if durable else None)
    try:
        os.environ.update(services.environment())
        from index_repository import generate, timed_index
        from quillomar.config import settings
        from quillomar.storage.arango import get_arango

        pid = services.pids()["arangodb-standin"]
        repo = workdir / "repo"
        generate(repo, files)
        name = "bench-memory"
        seconds, summary = asyncio.run(timed_index(name, repo, vectors=False, history=False))
        time.sleep(3)   # freed pages go back within a second
        at_rest = resident_bytes(pid)
        json_bytes, documents = stored_json_bytes(services.arango.url, services.arango.password,
                                                  settings.arango_db)
        time.sleep(3)
        at_rest = min(at_rest, resident_bytes(pid))
        reset_peak_resident(pid)
        started = time.perf_counter()
        get_arango().clear_repo_index_data(name)
        clear_seconds = time.perf_counter() - started
        peak = peak_resident_bytes(pid)
        return {"at_rest": at_rest, "peak": peak, "json": json_bytes, "documents": documents,
                "entities": summary["entities_written"], "index_seconds": seconds, "clear_seconds": clear_seconds}
    finally:
        services.stop()


def print_repository_memory(files: int, durable: bool, figures: dict) -> None:
    names = ("the resident size", "the JSON size")
    rest = ratio_text(figures["at_rest"], figures["json"], ".2f", names=names, at_most=2.5)
    peak = ratio_text(figures["peak"], figures["json"], ".2f", names=("the peak", "the JSON size"), at_most=3.5)
    where = "with --data-dir" if durable else "in memory only"
    print(f"repository of {files:,} files indexed ({figures['entities']:,} entities, {figures['documents']:,} "
          f"documents, {figures['json'] / 2**20:.1f} MiB of JSON), {where}: resident {figures['at_rest'] / 2**20:.1f} "
          f"MiB at rest, ratio {rest}; peak while "
          f"cleared {figures['peak'] / 2**20:.1f} MiB, ratio {peak}; index {figures['index_seconds']:.1f} s, "
          f"clear {figures['clear_seconds']:.1f} s")


def report_repository_memory(results, workdir: Path, files: int, durable: bool) -> None:
    try:
        results.put(repository_memory(workdir, files, durable))
    except BaseException as error:
        results.put(error)
        raise


def measure_repository_memory(workdir: Path, files: int, durable: bool) -> dict:
    # Not a pool's worker: the pipeline starts reader processes of its own.
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    process = context.Process(target=report_repository_memory, args=(results, workdir, files, durable))
    process.start()
    figures = results.get()
    process.join()
    if isinstance(figures, BaseException):
        raise figures
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", type=int, default=1_000_000, help="documents for the large lookup")
    parser.add_argument("--inserts", type=int, default=200_000, help="documents for the batched inserts")
    parser.add_argument("--files", type=int, default=20_000, help="files of the indexed repository")
    parser.add_argument("--repository-only", action="store_true",
                        help="measure only the memory of the indexed repository")
    args = parser.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="arangodb-standin-bench-"))
    for durable in (False, True):
        figures = measure_repository_memory(workdir / f"repository-{int(durable)}", args.files, durable)
        print_repository_memory(args.files, durable, figures)
    if args.repository_only:
        return 0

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

        scan = scan_seconds(large)
        entities = large.collection("code_entities")
        rng = random.Random(5)
        get_seconds = key_reads_seconds(entities, [f"e{rng.randrange(100_000)}" for _ in range(1_000)])
        reads_alone, reads_beside, long_query, overlapped = reads_beside_a_long_query(large, 100_000)

        for first in range(100_000, args.large, 100_000):
            upsert(large, first, min(100_000, args.large - first), 1_000)
        large_lookup = lookup_seconds(large, args.large, 300)
    finally:
        client.close()
        server.stop()

    in_memory = insert_rate(workdir / "memory", None, args.inserts, 1_000)
    durable = insert_rate(workdir / "durable", workdir / "durable" / "data", args.inserts, 1_000)
    plain_memory = insert_rate(workdir / "plain-memory", None, args.inserts, 1_000, driver=False)
    plain_durable = insert_rate(workdir / "plain-durable", workdir / "plain-durable" / "data", args.inserts, 1_000,
                                driver=False)
    single_memory = concurrent_single_insert_rate(workdir / "single-memory", None, 16, 250)
    single_durable = concurrent_single_insert_rate(workdir / "single-durable", workdir / "single-durable" / "data",
                                                   16, 250)

    memory_ratio = ratio_text(rss_after - rss_before, json_bytes, ".2f", names=("the memory growth", "the JSON size"),
                              at_most=3)
    lookup_ratio = ratio_text(large_lookup, small_lookup, ".2f", names=("the large lookup", "the small lookup"),
                              at_most=2)
    print(f"fenced UPSERT, 100,000 entities in batches of 1,000: {seconds:.2f} s, "
          f"{throughput:,.0f} documents/s ({verdict_text(throughput, name='the rate', at_least=50_000)})")
    print(f"per-file lookup (median of 300): {small_lookup * 1e3:.3f} ms at 1,000 documents, "
          f"{large_lookup * 1e3:.3f} ms at {args.large:,} documents; ratio {lookup_ratio}")
    print(f"resident memory for 100,000 entities: {(rss_after - rss_before) / 2**20:.1f} MiB against "
          f"{json_bytes / 2**20:.1f} MiB of JSON; ratio {memory_ratio}")
    print(f"full scan unpacking 100,000 stored documents (median of 5): {scan * 1e3:.1f} ms, "
          f"{100_000 / scan:,.0f} documents/s")
    print(f"1,000 document reads by key: {get_seconds * 1e3:.1f} ms, {1_000 / get_seconds:,.0f} reads/s")
    beside_ratio = ratio_text(reads_beside, reads_alone, ".2f", names=("the reads beside", "the reads alone"),
                              at_most=1.5)
    print(f"1,000 document reads beside a {long_query:.1f} s read-only query: {reads_beside * 1e3:.1f} ms against "
          f"{reads_alone * 1e3:.1f} ms alone; ratio {beside_ratio} "
          f"({'done while it ran' if overlapped else 'the reads waited for it'})")
    print(f"{args.inserts:,} documents inserted in batches of 1,000: {in_memory:,.0f} documents/s in memory, "
          f"{durable:,.0f} documents/s with --data-dir; durable/in-memory "
          f"{ratio_text(durable, in_memory, '.2f', names=('the durable rate', 'the in-memory rate'))} "
          f"(durable {verdict_text(durable, name='the durable rate', at_least=20_000)})")
    print(f"the same from a plain HTTP client: {plain_memory:,.0f} documents/s in memory, "
          f"{plain_durable:,.0f} documents/s with --data-dir; durable/in-memory "
          f"{ratio_text(plain_durable, plain_memory, '.2f', names=('the durable rate', 'the in-memory rate'))}")
    print(f"single-document inserts from 16 client processes: {single_memory:,.0f} documents/s in memory, "
          f"{single_durable:,.0f} documents/s with --data-dir; durable/in-memory "
          f"{ratio_text(single_durable, single_memory, '.2f', names=('the durable rate', 'the in-memory rate'))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
