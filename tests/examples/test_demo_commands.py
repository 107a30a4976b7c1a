"""scripts/demo as a person runs it: each command a subprocess, its output read back.

The commands reach the test session's Redis, ArangoDB stand-in and Qdrant stand-in (named in the
environment, so scripts/demo starts no services), as every process of a deployment shares them."""
from __future__ import annotations

import asyncio
import os
import queue
import re
import signal
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from demo_repository import SETTINGS_LOADER, build

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "scripts" / "demo"
# Generous: a 2-core machine shared with a build can be slow to start Python and connect.
TIMEOUT = 600


@pytest.fixture(scope="module")
def demo_env(tmp_path_factory):
    services = tmp_path_factory.mktemp("demo-services")
    return dict(os.environ, QUILLOMAR_SERVICES_DIR=str(services))


def run_demo(env, *args: str, expect: int = 0, cwd: Path | None = None) -> str:
    done = subprocess.run([str(DEMO), *args], env=env, capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL, cwd=cwd)
    assert done.returncode == expect, f"exit {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout + done.stderr


def hits_of(output: str) -> list[tuple[str, int, int, float]]:
    """(file, start line, end line, rerank score) of each hit line, in order."""
    return [(m[1], int(m[2]), int(m[3]), float(m[4]))
            for m in re.finditer(r"^\s+\d+\. (\S+):(\d+)-(\d+)  rerank (-?[\d.]+)  \w+ -?[\d.]+", output, re.M)]


@pytest.fixture(scope="module")
def shop(tmp_path_factory, demo_env):
    """The demo repository, indexed with the newest three commits, then with its whole history;
    (repository, name, output of the second run, output of the first)."""
    repo = build(tmp_path_factory.mktemp("shop") / "shop")
    name = f"shop-{uuid.uuid4().hex[:8]}"
    newest = run_demo(demo_env, str(repo.root), "--repo", name, "--commit-limit", "3")
    output = run_demo(demo_env, str(repo.root), "--repo", name)
    return repo, name, output, newest


def test_index_reports_the_lock_token_what_was_stored_and_three_searches(shop):
    repo, name, output, _ = shop
    assert re.search(rf"indexing \S+ as '{name}' with fencing token \d+", output)
    stored = output.split(f"stored for '{name}'")[1]
    languages = set(re.findall(r"^    \S+\s+(\S+)\s+\d+$", stored, re.M))
    assert {"python", "c", "javascript", "go", "rust"} <= languages
    assert re.search(r"commits\s+8 stored", stored)
    points = int(re.search(r"vectors\s+(\d+) points", stored)[1])
    entities = int(re.search(r"graph\s+(\d+) entities", stored)[1])
    assert points == entities > 0
    searches = re.findall(r'^search "(.+)" \(hybrid, reranked\)$', output, re.M)
    assert len(searches) == 3
    # Each answer is file:lines with its scores and a snippet line under it.
    assert all(0 < start <= end for _, start, end, _ in hits_of(output))


def test_commit_import_says_how_many_of_how_many_and_a_larger_limit_brings_in_the_rest(shop):
    _, _, whole, newest = shop
    assert re.search(r"^importing commits 3/3$", newest, re.M)
    assert re.search(r"^commits imported\s+3 of 8 \(the newest; --commit-limit N brings in more, default 1000\)$",
                     newest, re.M)
    assert re.search(r"^  commits\s+3 stored$", newest, re.M)
    assert re.search(r"^commits imported\s+8 of 8$", whole, re.M)


def test_a_second_index_run_takes_a_larger_fencing_token(shop, demo_env):
    repo, name, first, newest = shop
    second = run_demo(demo_env, str(repo.root), "--repo", name)
    token = lambda output: int(re.search(r"with fencing token (\d+)", output)[1])
    assert token(second) > token(first)
    assert re.search(r"commits\s+8 stored", second)
    assert re.search(r"^commits\s+up to date, 8 of 8$", second, re.M)
    # A run that changed files and one that changed none say alike that nothing links here.
    for output in (newest, second):
        assert re.search(r"^linked repos\s+none$", output, re.M), output


