"""Indexing a repository through the host's pipeline, first time and again.

    .venv/bin/python bench/index_repository.py [FILES]

On a generated repository of FILES source files (20,000 by default) in five languages, with
imports and calls between them, prints for the graph alone (no vectors, no commits):
  - the first index in files/s (target: at least 1,000 files/s);
  - an unchanged re-index as a ratio to the first (target: at most 0.05);
  - a re-index after ten files changed as a ratio to the first (target: at most 0.02);
  - a re-index after every file changed (other helpers, other calls) against clearing the
    repository and indexing it afresh (target: at most 1.1);
with, for scale, the time the bare driver takes to insert the same graph documents; and
then the first index of this project's own repository, end to end: graph, vectors and commit
history. Starts its own services unless the environment names them.
"""
from __future__ import annotations

import asyncio
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import ensure_services, ratio_text, verdict_text

ROOT = Path(__file__).resolve().parents[1]


def python_module(i: int, rng: random.Random) -> str:
    other = rng.randrange(max(i, 1))
    lines = [f"from pkg{other % 40}.module_{other} import helper_{other}", "import os", ""]
    for n in range(rng.randint(2, 5)):
        lines += [f"def helper_{i}_{n}(value):", f"    return helper_{other}(os.fspath(value)) + {n}", ""]
    lines += [f"def helper_{i}(value):", f"    return helper_{i}_0(value)", "",
              f"class Service{i}:", "    def run(self, value):", f"        return helper_{i}(value)", ""]
    return "\n".join(lines)


def script_module(i: int, rng: random.Random) -> str:
    other = rng.randrange(max(i, 1))
    body = [f"import {{ helper{other} }} from '../pkg{other % 40}/module_{other}';"]
    for n in range(rng.randint(2, 5)):
        body.append(f"export function helper{i}_{n}(value: number): number {{ return helper{other}(value) + {n}; }}")
    body.append(f"export function helper{i}(value: number): number {{ return helper{i}_0(value); }}")
    body.append(f"export class Service{i} {{ run(value: number) {{ return helper{i}(value); }} }}")
    return "\n".join(body) + "\n"


def go_module(i: int, rng: random.Random) -> str:
    funcs = "".join(f"func Helper{i}_{n}(v int) int {{ return fmt.Sprint(v) + {n} }}\n" for n in range(rng.randint(2, 5)))
    return f'package pkg\n\nimport "fmt"\n\n{funcs}type Service{i} struct{{}}\n\nfunc (s *Service{i}) Run() {{ Helper{i}_0(1) }}\n'


def c_module(i: int, rng: random.Random) -> str:
    funcs = "".join(f"int helper_{i}_{n}(int v) {{ return printf(\"%d\", v) + {n}; }}\n" for n in range(rng.randint(2, 5)))
    return f"#include <stdio.h>\n\nstruct state_{i} {{ int value; }};\n\n{funcs}"


GENERATORS = [(".py", python_module), (".ts", script_module), (".go", go_module), (".c", c_module),
              (".md", lambda i, rng: f"# Module {i}\n\nNotes on module {i}.\n")]


def generate(repo: Path, files: int) -> list[Path]:
    rng = random.Random(7)
    paths = []
    for i in range(files):
        suffix, make = GENERATORS[0] if i % 2 == 0 else rng.choice(GENERATORS)
        path = repo / f"pkg{i % 40}" / f"module_{i}{suffix}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(make(i, rng))
        paths.append(path)
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    return paths


COMMENT = {".py": "# ", ".md": "", ".ts": "// ", ".go": "// ", ".c": "// "}


def rewrite_all(paths: list[Path], seed: int) -> None:
    """New contents for every file, each in its own language, under a first line naming the
    revision: other helpers, other calls, every definition on another line."""
    rng = random.Random(seed)
    makers = dict(GENERATORS)
    for i, path in enumerate(paths):
        path.write_text(f"{COMMENT[path.suffix]}revision {seed}\n" + makers[path.suffix](i, rng))


async def timed_index(name: str, repo: Path, **options) -> tuple[float, dict]:
    from quillomar.indexer.pipeline import IndexingPipeline
    from quillomar.storage.redis import IndexLock, get_redis

    pipeline = IndexingPipeline(name)
    started = time.perf_counter()
    async with IndexLock(await get_redis(), name) as lock:
        summary = await pipeline.index_repository(repo, lock=lock, **options)
    return time.perf_counter() - started, summary


