"""The example host: indexing a small repository under the indexing lock."""
from __future__ import annotations

import logging
import os
import re
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def load_example():
    if str(ROOT / "examples") not in sys.path:
        sys.path.insert(0, str(ROOT / "examples"))
    import index_repository

    return index_repository


@pytest.fixture(autouse=True)
async def redis_client_of_this_loop(monkeypatch):
    # The process-wide Redis client belongs to the event loop that made it; each test has its own.
    from quillomar.storage import redis as qredis

    monkeypatch.setattr(qredis, "_redis_cache", None)
    yield
    if qredis._redis_cache is not None:
        await qredis._redis_cache.close()


@pytest.fixture
def repository(tmp_path):
    repo = tmp_path / f"repo-{uuid.uuid4().hex[:8]}"
    (repo / "pkg").mkdir(parents=True)
    (repo / "pkg" / "__init__.py").write_text("")
    (repo / "pkg" / "long.py").write_text("".join(f"x{i} = {i}\n" for i in range(130)))
    (repo / "lib").mkdir()
    (repo / "lib" / "long.py").write_text("y = 1\n")
    (repo / "notes.bin").write_bytes(b"\0\1\2")
    (repo / "build").mkdir()
    (repo / "build" / "out.py").write_text("ignored = True\n")
    (repo / ".gitignore").write_text("build/\n")
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    return repo


def entity_names(repo_name):
    from quillomar.storage.arango import get_arango

    rows = get_arango()._aql_list(
        "FOR e IN code_entities FILTER e.repo == @repo SORT e.file, e.start_line RETURN [e.file, e.name]",
        {"repo": repo_name})
    return [tuple(row) for row in rows]


async def test_indexes_admitted_files_in_chunks_and_reindexes_with_a_larger_token(repository, capsys):
    example = load_example()
    name = repository.name
    assert await example.index_repository(repository, name, wait=False) == 0
    first = capsys.readouterr().out
    assert entity_names(name) == [("lib/long.py", "long.py"), ("pkg/long.py", "long.py[0]"),
                                  ("pkg/long.py", "long.py[1]"), ("pkg/long.py", "long.py[2]")]

    (repository / "pkg" / "long.py").write_text("z = 0\n")
    (repository / "lib" / "long.py").unlink()
    assert await example.index_repository(repository, name, wait=False) == 0
    second = capsys.readouterr().out
    assert entity_names(name) == [("pkg/long.py", "long.py")]

    def token(output):
        return int(next(line for line in output.splitlines() if line.startswith("fencing token")).split()[-1])

    assert token(second) > token(first)
    assert re.search(r"^files removed\s+1$", second, re.M)


async def test_busy_lock_is_reported_with_its_message(repository, capsys):
    from quillomar.storage.redis import IndexLock, get_redis

    example = load_example()
    async with IndexLock(await get_redis(), repository.name):
        assert await example.index_repository(repository, repository.name, wait=False) == 2
    assert f"Repository '{repository.name}' is already being indexed" in capsys.readouterr().err


async def test_a_file_name_that_is_not_utf8_is_skipped_with_a_warning(tmp_path, caplog, capsys):
    repo = tmp_path / f"repo-{uuid.uuid4().hex[:8]}"
    (repo / "src").mkdir(parents=True)
    (repo / "src" / "good.py").write_text("good = 1\n")
    with open(os.path.join(os.fsencode(repo), b"src", b"caf\xe9.py"), "wb") as out:
        out.write(b"bad = 2\n")
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    example = load_example()
    with caplog.at_level(logging.WARNING):
        assert await example.index_repository(repo, repo.name, wait=False) == 0
    assert entity_names(repo.name) == [("src/good.py", "good.py")]
    output = capsys.readouterr().out
    assert re.search(r"^files indexed\s+1$", output, re.M) and re.search(r"^files skipped\s+1$", output, re.M)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert "skipping 'src/caf\\udce9.py': its name is not valid UTF-8" in warnings


async def test_a_folder_whose_name_no_graph_key_can_hold_is_indexed_under_the_key_rules_spelling(tmp_path, capsys):
    suffix = uuid.uuid4().hex[:8]
    repo = tmp_path / f"my project {suffix}"
    repo.mkdir()
    (repo / "app.py").write_text("def main():\n    return 1\n")
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    example = load_example()
    name = example.default_repo_name(repo)
    assert name == f"my_project_{suffix}"
    assert await example.index_repository(repo, name, wait=False) == 0
    assert entity_names(name) == [("app.py", "main")]
