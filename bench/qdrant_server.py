"""The Qdrant stand-in server at a mid-size repository's scale, against qdrant-client's in-process
engine doing the same work, and against plain numpy brute force as the floor.

    .venv/bin/python bench/qdrant_server.py [--points N] [--queries Q] [--engine-queries E]

N points (default 100,000), half of them in the repository the queries filter on: 384-d dense
vectors, sparse vectors of 40 terms out of 30,000 drawn by a Zipf-like law (the collection's sparse
vector has the IDF modifier), payloads like the vector store's. One run measures, side by side:

- uploading the N points in batches of 500 as the vector store does (dense, sparse and payload,
  over HTTP with QdrantClient): against the floor of reading the same request bodies with
  json.loads and stacking and normalising their dense vectors with numpy (target: within 3x), and
  against what the server did with them until now, in this process (the bodies read into
  qdrant-client's models, then the in-process engine's upsert, which also fills the engine the
  queries below are compared with; for scale, no target);
- dense, sparse and fused (two filtered prefetches, RRF) queries on the repository, top 10 with
  payloads: the stand-in over HTTP (QdrantClient) against the in-process engine (target: at least
  20x faster) and against numpy (matrix product, inverted index, a code array for the filter;
  target: within 3x);
- counting the repository's points as the vector store does (scroll pages of 1000, the filter,
  each point with its payload and vectors): the stand-in against the in-process engine (target: at
  least 50x faster); qdrant-client alone reading the same answers from recorded bytes, which is as
  fast as any server lets it count; and the stand-in's time per point read at half the repository
  and at all of it (linear: about 1);
- opening a folder of N points: the stand-in's folder against the in-process engine's SQLite
  layout (target: at least 5x faster);
- the server's resident memory, after the upload and after a restart on its folder, against the
  raw size of the stored vectors and payloads (float32 dense, 4+4 bytes a sparse term, payload
  JSON; target: at most 2x).

Each figure is a median of Q runs (E for the in-process engine, which is slow). The machine may be
shared: ratios are measured in one run, side by side.
"""
from __future__ import annotations

import argparse
import http.server
import importlib
import json
import shutil
import statistics
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

import harness
import httpx
import numpy as np
import qm_services
from qdrant_client import QdrantClient, models
from qdrant_client.http.api.points_api import jsonable_encoder
from qdrant_client.local.persistence import CollectionPersistence
from qdrant_client.local.qdrant_local import QdrantLocal

DIMENSION = 384
SPARSE_TERMS = 40
VOCABULARY = 30_000
REPO = "target"
OTHER_REPOS = ["api", "web", "cli"]
COLLECTION = "bench"
BATCH = 500  # points an upsert of the vector store carries
TEXT = "def f(x):\n    return x * 2\n" * 8


# Terms are drawn with a Zipf-like law, as words of code are: a few appear in most points.
TERM_WEIGHTS = 1.0 / np.arange(1, VOCABULARY + 1)
TERM_WEIGHTS /= TERM_WEIGHTS.sum()


def make_points(count: int) -> list[models.PointStruct]:
    rng = np.random.default_rng(7)
    dense = rng.standard_normal((count, DIMENSION), dtype=np.float32)
    points = []
    for i in range(count):
        indices = np.sort(rng.choice(VOCABULARY, SPARSE_TERMS, replace=False, p=TERM_WEIGHTS)).tolist()
        values = rng.random(SPARSE_TERMS, dtype=np.float32).tolist()
        repo = REPO if i % 2 == 0 else OTHER_REPOS[i % 3]
        payload = {"name": f"function_{i}", "entity_type": "function", "file": f"src/module_{i % 500}.py",
                   "start_line": 10 * i, "end_line": 10 * i + 9, "text": TEXT, "language": "python",
                   "repo": repo, "indexed_at": "2026-01-01T00:00:00+00:00", "lock_token": 3,
                   "lock_owner_id": "bench", "sparse_profile": "v1"}
        points.append(models.PointStruct(id=i, payload=payload, vector={
            "dense": dense[i].tolist(), "sparse": models.SparseVector(indices=indices, values=values)}))
    return points


def raw_size(points: list[models.PointStruct]) -> int:
    total = 0
    for point in points:
        total += DIMENSION * 4 + len(point.vector["sparse"].indices) * 8
        total += len(json.dumps(point.payload, separators=(",", ":")))
    return total


def create(client) -> None:
    client.create_collection(
        COLLECTION, vectors_config={"dense": models.VectorParams(size=DIMENSION, distance=models.Distance.COSINE)},
        sparse_vectors_config={"sparse": models.SparseVectorParams(modifier=models.Modifier.IDF)})
    client.create_payload_index(COLLECTION, "repo", models.PayloadSchemaType.KEYWORD)