@pytest.mark.parametrize("query, kind, best", [
    ("load the settings file", "hybrid", "config/settings_loader.py"),
    ("add an item to the shopping cart", "hybrid", "web/cart.js"),
    ("open a listening socket on a port", "dense", "net/server.c"),
    ("ComputeChecksum", "sparse", "tools/checksum.go"),
    ("split text into tokens", "hybrid", "src/tokenizer.rs"),
])
def test_search_finds_the_file_and_answers_again_from_the_cache(shop, demo_env, query, kind, best):
    repo, name, *_ = shop
    output = run_demo(demo_env, "search", query, "--repo", name, "--kind", kind, "--top-k", "3")
    hits = hits_of(output)
    assert hits and hits[0][0] == best, output
    assert len(hits) <= 3
    # The list says what orders it, and the order is that number's.
    assert "  ordered by rerank: " in output and re.search(rf"^  {kind}: \S", output, re.M), output
    reranks = [rerank for *_, rerank in hits]
    assert reranks == sorted(reranks, reverse=True)
    assert len(re.findall(rf"  rerank -?[\d.]+  {kind} -?[\d.]+", output)) == len(hits)
    assert re.search(r"^first search\s+[\d.]+ ms  computed", output, re.M), output
    assert re.search(r"^same again\s+[\d.]+ ms  served from the search cache", output, re.M), output


@pytest.mark.parametrize("command", [["search", "settings"], ["commits", "settings"], ["history", "README.md"]])
def test_a_repository_never_indexed_is_named_with_the_indexed_ones(shop, demo_env, command):
    _, name, *_ = shop
    # README.md exists where the command runs: still not a file of a repository of that name.
    done = subprocess.run([str(DEMO), *command, "--repo", name[:-1]], env=demo_env, capture_output=True, text=True,
                          timeout=TIMEOUT, stdin=subprocess.DEVNULL, cwd=ROOT)
    assert done.returncode == 1, done
    assert done.stdout == ""
    message = done.stderr.strip().splitlines()[-1]
    assert message.startswith(f"repository '{name[:-1]}' is not indexed (did you mean '{name}'?); indexed: "), message
    assert name in message.split("indexed: ")[1].split(", ")


# A renamed file, a file added on a merged branch, and one that only the first commit touched; each
# named by its path on disk, and by its path inside the repository from elsewhere.
@pytest.mark.parametrize("path", ["config/settings_loader.py", "web/cart.js", "README.md"])
@pytest.mark.parametrize("named_by", ["path on disk", "path inside the repository"])
def test_history_lists_the_commits_git_log_lists(shop, demo_env, path, named_by, tmp_path):
    repo, name, *_ = shop
    given = str(repo.root / path) if named_by == "path on disk" else path
    output = run_demo(demo_env, "history", given, "--repo", name, cwd=tmp_path)
    listed = re.findall(r"^  [0-9a-f]{10}  \d{4}-\d\d-\d\d  .{20}  (.+)$", output, re.M)
    assert listed == repo.log(path)[:10]
    assert f"history of {path} in '{name}'" in output


@pytest.mark.parametrize("command", [["INDEX"], ["search", "settings"], ["commits", "settings"],
                                     ["history", "README.md"]])
