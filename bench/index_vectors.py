"""The first index of a repository with vectors, against the graph alone.

    .venv/bin/python bench/index_vectors.py [FILES | PATH] [--rounds R]

Indexes a generated repository shaped like a mid-sized Python project (FILES files, 1,500 by
default: modules of a few hundred lines with classes, methods and docstrings, type stubs, tests,
a few C files and data files that no language claims), or the tree at PATH, in R rounds (3 by
default) of two first indexes, each under a fresh name into emptied stores and without commit
history: the graph alone and graph and vectors, in alternating order. Prints
  - each round's times and ratio, the median times and the median of the paired ratios (target:
    at most 3);
  - for the last round, the part spent in the vector store's upserts, beside a bare qdrant-client
    upserting the same points to the same server in as many requests, and what is left for
    everything else (reading, graph writes, embeddings).
The vector store is the one the settings name (QUILLOMAR_QDRANT_URL): the services' Qdrant
stand-in when this starts its own services. Starts its own services unless the environment names them.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import random
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import contextmanager
from pathlib import Path

from harness import ensure_services, median_pairs, ratio_text, verdict_text

TARGET = 3.0
WORDS = ("type node expr state check visit analyze symbol table scope module name call args options "
         "error message report context builder semantic infer value result target item instance class "
         "function method attribute binder cache graph plugin config parse token source line column "
         "literal union tuple callable generic variable constraint solve join meet subtype overload "
         "decorator protocol alias import export format render output stream buffer reader writer").split()


def words(rng: random.Random, count: int, sep: str = "_") -> str:
    return sep.join(rng.choice(WORDS) for _ in range(count))


def sentence(rng: random.Random) -> str:
    return words(rng, rng.randint(6, 14), " ").capitalize() + "."


def python_body(rng: random.Random, indent: str, lines: int, names: list[str]) -> list[str]:
    """Statements that call, now and then, a definition of the same module."""
    def callee() -> str:
        return rng.choice(names) if rng.random() < 0.3 else words(rng, 2)

    body = []
    for _ in range(lines):
        kind = rng.randrange(6)
        name = words(rng, 2)
        if kind == 0:
            body.append(f"{indent}# {sentence(rng)}")
        elif kind == 1:
            body += [f"{indent}if {name} is None:", f"{indent}    return {callee()}({name})"]
        elif kind == 2:
            body += [f"{indent}for {words(rng, 1)} in self.{name}:",
                     f"{indent}    self.{words(rng, 2)}.append({words(rng, 1)})"]
        else:
            body.append(f"{indent}{name} = {callee()}({words(rng, 1)}, {words(rng, 1)}={rng.randint(0, 99)})")
    return body + [f"{indent}return {words(rng, 2)}"]


def python_module(i: int, rng: random.Random) -> str:
    classes = [[words(rng, 2) for _ in range(rng.randint(4, 10))] for _ in range(rng.randint(2, 5))]
    functions = [words(rng, 3) for _ in range(rng.randint(4, 10))]
    names = functions + [method for methods in classes for method in methods]
    lines = [f'"""{sentence(rng)}', "", sentence(rng), '"""', "", "from __future__ import annotations", "",
             "import os", "from typing import Any", f"from pkg{rng.randrange(20)}.module_{rng.randrange(i + 1)} import "
             f"{words(rng, 2)}", ""]
    for c, methods in enumerate(classes):
        lines += ["", f"class {words(rng, 2, '').title()}{i}_{c}:", f'    """{sentence(rng)}"""', ""]
        for method in methods:
            lines += [f"    def {method}(self, {words(rng, 1)}: Any) -> Any:", f'        """{sentence(rng)}', "",
                      f'        {sentence(rng)}', '        """',
                      *python_body(rng, "        ", rng.randint(3, 18), names), ""]
    for function in functions:
        lines += ["", f"def {function}({words(rng, 1)}: Any, {words(rng, 1)}: int = 0) -> Any:",
                  f'    """{sentence(rng)}"""', *python_body(rng, "    ", rng.randint(3, 25), names), ""]
    return "\n".join(lines) + "\n"


def stub(i: int, rng: random.Random) -> str:
    lines = ["from typing import Any, overload", ""]
    for _ in range(rng.randint(5, 30)):
        lines.append(f"def {words(rng, 2)}({words(rng, 1)}: Any, /) -> {rng.choice(['int', 'str', 'None'])}: ...")
    for c in range(rng.randint(1, 3)):
        lines += ["", f"class {words(rng, 2, '').title()}{c}:"]
        lines += [f"    def {words(rng, 2)}(self) -> Any: ..." for _ in range(rng.randint(2, 8))]
    return "\n".join(lines) + "\n"