def upload(client, points) -> None:
    for start in range(0, len(points), BATCH):
        client.upsert(COLLECTION, points[start:start + BATCH], wait=True)


def request_bodies(points):
    """Each batch's request body, as QdrantClient writes it."""
    for start in range(0, len(points), BATCH):
        yield jsonable_encoder(models.PointsList(points=points[start:start + BATCH])).encode()


def timed_per_body(points, work) -> float:
    """Seconds `work(body)` takes over every batch's body (the bodies are written untimed)."""
    total = 0.0
    for body in request_bodies(points):
        total += harness.timed(work, body)[0]
    return total


def floor_read(body: bytes) -> None:
    """The least a server does with a body: read it, stack and normalise its dense vectors."""
    document = json.loads(body)
    dense = np.array([point["vector"]["dense"] for point in document["points"]], dtype=np.float32)
    dense /= np.linalg.norm(dense, axis=1, keepdims=True)


def repo_filter(repo: str = REPO) -> models.Filter:
    return models.Filter(must=[models.FieldCondition(key="repo", match=models.MatchValue(value=repo)),
                               models.FieldCondition(key="sparse_profile", match=models.MatchValue(value="v1"))])


def queries(count: int):
    rng = np.random.default_rng(11)
    for _ in range(count):
        dense = rng.standard_normal(DIMENSION, dtype=np.float32).tolist()
        indices = np.sort(rng.choice(VOCABULARY, 8, replace=False, p=TERM_WEIGHTS)).tolist()
        yield dense, models.SparseVector(indices=indices, values=rng.random(8).tolist())


def run_query(client, kind: str, dense, sparse) -> list:
    flt = repo_filter()
    if kind == "dense":
        response = client.query_points(COLLECTION, query=dense, using="dense", query_filter=flt, limit=10,
                                       with_payload=True)
    elif kind == "sparse":
        response = client.query_points(COLLECTION, query=sparse, using="sparse", query_filter=flt, limit=10,
                                       with_payload=True)
    else:
        response = client.query_points(COLLECTION, prefetch=[
            models.Prefetch(query=dense, using="dense", limit=40, filter=flt),
            models.Prefetch(query=sparse, using="sparse", limit=40, filter=flt)],
            query=models.FusionQuery(fusion=models.Fusion.RRF), limit=10, with_payload=True)
    return [point.id for point in response.points]


class NumpyFloor:
    """The same data in plain numpy, searched by brute force: the least any server can do."""

    def __init__(self, points):
        count = len(points)
        matrix = np.array([p.vector["dense"] for p in points], dtype=np.float32)
        self.dense = matrix / np.linalg.norm(matrix, axis=1, keepdims=True)
        repos = sorted({p.payload["repo"] for p in points})
        self.repo_codes = np.array([repos.index(p.payload["repo"]) for p in points], dtype=np.int32)
        self.repo_of = {repo: code for code, repo in enumerate(repos)}
        self.payloads = [p.payload for p in points]
        lengths = [len(p.vector["sparse"].indices) for p in points]
        tokens = np.concatenate([p.vector["sparse"].indices for p in points]).astype(np.int64)
        values = np.concatenate([p.vector["sparse"].values for p in points]).astype(np.float32)
        owners = np.repeat(np.arange(count, dtype=np.int32), lengths)
        order = np.argsort(tokens, kind="stable")
        self.tokens, starts, self.df = np.unique(tokens[order], return_index=True, return_counts=True)
        self.starts = np.append(starts, len(order))
        self.owners, self.values = owners[order], values[order]
        self.count = count

    def top(self, scores, valid, limit):
        candidates = np.flatnonzero(valid)
        best = candidates[np.argpartition(-scores[candidates], limit - 1)[:limit]]
        return best[np.argsort(-scores[best])]

    def mask(self):
        return self.repo_codes == self.repo_of[REPO]

    def dense_top(self, query, limit):
        q = np.asarray(query, dtype=np.float32)
        return self.top(self.dense @ (q / np.linalg.norm(q)), self.mask(), limit)

    def sparse_top(self, sparse, limit):
        found = np.searchsorted(self.tokens, sparse.indices)
        scores, hits = np.zeros(self.count), np.zeros(self.count, dtype=bool)
        for position, token, weight in zip(found, sparse.indices, sparse.values):
            if position < len(self.tokens) and self.tokens[position] == token:
                idf = np.log((self.count - self.df[position] + 0.5) / (self.df[position] + 0.5) + 1)
                rows = self.owners[self.starts[position]:self.starts[position + 1]]
                scores[rows] += self.values[self.starts[position]:self.starts[position + 1]] * (weight * idf)
                hits[rows] = True
        return self.top(scores, self.mask() & hits, limit)

    def run(self, kind, dense, sparse):
        if kind == "dense":
            rows = self.dense_top(dense, 10)
        elif kind == "sparse":
            rows = self.sparse_top(sparse, 10)
        else:
            fused: dict[int, float] = {}
            for ranking in (self.dense_top(dense, 40), self.sparse_top(sparse, 40)):
                for rank, row in enumerate(ranking.tolist()):
                    fused[row] = fused.get(row, 0.0) + 1 / (60 + rank + 1)
            rows = sorted(fused, key=fused.get, reverse=True)[:10]
        return [(int(row), dict(self.payloads[row])) for row in rows]