def test_a_reader_that_stops_reading_ends_the_command_quietly(shop, demo_env, command):
    repo, name, *_ = shop
    args = [str(repo.root) if word == "INDEX" else word for word in command]
    with subprocess.Popen([str(DEMO), *args, "--repo", name], env=demo_env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True) as process:
        process.stdout.close()  # as `| head` does once it has its lines: every later write meets a closed pipe
        try:
            errors = process.stderr.read()
            status = process.wait(timeout=TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
    assert status == 128 + signal.SIGPIPE, errors
    assert "Traceback" not in errors and "Exception ignored" not in errors, errors
    if command == ["INDEX"]:
        # The run broke off under its indexing lock, and gave the lock back on the way out.
        run_demo(demo_env, str(repo.root), "--repo", name)


@pytest.mark.parametrize("query, best", [
    ("shopping cart for the web shop", "Add the shopping cart to the web shop"),
    ("checksum of uploaded files", "Compute a checksum of uploaded files"),
    ("default settings when the file is missing", "Fall back to default settings when the file is missing"),
])
def test_commits_by_meaning_put_the_matching_commit_first(shop, demo_env, query, best):
    repo, name, *_ = shop
    output = run_demo(demo_env, "commits", query, "--repo", name)
    meaning = output.split("by meaning")[1]
    first = re.search(r"^   1\. [0-9a-f]{10}  \S+  score [-\d.]+  (.+)$", meaning, re.M)
    assert first and first[1] == best, output


def test_commits_by_words_within_a_file(shop, demo_env):
    repo, name, *_ = shop
    output = run_demo(demo_env, "commits", "default settings", "--repo", name, "--file", "config/settings_loader.py")
    words = output.split("by words")[1]
    listed = re.findall(r"^\s+\d+\. [0-9a-f]{10}  \S+  (.+)$", words, re.M)
    assert listed[0] == "Fall back to default settings when the file is missing"
    assert "Add the shopping cart to the web shop" not in listed


def test_a_busy_lock_is_reported_and_exits_with_2(shop, demo_env):
    repo, name, *_ = shop

    async def while_held():
        from quillomar.storage.redis import IndexLock, RedisCache

        cache = RedisCache()
        await cache.connect()
        try:
            async with IndexLock(cache, name):
                return await asyncio.to_thread(run_demo, demo_env, str(repo.root), "--repo", name, expect=2)
        finally:
            await cache.close()

    output = asyncio.run(while_held())
    assert f"Repository '{name}' is already being indexed" in output


def small_repository(tmp_path: Path) -> tuple[Path, str]:
    root = tmp_path / "small"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "shapes.py").write_text("def area(width, height):\n    return width * height\n")
    return root, f"small-{uuid.uuid4().hex[:8]}"


async def connected_cache():
    from quillomar.storage.redis import RedisCache

    cache = RedisCache()
    await cache.connect()
    return cache


def test_wait_outlasts_the_lock_of_an_indexer_that_died(tmp_path, demo_env):
    root, name = small_repository(tmp_path)
    # Short lock times, so that the test need not wait a minute; the wait time-out alone (1 s)
    # is shorter than what the dead indexer's lock has left.
    env = dict(demo_env, QUILLOMAR_LOCK_TTL="12", QUILLOMAR_LOCK_HEARTBEAT_INTERVAL="2",
               QUILLOMAR_LOCK_WAIT_TIMEOUT="1")

    async def die_holding_the_lock():
        # What a killed indexer leaves behind: its lock, with no heartbeat to renew it.
        cache = await connected_cache()
        try:
            return await cache.acquire_lock_with_token(f"index:{name}", 12)
        finally:
            await cache.close()

    owner, token = asyncio.run(die_holding_the_lock())
    output = run_demo(env, str(root), "--repo", name, "--wait")
    assert f"waiting for the indexing lock of '{name}', held by {owner} for up to 13 s" in output
    assert int(re.search(r"with fencing token (\d+)", output)[1]) > token


def test_locks_lists_the_holder_and_clear_cuts_it_off_so_the_stores_refuse_its_next_write(tmp_path, demo_env,
                                                                                          monkeypatch):
    from quillomar.config import settings
    from quillomar.indexer.pipeline import IndexingPipeline
    from quillomar.storage.arango import StaleFenceTokenError, get_arango
    from quillomar.storage.redis import IndexLock

    root, name = small_repository(tmp_path)
    # The holder neither renews nor checks its lock meanwhile, as one stalled (or between two
    # checks) would not: its write meets the fencing alone.
    monkeypatch.setattr(settings, "lock_heartbeat_interval", 3600)
    monkeypatch.setattr(settings, "lock_verify_interval_seconds", 3600)

    def stored():
        return get_arango()._aql_list(
            "FOR e IN code_entities FILTER e.repo == @repo SORT e._key RETURN [e._key, e.text, e.lock_token]",
            {"repo": name})

    async def cut_off_holder():
        cache = await connected_cache()
        try:
            async with IndexLock(cache, name) as holder:
                listed = await asyncio.to_thread(run_demo, demo_env, "locks")
                cleared = await asyncio.to_thread(run_demo, demo_env, "locks", "clear", "--repo", name)
                newer = await asyncio.to_thread(run_demo, demo_env, str(root), "--repo", name)
                before = stored()
                (root / "pkg" / "shapes.py").write_text("def area(width, height):\n    return 0\n")
                with pytest.raises(StaleFenceTokenError):
                    await IndexingPipeline(name).index_file(root / "pkg" / "shapes.py", repo_root=root, lock=holder)
                return holder.owner_id, holder.fencing_token, listed, cleared, newer, before
        finally:
            await cache.close()

    owner, token, listed, cleared, newer, before = asyncio.run(cut_off_holder())
    assert re.search(rf"^{re.escape(name)}\s+{owner}\s+{token}\s+\d+ s$", listed, re.M), listed
    assert f"released the indexing lock of '{name}', held by {owner} (fencing token {token})" in cleared
    newer_token = int(re.search(r"with fencing token (\d+)", newer)[1])
    assert newer_token > token
    # Nothing of the newer run's is lost.
    assert before and stored() == before
    assert {row[2] for row in before} == {newer_token}
    run_demo(demo_env, "locks", "clear", "--repo", name, expect=1)