def touch_ten(paths: list[Path]) -> None:
    for path in paths[1:2000:200]:
        path.write_text(path.read_text() + "\n\ndef touched(value):\n    return value\n")


async def generated_repository(files: int) -> None:
    from quillomar.storage.arango import get_arango

    with tempfile.TemporaryDirectory() as folder:
        repo = Path(folder) / "bench-repo"
        paths = generate(repo, files)
        name = f"bench-{int(time.time())}"
        first, summary = await timed_index(name, repo, vectors=False, history=False)
        print(f"generated repository: {files} files, {summary['entities_written']} entities, "
              f"{summary['relationships_written']} relationships")
        rate = summary['files_indexed'] / first
        print(f"first index (graph)       {first:7.2f} s  {rate:7.0f} files/s   "
              f"({verdict_text(rate, name='the rate', at_least=1000)} files/s)")
        again, summary = await timed_index(name, repo, vectors=False, history=False)
        assert summary["files_changed"] == 0, summary
        print(f"unchanged re-index        {again:7.2f} s  ratio to the first "
              f"{ratio_text(again, first, '.3f', names=('the re-index', 'the first'), at_most=0.05)}")
        touch_ten(paths)
        changed, summary = await timed_index(name, repo, vectors=False, history=False)
        assert summary["files_indexed"] == 10, summary
        print(f"ten-file change re-index  {changed:7.2f} s  ratio to the first "
              f"{ratio_text(changed, first, '.3f', names=('the re-index', 'the first'), at_most=0.02)}")
        bare = bare_import_of(name)
        print(f"the same graph documents inserted in bulk through the bare driver: {bare:.2f} s; "
              f"first index / bare insert "
              f"{ratio_text(first, bare, '.2f', names=('the first index', 'the bare insert'))}")
        rewrite_all(paths, seed=8)
        every, summary = await timed_index(name, repo, vectors=False, history=False)
        assert summary["files_changed"] == files, summary
        started = time.perf_counter()
        get_arango().clear_repo_index_data(name)
        await timed_index(name, repo, vectors=False, history=False)
        afresh = time.perf_counter() - started
        print(f"every-file change re-index {every:7.2f} s  against clear + first index {afresh:.2f} s: "
              f"ratio {ratio_text(every, afresh, '.2f', names=('the re-index', 'clear + first index'), at_most=1.1)}")
        get_arango().clear_repo_index_data(name)


def bare_import_of(repo: str) -> float:
    """Seconds for python-arango to insert the documents the first index wrote (entities,
    file vertices, containment and relationship edges) into a scratch database."""
    from arango import ArangoClient as DriverClient
    from quillomar.config import settings
    from quillomar.storage.arango import get_arango

    source = get_arango()
    collections = {"code_entities": False, "files": False, "file_contains": True, "relationships": True}
    documents = {name: source._aql_list(f"FOR d IN {name} FILTER d.repo == @repo RETURN UNSET(d, '_id', '_rev')",
                                        {"repo": repo}) for name in collections}
    driver = DriverClient(hosts=settings.arango_url)
    system = driver.db("_system", username=settings.arango_user, password=settings.arango_password)
    scratch = f"bench_bare_{int(time.time())}"
    system.create_database(scratch)
    try:
        db = driver.db(scratch, username=settings.arango_user, password=settings.arango_password)
        for name, edge in collections.items():
            db.create_collection(name, edge=edge)
        started = time.perf_counter()
        for name, docs in documents.items():
            for start in range(0, len(docs), 5000):
                db.collection(name).insert_many(docs[start:start + 5000], silent=True)
        return time.perf_counter() - started
    finally:
        system.delete_database(scratch)
        driver.close()


async def this_repository() -> None:
    from quillomar.storage.arango import get_arango
    from quillomar.storage.qdrant import get_qdrant

    name = f"bench-self-{int(time.time())}"
    seconds, summary = await timed_index(name, ROOT)
    print(f"this repository, end to end (graph, vectors, commits): {seconds:.2f} s for "
          f"{summary['files_indexed']} files, {summary['entities_written']} entities, "
          f"{summary['relationships_written']} relationships; commits processed: {summary['commits_processed']}")
    get_arango().clear_repo_index_data(name)
    await (await get_qdrant()).delete_by_repo(name)


async def main(files: int) -> None:
    await generated_repository(files)
    await this_repository()


if __name__ == "__main__":
    services = ensure_services()
    try:
        asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20_000))
    finally:
        if services is not None:
            services.stop()
