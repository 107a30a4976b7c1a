"""An example host: index a repository into the code graph under its indexing lock.

    scripts/demo [REPO_PATH] [--repo NAME] [--wait]

Takes the repository's indexing lock (a fresh fencing token), indexes every file that the ignore
rules admit through the host's indexing pipeline, removes files that left the working tree since
the last run, and prints what the graph now holds.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time
from pathlib import Path

import quillomar_core_py as core
from quillomar.brisquel import build_scan_config
from quillomar.indexer.pipeline import IndexingPipeline
from quillomar.storage.arango import get_arango
from quillomar.storage.redis import IndexingLockError, IndexLock, get_redis

ENTITY_TYPES_AQL = """
FOR e IN code_entities
  FILTER e.repo == @repo
  COLLECT type = e.type, language = e.language WITH COUNT INTO count
  SORT count DESC
  RETURN {type, language, count}
"""


class Progress:
    """A bar on a terminal; a plain line per tenth of the work otherwise."""

    def __init__(self, total: int, stream=None):
        self.total = max(total, 1)
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.last_tenth = -1

    def update(self, done: int, label: str) -> None:
        if self.tty:
            width = 30
            filled = width * done // self.total
            # A file name that is not UTF-8 holds surrogates, which a terminal cannot take.
            shown = label[-40:].encode("utf-8", "backslashreplace").decode()
            line = f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} {shown:<40}"
            self.stream.write(line)
            self.stream.flush()
            return
        tenth = 10 * done // self.total
        if tenth != self.last_tenth:
            self.last_tenth = tenth
            print(f"indexed {done}/{self.total} files", file=self.stream, flush=True)

    def finish(self) -> None:
        if self.tty:
            self.stream.write("\n")


def files_on_disk(repo_path: Path, repo_name: str) -> list[str]:
    request = {"repo": repo_name, "repo_path": str(repo_path), "scan_config": build_scan_config(repo_path),
               "previous_root_hash": None, "previous_stat_cache": None, "previous_trie": None}
    reply = json.loads(core.detect_changes_from_repo(json.dumps(request)))
    return sorted(reply.get("diff", {}).get("added", []))


async def index_repository(repo_path: Path, repo_name: str, wait: bool) -> int:
    arango = get_arango()
    redis = await get_redis()
    pipeline = IndexingPipeline(repo_name)
    started = time.monotonic()
    try:
        async with IndexLock(redis, repo_name, wait=wait) as lock:
            print(f"indexing {repo_path} as '{repo_name}' with fencing token {lock.fencing_token}")
            paths = files_on_disk(repo_path, repo_name)
            gone = sorted(set(arango.get_indexed_file_paths(repo_name)) - set(paths))
            progress = Progress(len(paths))
            indexed = chunks = skipped = 0
            for done, rel_path in enumerate(paths, start=1):
                result = await pipeline.index_file(repo_path / rel_path, repo_root=repo_path, lock=lock)
                if result["status"] == "indexed":
                    indexed += 1
                    chunks += result["chunks"]
                else:
                    skipped += 1
                progress.update(done, rel_path)
                # The store calls block the loop; between files the lock's heartbeat gets its turn.
                await asyncio.sleep(0)
            progress.finish()
            for rel_path in gone:
                await pipeline.remove_file(rel_path, lock=lock)
            await pipeline._invalidate_cache()
            token = lock.fencing_token
    except IndexingLockError as error:
        print(error, file=sys.stderr)
        return 2
    elapsed = time.monotonic() - started
    print_summary(arango, repo_name, token, indexed, skipped, len(gone), chunks, elapsed)
    return 0


def print_summary(arango, repo_name, token, indexed, skipped, removed, chunks, elapsed) -> None:
    print()
    print(f"repository      {repo_name}")
    print(f"fencing token   {token}")
    print(f"files           {indexed} indexed, {skipped} skipped (no language, binary or name not UTF-8), {removed} removed")
    print(f"entities        {chunks} written")
    print(f"elapsed         {elapsed:.2f} s  ({indexed / elapsed:.0f} files/s, {chunks / elapsed:.0f} entities/s)")
    print()
    print("entities by repository")
    for repo, count in arango.get_entity_counts_by_repo().items():
        print(f"  {repo:<30} {count:>8}")
    print(f"entities of '{repo_name}' by type and language")
    for row in arango._aql_dicts(ENTITY_TYPES_AQL, {"repo": repo_name}):
        print(f"  {row['type']:<12} {str(row['language']):<18} {row['count']:>8}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("repo_path", nargs="?", default=str(Path(__file__).resolve().parents[1]),
                        help="repository to index (default: this project)")
    parser.add_argument("--repo", help="repository name (default: the folder's name)")
    parser.add_argument("--wait", action="store_true", help="wait for the indexing lock when it is busy")
    args = parser.parse_args(argv)
    repo_path = Path(args.repo_path).resolve()
    if not repo_path.is_dir():
        parser.error(f"not a directory: {repo_path}")
    return asyncio.run(index_repository(repo_path, args.repo or repo_path.name, args.wait))


if __name__ == "__main__":
    sys.exit(main())