def test_a_vector_store_folder_in_use_is_reported_with_the_remedy(shop, demo_env, tmp_path):
    from qdrant_client import QdrantClient

    repo, name, *_ = shop
    in_process = dict(demo_env, QUILLOMAR_QDRANT_URL=str(tmp_path / "vectors"))
    holder = QdrantClient(path=in_process["QUILLOMAR_QDRANT_URL"])
    try:
        output = run_demo(in_process, "search", "settings", "--repo", name, expect=3)
    finally:
        holder.close()
    assert "is in use by another process" in output
    assert "QUILLOMAR_QDRANT_URL=http://HOST:6333" in output and "scripts/services" in output
    assert "Traceback" not in output


class OutputLines:
    """A running command's output, read line by line on a thread of its own."""

    def __init__(self, process: subprocess.Popen):
        self.lines: queue.Queue[str] = queue.Queue()
        self.seen: list[str] = []
        self.reader = threading.Thread(target=self._read, args=(process.stdout,), daemon=True)
        self.reader.start()

    def _read(self, stream) -> None:
        with stream:
            for line in stream:
                self.lines.put(line.rstrip("\n"))

    def wait_for(self, pattern: str, timeout: float, poke=None) -> str:
        """The first line matching `pattern`; `poke()` runs every two seconds while none has come."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=2)
            except queue.Empty:
                if poke is not None:
                    poke()
                continue
            self.seen.append(line)
            if re.search(pattern, line):
                return line
        raise AssertionError(f"no line matching {pattern!r} in {timeout}s; output so far:\n" + "\n".join(self.seen))


def test_watch_reindexes_saves_and_deletions_under_the_lock_and_stops_on_ctrl_c(tmp_path, demo_env):
    repo = build(tmp_path / "watched")
    name = f"watched-{uuid.uuid4().hex[:8]}"
    run_demo(demo_env, str(repo.root), "--repo", name)

    process = subprocess.Popen([str(DEMO), "watch", str(repo.root), "--repo", name], env=demo_env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    output = OutputLines(process)
    try:
        output.wait_for(rf"^watching .* as '{name}'", TIMEOUT)
        loader = repo.root / "config" / "settings_loader.py"
        # The watch starts just after its first line: a save made before then is saved again.
        save = lambda: loader.write_text(SETTINGS_LOADER + "\n\ndef zanzibar_quota():\n    return 7\n")
        save()
        output.wait_for(r"^\d\d:\d\d:\d\d  indexed\s+config/settings_loader\.py  \(\d+ entities\)$", 120, poke=save)
        # A search while the watch runs shares its vector store, and finds what it just indexed.
        found = hits_of(run_demo(demo_env, "search", "zanzibar_quota", "--repo", name, "--kind", "sparse"))
        assert found and found[0][0] == "config/settings_loader.py"
        (repo.root / "tools" / "checksum.go").unlink()
        output.wait_for(r"^\d\d:\d\d:\d\d  removed\s+tools/checksum\.go", 120)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 0
        output.wait_for(r"^stopped$", 10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        output.reader.join(timeout=10)
    assert not any("Traceback" in line for line in output.seen), "\n".join(output.seen)

    # The lock was released on the way out, and the stores hold what the watch wrote.
    async def lock_is_free():
        from quillomar.storage.redis import RedisCache

        cache = RedisCache()
        await cache.connect()
        try:
            return not await cache.is_locked(f"index:{name}")
        finally:
            await cache.close()

    assert asyncio.run(lock_is_free())
    found = hits_of(run_demo(demo_env, "search", "zanzibar_quota", "--repo", name, "--kind", "sparse"))
    assert found[0][0] == "config/settings_loader.py"
    gone = hits_of(run_demo(demo_env, "search", "ComputeChecksum crc32", "--repo", name, "--kind", "sparse"))
    assert all(file != "tools/checksum.go" for file, *_ in gone)


def test_a_watch_whose_reader_stops_reading_ends_quietly(tmp_path, demo_env):
    repo = build(tmp_path / "piped")
    name = f"piped-{uuid.uuid4().hex[:8]}"
    errors = tmp_path / "stderr"
    with open(errors, "w") as error_file, subprocess.Popen(
            [str(DEMO), "watch", str(repo.root), "--repo", name], env=demo_env, text=True, stdout=subprocess.PIPE,
            stderr=error_file, stdin=subprocess.DEVNULL) as process:
        guard = threading.Timer(TIMEOUT, process.kill)
        guard.start()
        try:
            assert process.stdout.readline().startswith("watching ")
            process.stdout.close()  # `| head -n 1`, done
            loader = repo.root / "config" / "settings_loader.py"
            deadline = time.monotonic() + 120
            while process.poll() is None and time.monotonic() < deadline:
                loader.write_text(SETTINGS_LOADER + f"\n\nSAVED_AT = {time.monotonic()!r}\n")
                time.sleep(2)
        finally:
            guard.cancel()
            if process.poll() is None:
                process.kill()
    assert process.returncode == 128 + signal.SIGPIPE, errors.read_text()
    assert "Traceback" not in errors.read_text() and "callback failed" not in errors.read_text()


# Commit ingestion costs requests per entity of every changed file: the newest commits show it all.
SELF_COMMITS = 25


@pytest.fixture(scope="module")
def this_repository(demo_env):
    name = f"self-{uuid.uuid4().hex[:8]}"
    return name, run_demo(demo_env, str(ROOT), "--repo", name, "--commit-limit", str(SELF_COMMITS))


def git_log(*args: str) -> list[str]:
    return subprocess.run(["git", "-C", str(ROOT), "log", *args], capture_output=True, text=True,
                          check=True).stdout.splitlines()


def test_this_repository_indexes_with_its_history(this_repository):
    name, output = this_repository
    stored = output.split(f"stored for '{name}'")[1]
    commits = int(re.search(r"commits\s+(\d+) stored", stored)[1])
    assert commits == min(len(git_log("--format=%H")), SELF_COMMITS)
    assert int(re.search(r"vectors\s+(\d+) points", stored)[1]) > 100


# Code and its tests move about; what a query is about stays in the paths of its answers.
@pytest.mark.parametrize("query, kind, about", [
    ("IndexLock fencing token heartbeat", "hybrid", "redis"),
    ("reciprocal rank fusion of dense and sparse prefetch", "hybrid", "qdrant|hybrid"),
    ("commit_diff_stat", "sparse", "commit|git"),
])
def test_this_repository_searches(this_repository, demo_env, query, kind, about):
    name, _ = this_repository
    output = run_demo(demo_env, "search", query, "--repo", name, "--kind", kind)
    hits = hits_of(output)
    assert hits and re.search(about, hits[0][0]), output


def test_this_repository_history_and_commits(this_repository, demo_env):
    name, _ = this_repository
    output = run_demo(demo_env, "history", str(ROOT / "README.md"), "--repo", name, "--limit", "5")
    listed = re.findall(r"^  ([0-9a-f]{10})  ", output, re.M)
    assert listed == [sha[:10] for sha in git_log("-n", "5", "--format=%H", "--", "README.md")]

    subject = git_log("-n", "1", "--format=%s")[0]
    output = run_demo(demo_env, "commits", subject, "--repo", name, "--limit", "3")
    assert subject[:60] in output.split("by meaning")[1]