def median_time(run, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def compare(name: str, ours: float, theirs: float, target: float | None, faster: bool, unit: str = "ms") -> None:
    """Prints `ours` against `theirs` (times) and whether the target holds: at least `target`
    times faster, or at most `target` times `theirs`; with no target, the ratio alone."""
    scale = 1000 if unit == "ms" else 1
    ratio = (harness.ratio_text(theirs, ours, ".2f", names=("theirs", "ours"), at_least=target) if faster
             else harness.ratio_text(ours, theirs, ".2f", names=("ours", "theirs"), at_most=target))
    print(f"{name:<58} ours {ours * scale:10.2f} {unit}   theirs {theirs * scale:10.2f} {unit}   "
          f"{'speed-up' if faster else 'ratio'} {ratio}")


def rss(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def count_by_scroll(client, repo: str = REPO) -> int:
    # The vector store counts by reading every point whole, vectors included.
    seen, offset = 0, None
    while True:
        records, offset = client.scroll(COLLECTION, scroll_filter=models.Filter(must=[
            models.FieldCondition(key="repo", match=models.MatchValue(value=repo))]), limit=1000, offset=offset,
            with_payload=True, with_vectors=True)
        seen += len(records)
        if offset is None or not records:
            return seen


class RecordedAnswers:
    """A server in this process that passes each request on to `upstream` and keeps its answer
    (recording), then answers the same requests with the kept bytes at once (replaying): what a
    client pays for the answers when the server costs nothing."""

    def __init__(self, upstream: str):
        answers: dict[tuple[str, bytes], tuple[int, bytes]] = {}
        self.answers, self.replaying = answers, False
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                key = (self.command + " " + self.path, body)
                if not recorder.replaying:
                    reply = httpx.request(self.command, upstream + self.path, content=body, timeout=600,
                                          headers={"Content-Type": self.headers.get("Content-Type", "")})
                    answers[key] = (reply.status_code, reply.content)
                status, content = answers[key]
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            do_GET = do_POST = do_PUT = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def write_legacy_folder(folder: Path, points) -> None:
    """The in-process engine's own layout of the same points (what the stand-in kept until now)."""
    engine = QdrantLocal(location=str(folder))
    create(engine)
    engine.close()
    storage = CollectionPersistence(str(folder / "collection" / COLLECTION))
    storage.storage.execute("PRAGMA journal_mode=WAL")
    storage.storage.execute("PRAGMA synchronous=OFF")
    for point in points:
        storage.persist(point)
    storage.close()


def standin(module: str):
    """A module of the installed stand-in."""
    return importlib.import_module(f"qdrant_standin.{module}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--engine-queries", type=int, default=2)
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    started = time.perf_counter()
    points = make_points(args.points)
    raw = raw_size(points)
    half = sum(1 for p in points if p.payload["repo"] == REPO)
    print(f"{args.points:,} points, {half:,} in the filtered repository; raw size {raw / 2**20:.1f} MiB "
          f"(made in {time.perf_counter() - started:.1f} s)")
    work = Path(tempfile.mkdtemp(prefix="qdrant-standin-bench-"))
    server = qm_services.QdrantStandinServer(workdir=work, data_dir=work / "standin").start()
    try:
        client = QdrantClient(url=server.url, timeout=600)
        create(client)
        uploaded = harness.timed(upload, client, points)[0]
        memory_after_upload = rss(server.process.pid)

        # Until now the server read each body into the models and gave them to the engine.
        parse = standin("routes").parse
        engine = QdrantLocal(location=":memory:")
        create(engine)
        until_now = timed_per_body(points, lambda body: engine.upsert(
            COLLECTION, parse(models.PointInsertOperations, body).points))
        read_floor = timed_per_body(points, floor_read)
        name = f"uploading {args.points:,} points in batches of {BATCH} over HTTP"
        compare(f"{name}: vs json.loads + numpy floor", uploaded, read_floor, 3, False, "s")
        compare(f"{name}: vs models + engine upsert", uploaded, until_now, None, True, "s")
        floor = NumpyFloor(points)

        # Queries ---------------------------------------------------------------------------------
        asked = list(queries(args.queries))
        for kind in ("dense", "sparse", "fused"):
            for dense, sparse in asked[:2]:  # warm both, and check they agree on the first hits
                ours_ids = run_query(client, kind, dense, sparse)
                engine_ids = run_query(engine, kind, dense, sparse)
                if ours_ids[:3] != engine_ids[:3]:
                    print(f"  note: {kind} hits differ from the engine's: {ours_ids[:3]} / {engine_ids[:3]}")
            ours = statistics.median(median_time(lambda: run_query(client, kind, d, s), 1) for d, s in asked)
            plain = statistics.median(median_time(lambda: floor.run(kind, d, s), 1) for d, s in asked)
            theirs = statistics.median(median_time(lambda: run_query(engine, kind, d, s), 1)
                                       for d, s in asked[:args.engine_queries])
            compare(f"{kind} query, repository filter: vs in-process engine", ours, theirs, 20, True)
            compare(f"{kind} query, repository filter: vs numpy floor", ours, plain, 3, False)

        # Counting ------------------------------------------------------------------------------
        counted = [0]
        ours = median_time(lambda: counted.__setitem__(0, count_by_scroll(client)), 3)
        if counted[0] != half:
            print(f"count by scroll: the stand-in counted {counted[0]}, expected {half}: no figure")
            ours = 0.0
        theirs = median_time(lambda: count_by_scroll(engine), 1)
        compare("counting 1 repository by scroll pages of 1000: vs engine", ours, theirs, 50, True, "s")
        # The client's own share: the same pages answered at once from recorded bytes.
        recorded = RecordedAnswers(server.url)
        try:
            replay_client = QdrantClient(url=recorded.url, timeout=600)
            count_by_scroll(replay_client)
            recorded.replaying = True
            client_only = median_time(lambda: count_by_scroll(replay_client), 3)
            replay_client.close()
        finally:
            recorded.close()
        print(f"{'  qdrant-client alone, the answers replayed at once':<58} {client_only:10.2f} s   the stand-in "
              f"takes {harness.ratio_text(ours, client_only, '.2f', names=('stand-in', 'client alone'))}x that; "
              f"no server can count more than "
              f"{harness.ratio_text(theirs, client_only, '.1f', names=('engine', 'client alone'))}x faster than the engine")
        # Linear: a repository of a quarter of the points against one of half.
        quarter_repo = OTHER_REPOS[0]
        quarter = sum(1 for p in points if p.payload["repo"] == quarter_repo)
        small = median_time(lambda: count_by_scroll(client, quarter_repo), 3)
        per_small, per_large = small / quarter, ours / half
        print(f"{'count by scroll, time per point read (1/2 vs 1/6 of them)':<58} "
              f"{per_large * 1e6:.2f} us vs {per_small * 1e6:.2f} us: ratio "
              f"{harness.ratio_text(per_large, per_small, '.2f', names=('half', 'sixth'))} (linear: at most about 1)")
        engine.close()
        del engine
        client.close()

        # Start -----------------------------------------------------------------------------------
        server.stop()
        started = time.perf_counter()
        server = qm_services.QdrantStandinServer(workdir=work, data_dir=work / "standin").start()
        server_start = time.perf_counter() - started
        memory_after_start = rss(server.process.pid)
        client = QdrantClient(url=server.url, timeout=600)
        restarted = client.count(COLLECTION).count
        client.close()
        server.stop()
        print(f"the stand-in server restarted on its folder in {server_start:.2f} s, holding {restarted:,} points")

        legacy = work / "legacy"
        write_legacy_folder(legacy, points)
        converted = work / "converted"
        shutil.copytree(legacy, converted)
        FastLocal = standin("engine").FastLocal

        FastLocal(location=str(converted)).close()  # converts the engine's layout once

        def open_ours():
            FastLocal(location=str(converted)).close()

        def open_theirs():
            QdrantLocal(location=str(legacy)).close()

        compare(f"opening a folder of {args.points:,} points: vs engine's layout", median_time(open_ours, 3),
                median_time(open_theirs, 1), 5, True, "s")

        # Memory ----------------------------------------------------------------------------------
        for label, measured in (("after the upload", memory_after_upload), ("after a restart", memory_after_start)):
            ratio = harness.ratio_text(measured, raw, ".2f", names=("resident memory", "raw size"), at_most=2)
            print(f"{'resident memory ' + label + ' vs raw data':<58} {measured / 2**20:8.1f} MiB vs "
                  f"{raw / 2**20:.1f} MiB: ratio {ratio}")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
