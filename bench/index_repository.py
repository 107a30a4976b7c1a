"""Indexing rate of the example host on a generated repository of about 2,000 files.

    set -a; . .services/env; set +a; .venv/bin/python bench/index_repository.py [FILES]

Prints files/s and entities/s for a first run and for a re-index of the same tree.
"""
from __future__ import annotations

import asyncio
import contextlib
import io
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def load_example():
    if str(ROOT / "examples") not in sys.path:
        sys.path.insert(0, str(ROOT / "examples"))
    import index_repository

    return index_repository


def generate(repo: Path, files: int) -> int:
    rng = random.Random(7)
    total_lines = 0
    for i in range(files):
        suffix = rng.choice([".py", ".cpp", ".ts", ".go", ".rs"])
        path = repo / f"pkg{i % 40}" / f"module_{i}{suffix}"
        path.parent.mkdir(parents=True, exist_ok=True)
        lines = rng.randint(10, 400)
        total_lines += lines
        path.write_text("".join(f"value_{i}_{n} = compute({n}, '{suffix}')\n" for n in range(lines)))
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    return total_lines


async def timed_run(example, repo: Path, name: str) -> tuple[float, str]:
    out = io.StringIO()
    started = time.perf_counter()
    with contextlib.redirect_stdout(out):
        status = await example.index_repository(repo, name, wait=False)
    if status != 0:
        raise SystemExit(f"indexing failed with status {status}")
    return time.perf_counter() - started, out.getvalue()


def entities_written(output: str) -> int:
    line = next(line for line in output.splitlines() if line.startswith("entities "))
    return int(line.split()[1])


async def main(files: int) -> None:
    example = load_example()
    with tempfile.TemporaryDirectory() as folder:
        repo = Path(folder) / "bench-repo"
        lines = generate(repo, files)
        name = f"bench-{int(time.time())}"
        print(f"generated {files} files, {lines} lines")
        for label in ("first index", "re-index"):
            seconds, output = await timed_run(example, repo, name)
            entities = entities_written(output)
            print(f"{label:<12} {seconds:6.2f} s  {files / seconds:7.0f} files/s  {entities / seconds:7.0f} entities/s")
        from quillomar.storage.arango import get_arango

        get_arango().clear_repo_index_data(name)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