def tests_file(i: int, rng: random.Random) -> str:
    lines = [f"from pkg{i % 20}.module_{i} import {words(rng, 2)}", ""]
    for _ in range(rng.randint(5, 15)):
        lines += ["", f"def test_{words(rng, 3)}():", f"    {words(rng, 1)} = {words(rng, 2)}({rng.randint(0, 9)})",
                  f"    assert {words(rng, 1)} == {rng.randint(0, 9)}"]
    return "\n".join(lines) + "\n"


def c_file(i: int, rng: random.Random) -> str:
    lines = ["#include <Python.h>", ""]
    for _ in range(rng.randint(5, 15)):
        lines += [f"/* {sentence(rng)} */", f"static PyObject *{words(rng, 2)}(PyObject *self, PyObject *arg) {{",
                  *[f"    int {words(rng, 1)}_{n} = {words(rng, 2)}(arg, {n});" for n in range(rng.randint(2, 12))],
                  "    Py_RETURN_NONE;", "}", ""]
    return "\n".join(lines)


def data_file(i: int, rng: random.Random) -> str:
    return "\n".join(f"[case {words(rng, 3)}]\n{sentence(rng)}" for _ in range(rng.randint(5, 30))) + "\n"


# Per 100 files, about a project like mypy: modules, stubs, tests, C sources and test data.
MIX = [("module_{i}.py", python_module, 30), ("stubs/stub_{i}.pyi", stub, 45), ("tests/test_{i}.py", tests_file, 5),
       ("native/source_{i}.c", c_file, 5), ("data/case_{i}.test", data_file, 15)]


