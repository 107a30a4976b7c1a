"""An example host: index a repository under its indexing lock, then show what was stored.

    scripts/demo [REPO_PATH] [--repo NAME] [--wait] [--commit-limit N]

Takes the repository's indexing lock (a fresh fencing token), hands the repository to the host's
indexing pipeline, brings its commit history into the commit store, prints what the graph, the
vector store and the commit store now hold, and answers three example searches.
"""
from __future__ import annotations

import argparse
import asyncio
import logging
import re
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

from display import Progress, Stopwatch, hit_lines, terminal_text
from locks import indexing_lock_name
from vector_store import open_vector_store
from qm_queries import example_query
from quillomar.indexer.pipeline import IndexingPipeline
from quillomar.storage.arango import get_arango
from quillomar.storage.redis import IndexingLockError, IndexLock, get_redis

PROJECT_ROOT = Path(__file__).resolve().parents[1]
COMMIT_LIMIT = 1000  # newest commits brought in by default

# The three searches every index run answers; they read well on most code bases.
EXAMPLE_QUERIES = ["parse the command line arguments", "read a configuration file", "error handling"]

def default_repo_name(repo_path: Path) -> str:
    # The commit processor names a repository by its folder, so the index does the same, spelt
    # as the graph store can key it.
    from quillomar.indexer.graph_writes import repo_name_for

    return repo_name_for(repo_path.name)


def checked_repo_name(name: str, parser: argparse.ArgumentParser) -> str:
    from quillomar.indexer.graph_writes import storable_repo_name

    if not storable_repo_name(name):
        parser.error(f"--repo {name!r}: a repository name may hold letters, digits and _-:.@()+,=;$!*'% only "
                     "(at most 254 characters)")
    return name


async def index_repository(repo_path: Path, repo_name: str, wait: bool, searches: bool = False,
                           commit_limit: int = COMMIT_LIMIT) -> int:
    """Index `repo_path` as `repo_name`; 2 when the indexing lock is busy."""
    from quillomar.storage.qdrant import reset_qdrant

    try:
        return await index_and_show(repo_path, repo_name, wait, searches, commit_limit)
    finally:
        # Closing the in-process vector store frees its folder for the next process.
        await reset_qdrant()


async def index_and_show(repo_path: Path, repo_name: str, wait: bool, searches: bool, commit_limit: int) -> int:
    arango = get_arango()
    redis = await get_redis()
    pipeline = IndexingPipeline(repo_name)
    clock = Stopwatch()
    await open_vector_store()
    wait_timeout = await lock_wait(redis, repo_name, wait)
    try:
        async with IndexLock(redis, repo_name, wait=wait, wait_timeout=wait_timeout) as lock:
            print(f"indexing {terminal_text(str(repo_path))} as '{repo_name}' with fencing token {lock.fencing_token}",
                  flush=True)
            report = await run_pipeline(pipeline, repo_path, lock)
            report.pop("repo", None)
            report.pop("commits_processed", None)  # the history is ours to bring in, below
            report.update(await ingest_commits(pipeline, repo_path, lock, commit_limit))
            record_repository(arango, repo_name, repo_path)
            token = lock.fencing_token
    except IndexingLockError as error:
        print(error, file=sys.stderr)
        return 2
    elapsed = clock.elapsed
    print()
    print(f"{'repository':<22} {repo_name}")
    print(f"{'fencing token':<22} {token}")
    print_report(report, elapsed)
    await print_stored(arango, repo_name)
    if searches:
        await print_example_searches(repo_name)
    return 0


async def lock_wait(redis, repo_name: str, wait: bool) -> float | None:
    """How long --wait waits for the indexing lock (None: the lock's own default, for a run that
    does not wait), said in one line when the lock is held. An indexer that died keeps its lock
    until the lock's time-to-live runs out, so the wait outlasts that before the usual wait for
    a live one begins."""
    from quillomar.config import settings

    if not wait:
        return None
    seconds = settings.lock_ttl + settings.lock_wait_timeout
    holder = await redis.get_lock_info(indexing_lock_name(repo_name))
    if holder is not None and holder.get("owner") is not None:
        print(f"waiting for the indexing lock of '{repo_name}', held by {holder['owner']} for up to {seconds:g} s",
              flush=True)
    return seconds