def generate(repo: Path, files: int) -> None:
    rng = random.Random(11)
    kinds = [(pattern, make) for pattern, make, share in MIX for _ in range(share)]
    for i in range(files):
        pattern, make = kinds[i % len(kinds)]
        path = repo / f"pkg{i % 20}" / pattern.format(i=i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(make(i, rng))
    subprocess.run(["git", "init", "-q", str(repo)], check=True)


class RecordedUpserts:
    """The vector store's `upsert_hybrid` calls of a run: their seconds and their arguments."""

    def __init__(self):
        self.seconds = 0.0
        self.batches: list[tuple[list[dict], list, list]] = []


class _RecordingStore:
    def __init__(self, store, record: RecordedUpserts):
        self._store, self._record = store, record

    def __getattr__(self, name):
        return getattr(self._store, name)

    async def upsert_hybrid(self, entities, dense, sparse, **options):
        # Copies: the pipeline drops an entity's text once it is written.
        self._record.batches.append(([dict(entity) for entity in entities], dense, sparse))
        started = time.perf_counter()
        try:
            return await self._store.upsert_hybrid(entities, dense, sparse, **options)
        finally:
            self._record.seconds += time.perf_counter() - started


@contextmanager
def recording_upserts():
    import quillomar.storage.qdrant as vector_store

    record = RecordedUpserts()
    real = vector_store.get_qdrant

    async def recording():
        return _RecordingStore(await real(), record)

    vector_store.get_qdrant = recording
    try:
        yield record
    finally:
        vector_store.get_qdrant = real


async def timed_index(name: str, repo: Path, vectors: bool) -> tuple[float, dict]:
    from quillomar.indexer.pipeline import IndexingPipeline
    from quillomar.storage.redis import IndexLock, get_redis

    started = time.perf_counter()
    async with IndexLock(await get_redis(), name) as lock:
        summary = await IndexingPipeline(name).index_repository(repo, lock=lock, vectors=vectors, history=False)
    return time.perf_counter() - started, summary


def bare_client():
    from qdrant_client import AsyncQdrantClient
    from quillomar.config import settings

    location = settings.qdrant_url
    if location.startswith(("http://", "https://")):
        return AsyncQdrantClient(url=location, api_key=os.environ.get("QUILLOMAR_QDRANT_API_KEY"))
    # An in-process store is the vector store's own: the bare client gets one of its own.
    return AsyncQdrantClient(location=":memory:")


async def bare_upserts(record: RecordedUpserts) -> float:
    """Seconds for a bare qdrant-client to upsert the recorded points, one request per recorded
    call, into a scratch collection made like the vector store's."""
    from qdrant_client import models
    from quillomar.config import settings
    from quillomar.storage.qdrant import get_qdrant

    store = await get_qdrant()
    params = (await store.client.get_collection(settings.qdrant_collection)).config.params
    payloads = [[store._build_payload(entity) for entity in entities] for entities, _, _ in record.batches]
    client = bare_client()
    scratch = f"bench_bare_{uuid.uuid4().hex[:8]}"
    await client.create_collection(scratch, vectors_config=params.vectors, sparse_vectors_config=params.sparse_vectors)
    try:
        started = time.perf_counter()
        for (entities, dense, sparse), payload in zip(record.batches, payloads):
            points = [models.PointStruct(id=entity["id"], vector={"dense": d, "sparse": s}, payload=p)
                      for entity, d, s, p in zip(entities, dense, sparse, payload)]
            await client.upsert(scratch, points=points, wait=True)
        return time.perf_counter() - started
    finally:
        await client.delete_collection(scratch)
        await client.close()


async def index_once(name: str, repo: Path, vectors: bool, record: bool) -> tuple[float, dict, RecordedUpserts | None]:
    """One first index under `name`, then its data cleared so that the next starts from empty
    stores; with `record`, the vector store's upserts recorded."""
    from quillomar.storage.arango import get_arango
    from quillomar.storage.qdrant import get_qdrant

    recorded = None
    try:
        if record:
            with recording_upserts() as recorded:
                seconds, summary = await timed_index(name, repo, vectors)
        else:
            seconds, summary = await timed_index(name, repo, vectors)
    finally:
        get_arango().clear_repo_index_data(name)
        if vectors:
            try:
                await (await get_qdrant()).delete_by_repo(name)
            except Exception as error:   # a slow store answers after the client gave up: the run is measured
                print(f"the run's points are still in the vector store: {type(error).__name__} {error}")
    return seconds, summary, recorded


async def measure(repo: Path, label: str, rounds: int) -> None:
    from quillomar.storage.qdrant import get_qdrant

    await get_qdrant()   # connected and its collection made before any run is timed
    stamp = int(time.time())
    pairs: list[list[tuple[float, float]]] = []
    for number in range(rounds):
        # Who goes first alternates, so that drift in the machine falls on both alike; the last
        # round's vector run is the one whose upserts are recorded and compared.
        runs = {}
        for vectors in ((False, True) if number % 2 == 0 else (True, False)):
            runs[vectors] = await index_once(f"bench-{'vectors' if vectors else 'graph'}-{stamp}-{number}", repo,
                                             vectors, record=vectors and number == rounds - 1)
        (graph, summary, _), (both, with_vectors, record) = runs[False], runs[True]
        if with_vectors["entities_written"] != summary["entities_written"]:
            print(f"the two runs wrote {summary['entities_written']} and {with_vectors['entities_written']} "
                  "entities: no ratio between them")
            return
        print(f"round {number + 1}: graph only {graph:.2f} s, graph and vectors {both:.2f} s, ratio "
              f"{ratio_text(both, graph, '.2f', names=('graph and vectors', 'graph only'))}")
        pairs.append([(both, graph)])
    print(f"{label}: {summary['files_indexed']} files indexed ({summary['files_skipped']} skipped), "
          f"{summary['entities_written']} entities, {summary['relationships_written']} relationships")
    both_median, graph_median, ratio = median_pairs(pairs)
    print(f"first index, graph only         {graph_median:7.2f} s   (median of {rounds} rounds)")
    print(f"first index, graph and vectors  {both_median:7.2f} s   median paired ratio to the graph only "
          f"{'none' if ratio is None else format(ratio, '.2f')}   "
          f"({verdict_text(ratio, name='the paired ratio', at_most=TARGET)})")
    points = sum(len(entities) for entities, _, _ in record.batches)
    bare = await bare_upserts(record)
    print(f"  last round, in the vector store's upserts {record.seconds:7.2f} s   ({points} points, "
          f"{len(record.batches)} requests); a bare qdrant-client, the same points: {bare:.2f} s   ratio "
          f"{ratio_text(record.seconds, bare, '.2f', names=('the upserts', 'the bare client'))}")
    print(f"  last round, everything else               {both - record.seconds:7.2f} s   ratio to its graph only "
          f"{ratio_text(both - record.seconds, graph, '.2f', names=('everything else', 'graph only'))}")


async def main(argument: str | None, rounds: int) -> None:
    if argument is not None and not argument.isdigit():
        await measure(Path(argument).resolve(), f"the tree at {argument}", rounds)
        return
    files = int(argument or 1500)
    with tempfile.TemporaryDirectory() as folder:
        repo = Path(folder) / "bench-repo"
        generate(repo, files)
        await measure(repo, f"generated repository of {files} files", rounds)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tree", nargs="?", help="FILES to generate (1,500 by default), or the PATH of a tree")
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    services = ensure_services()
    try:
        asyncio.run(main(arguments.tree, arguments.rounds))
    finally:
        if services is not None:
            services.stop()