async def run_pipeline(pipeline, repo_path: Path, lock) -> dict:
    progress = Progress("indexing files")
    try:
        # The history is brought in below, off the event loop.
        return dict(await pipeline.index_repository(repo_path, lock=lock, progress=progress, history=False))
    finally:
        progress.finish()


def record_repository(arango, repo_name: str, repo_path: Path) -> None:
    """Where the repository lives and when it was indexed, so later commands find it by name."""
    arango.upsert_repo_config(repo_name, path=str(repo_path),
                              indexed_at=datetime.now(timezone.utc).isoformat(timespec="seconds"))


def stored_count(arango, collection: str, repo_name: str) -> int:
    return next(iter(arango._aql_list(example_query("repo_count"), {"@collection": collection, "repo": repo_name})), 0)


async def ingest_commits(pipeline, repo_path: Path, lock, limit: int) -> dict:
    """The commit history with summaries and embeddings, so commits are found by words and meaning."""
    if not (repo_path / ".git").exists():
        return {}
    total = commit_count(repo_path)
    wanted = limit if total is None else min(limit, total)
    stored = stored_count(get_arango(), "commits", pipeline.repo_name)
    # A larger --commit-limit than last time brings in the older commits it now covers.
    if pipeline._history_is_current(repo_path) and stored >= wanted:
        return {"commits": f"up to date, {imported_of(stored, total)}"}
    pipeline._commit_limit, pipeline._summarize_commits, pipeline._embed_commits = limit, True, True

    def process() -> dict:
        return asyncio.run(pipeline._process_commits(repo_path)) or {}

    print("reading commit history", flush=True)
    await lock.assert_held(force=True)
    # The commit store's calls block whichever loop runs them; on a loop of its own the indexing
    # lock's heartbeat keeps beating however long the history is.
    with CommitProgress():
        stats = await asyncio.to_thread(process)
    await lock.assert_held(force=True)
    imported = stats.get("commits_processed") or 0
    report = {"commits_imported": imported_of(imported, total)}
    report.update({key: stats.get(key) for key in ("commits_summarized", "commits_embedded", "errors")})
    return report


def commit_count(repo_path: Path) -> int | None:
    """The commits reachable from HEAD, or None when git cannot say."""
    done = subprocess.run(["git", "-C", str(repo_path), "rev-list", "--count", "HEAD"], capture_output=True, text=True)
    return int(done.stdout) if done.returncode == 0 and done.stdout.strip().isdigit() else None


def imported_of(count: int, total: int | None) -> str:
    """`count` commits of the history's `total`, saying how to bring in the rest."""
    if total is None:
        return str(count)
    if count >= total:
        return f"{count} of {total}"
    return f"{count} of {total} (the newest; --commit-limit N brings in more, default {COMMIT_LIMIT})"


class CommitProgress(logging.Handler):
    """The commit processor's progress, from the line it logs after each batch of each stage."""

    LOGGER = "quillomar.git.commits"
    LINE = re.compile(r"^(\w+) progress: (\d+)/(\d+) commits$")
    STAGES = {"Ingest": "importing commits", "Embedding": "embedding commits", "Summary": "summarizing commits"}

    def __init__(self):
        super().__init__(logging.INFO)
        self.shown: Progress | None = None
        self.stage = ""

    def emit(self, record: logging.LogRecord) -> None:
        # A failure here (a closed pipe) reaches the processor and ends the run, as a print would.
        match = self.LINE.match(record.getMessage())
        if match is None or match[1] not in self.STAGES:
            return
        if match[1] != self.stage:
            self.close_bar()
            self.stage = match[1]
            self.shown = Progress(self.STAGES[self.stage])
        self.shown(int(match[2]), int(match[3]))

    def close_bar(self) -> None:
        if self.shown is not None:
            self.shown.finish()

    def __enter__(self):
        logger = logging.getLogger(self.LOGGER)
        self.level_before = logger.level
        if not logger.isEnabledFor(logging.INFO):
            logger.setLevel(logging.INFO)
        logger.addHandler(self)
        return self

    def __exit__(self, *exc_info) -> None:
        logger = logging.getLogger(self.LOGGER)
        logger.removeHandler(self)
        logger.setLevel(self.level_before)
        self.close_bar()


def print_report(report: dict, elapsed: float) -> None:
    """What the pipeline said it did, and the time the whole run took."""
    print(f"{'elapsed':<22} {elapsed:.2f} s")
    for key, value in report.items():
        if isinstance(value, (list, tuple)):
            value = ", ".join(map(str, value)) or "none"
        print(f"{key.replace('_', ' '):<22} {value}")


async def print_stored(arango, repo_name: str) -> None:
    """What the stores hold for the repository, read back from them."""
    print()
    print(f"stored for '{repo_name}'")
    count = lambda collection: stored_count(arango, collection, repo_name)
    files = next(iter(arango._aql_list(example_query("entity_file_count"), {"repo": repo_name})), 0)
    print(f"  graph           {count('code_entities')} entities in {files} files, "
          f"{count('relationships')} relationships")
    for row in arango._aql_dicts(example_query("relationship_types"), {"repo": repo_name}):
        print(f"    {str(row['type']):<28} {row['count']:>8}")
    print("  entities by type and language")
    for row in arango._aql_dicts(example_query("entity_types"), {"repo": repo_name}):
        print(f"    {str(row['type']):<12} {str(row['language']):<15} {row['count']:>8}")
    print(f"  baselines       {count('file_baselines')} files")
    print(f"  commits         {count('commits')} stored")
    config = arango.get_repo_config(repo_name) or {}
    if config.get("last_lock_token") is not None:
        print(f"  last fenced     token {config['last_lock_token']} at {config.get('lock_fenced_at')}")
    state = arango.load_change_detection_state(repo_name)
    if state:
        print(f"  change state    root hash {str(state.get('root_hash'))[:16]}, "
              f"scan configuration {str(state.get('scan_config_fingerprint'))[:16]}")
    store = await open_vector_store()
    points = await store.count_points(repo_name)
    print(f"  vectors         {points} points (dense and sparse)")


async def print_example_searches(repo_name: str) -> None:
    from quillomar.search.hybrid import hybrid_search

    for query in EXAMPLE_QUERIES:
        print()
        print(f'search "{query}" (hybrid, reranked)')
        hits = await hybrid_search(query, 3, {"repo": repo_name}, rerank=True)
        for line in hit_lines(hits, query):
            print(line)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("repo_path", nargs="?", default=str(PROJECT_ROOT),
                        help="repository to index (default: this project)")
    parser.add_argument("--repo", help="repository name (default: the folder's name)")
    parser.add_argument("--wait", action="store_true", help="wait for the indexing lock when it is busy")
    parser.add_argument("--commit-limit", type=int, default=COMMIT_LIMIT,
                        help=f"newest commits to bring into the commit store (default: {COMMIT_LIMIT})")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    repo_path = Path(args.repo_path).resolve()
    if not repo_path.is_dir():
        parser.error(f"not a directory: {repo_path}")
    if args.commit_limit < 1:
        parser.error("--commit-limit must be at least 1")
    repo_name = checked_repo_name(args.repo, parser) if args.repo is not None else default_repo_name(repo_path)
    return asyncio.run(index_repository(repo_path, repo_name, args.wait,
                                        searches=True, commit_limit=args.commit_limit))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_arguments(parser)
    return run(parser.parse_args(argv), parser)


if __name__ == "__main__":
    sys.exit(main())
