"""An example host: index a repository under its indexing lock, then show what was stored.

    scripts/demo [REPO_PATH] [--repo NAME] [--wait]

Takes the repository's indexing lock (a fresh fencing token), hands the repository to the host's
indexing pipeline, brings its commit history into the commit store, prints what the graph, the
vector store and the commit store now hold, and answers three example searches.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import sys
import uuid
from pathlib import Path

from display import Progress, Stopwatch, hit_lines, terminal_text
from vector_store import open_vector_store
from quillomar.indexer.pipeline import IndexingPipeline
from quillomar.storage.arango import get_arango
from quillomar.storage.redis import IndexingLockError, IndexLock, get_redis

PROJECT_ROOT = Path(__file__).resolve().parents[1]
COMMIT_LIMIT = 1000
VECTOR_BATCH = 256

# The three searches every index run answers; they read well on most code bases.
EXAMPLE_QUERIES = ["parse the command line arguments", "read a configuration file", "error handling"]

ENTITY_TYPES_AQL = """
FOR e IN code_entities
  FILTER e.repo == @repo
  COLLECT type = e.type, language = e.language WITH COUNT INTO count
  SORT count DESC
  RETURN {type, language, count}
"""

ENTITY_FILES_AQL = """
FOR e IN code_entities
  FILTER e.repo == @repo
  COLLECT file = e.file
  COLLECT WITH COUNT INTO count
  RETURN count
"""

REPO_COUNT_AQL = """
FOR d IN @@collection
  FILTER d.repo == @repo
  COLLECT WITH COUNT INTO count
  RETURN count
"""

RELATIONSHIP_TYPES_AQL = """
FOR r IN relationships
  FILTER r.repo == @repo
  COLLECT type = r.type WITH COUNT INTO count
  SORT count DESC
  RETURN {type, count}
"""

REPO_ENTITIES_AQL = """
FOR e IN code_entities
  FILTER e.repo == @repo
  RETURN e
"""


def default_repo_name(repo_path: Path) -> str:
    # The commit processor names a repository by its folder, so the index does the same.
    return repo_path.name


async def index_repository(repo_path: Path, repo_name: str, wait: bool, searches: bool = False) -> int:
    """Index `repo_path` as `repo_name`; 2 when the indexing lock is busy."""
    from quillomar.storage.qdrant import reset_qdrant

    try:
        return await index_and_show(repo_path, repo_name, wait, searches)
    finally:
        # Closing the in-process vector store frees its folder for the next process.
        await reset_qdrant()


async def index_and_show(repo_path: Path, repo_name: str, wait: bool, searches: bool) -> int:
    arango = get_arango()
    redis = await get_redis()
    pipeline = IndexingPipeline(repo_name)
    clock = Stopwatch()
    await open_vector_store()
    try:
        async with IndexLock(redis, repo_name, wait=wait) as lock:
            print(f"indexing {terminal_text(str(repo_path))} as '{repo_name}' with fencing token {lock.fencing_token}")
            report = await run_pipeline(pipeline, repo_path, lock)
            report.update(await ingest_commits(repo_path, repo_name, lock))
            await pipeline._invalidate_cache()
            token = lock.fencing_token
    except IndexingLockError as error:
        print(error, file=sys.stderr)
        return 2
    elapsed = clock.elapsed
    print()
    print(f"{'repository':<19} {repo_name}")
    print(f"{'fencing token':<19} {token}")
    print_report(report, elapsed)
    await print_stored(arango, repo_name)
    if searches:
        await print_example_searches(repo_name)
    return 0


async def run_pipeline(pipeline, repo_path: Path, lock) -> dict:
    progress = Progress("indexing files")
    try:
        if hasattr(pipeline, "index_repository"):
            return dict(await pipeline.index_repository(repo_path, lock=lock, progress=progress))
        return await index_file_by_file(pipeline, repo_path, lock, progress)
    finally:
        progress.finish()


async def index_file_by_file(pipeline, repo_path: Path, lock, progress) -> dict:
    """Every admitted file through `index_file`, files gone since the last run through `remove_file`,
    then the graph's entities as points of the vector store."""
    import quillomar_core_py as core
    from quillomar.brisquel import build_scan_config

    request = {"repo": pipeline.repo_name, "repo_path": str(repo_path), "scan_config": build_scan_config(repo_path),
               "previous_root_hash": None, "previous_stat_cache": None, "previous_trie": None}
    reply = json.loads(core.detect_changes_from_repo(json.dumps(request)))
    paths = sorted(reply.get("diff", {}).get("added", []))
    arango = get_arango()
    gone = sorted(set(arango.get_indexed_file_paths(pipeline.repo_name)) - set(paths))
    indexed = skipped = entities = 0
    for done, rel_path in enumerate(paths, start=1):
        result = await pipeline.index_file(repo_path / rel_path, repo_root=repo_path, lock=lock)
        if result.get("status") == "indexed":
            indexed += 1
            entities += result.get("chunks", 0)
        else:
            skipped += 1
        progress(done, len(paths), rel_path)
        # The graph calls block the loop; between files the lock's heartbeat gets its turn.
        await asyncio.sleep(0)
    for rel_path in gone:
        await pipeline.remove_file(rel_path, lock=lock)
    points = await write_vectors(pipeline.repo_name, lock)
    return {"files_indexed": indexed, "files_skipped": skipped, "files_removed": len(gone),
            "entities_written": entities, "points_written": points}


def point_id(entity_id: str) -> str:
    # The vector store takes UUIDs as point ids; a hex digest of 32 digits or more is one.
    try:
        return str(uuid.UUID(hex=entity_id[:32]))
    except ValueError:
        return str(uuid.uuid5(uuid.NAMESPACE_URL, entity_id))


async def write_vectors(repo_name: str, lock) -> int:
    from qdrant_client import models
    from quillomar.embeddings import get_embedding_service
    from quillomar.sparse import get_sparse_service
    store = await open_vector_store()
    embedder = get_embedding_service()
    sparse = get_sparse_service()
    entities = get_arango()._aql_dicts(REPO_ENTITIES_AQL, {"repo": repo_name})
    await store.delete_by_repo(repo_name)
    update_filter = store.build_lock_update_filter(lock.fencing_token)
    progress = Progress("writing vectors")
    for start in range(0, len(entities), VECTOR_BATCH):
        batch = [dict(entity, id=point_id(entity["_key"]), lock_token=lock.fencing_token,
                      lock_owner_id=lock.owner_id, sparse_profile=sparse.profile_version)
                 for entity in entities[start:start + VECTOR_BATCH]]
        texts = [entity.get("text") or "" for entity in batch]
        dense = [await embedder.encode_single_async(text) for text in texts]
        sparse_vectors = [models.SparseVector(indices=r.indices, values=r.values) for r in sparse.embed_batch(texts)]
        await lock.assert_held()
        await store.upsert_hybrid(batch, dense, sparse_vectors, update_filter=update_filter)
        progress(start + len(batch), len(entities), "")
        await asyncio.sleep(0)  # the heartbeat's turn
    progress.finish()
    return len(entities)


async def ingest_commits(repo_path: Path, repo_name: str, lock) -> dict:
    """The commit history with summaries and embeddings, so commits are found by words and meaning."""
    if not (repo_path / ".git").exists():
        return {}
    from quillomar.git.commits import CommitProcessor

    def process() -> dict:
        processor = CommitProcessor(str(repo_path), repo_name=repo_name)
        return asyncio.run(processor.process_commits(limit=COMMIT_LIMIT, summarize=True, embed_commits=True))

    print("reading commit history")
    await lock.assert_held(force=True)
    # The commit store's calls block whichever loop runs them; on a loop of its own the indexing
    # lock's heartbeat keeps beating however long the history is.
    stats = await asyncio.to_thread(process)
    await lock.assert_held(force=True)
    return {key: stats.get(key) for key in ("commits_processed", "commits_summarized", "commits_embedded", "errors")}


def print_report(report: dict, elapsed: float) -> None:
    """What the pipeline said it did, and the time the whole run took."""
    print(f"{'elapsed':<19} {elapsed:.2f} s")
    for key, value in report.items():
        if isinstance(value, (int, float, str, bool)) or value is None:
            print(f"{key.replace('_', ' '):<19} {value}")


async def print_stored(arango, repo_name: str) -> None:
    """What the stores hold for the repository, read back from them."""
    print()
    print(f"stored for '{repo_name}'")
    count = lambda collection: next(iter(arango._aql_list(REPO_COUNT_AQL, {"@collection": collection, "repo": repo_name})), 0)
    files = next(iter(arango._aql_list(ENTITY_FILES_AQL, {"repo": repo_name})), 0)
    print(f"  graph           {count('code_entities')} entities in {files} files, "
          f"{count('relationships')} relationships")
    for row in arango._aql_dicts(RELATIONSHIP_TYPES_AQL, {"repo": repo_name}):
        print(f"    {str(row['type']):<28} {row['count']:>8}")
    print("  entities by type and language")
    for row in arango._aql_dicts(ENTITY_TYPES_AQL, {"repo": repo_name}):
        print(f"    {str(row['type']):<12} {str(row['language']):<15} {row['count']:>8}")
    print(f"  baselines       {count('file_baselines')} files")
    print(f"  commits         {count('commits')} stored")
    config = arango.get_repo_config(repo_name) or {}
    if config.get("last_lock_token") is not None:
        print(f"  last fenced     token {config['last_lock_token']} at {config.get('lock_fenced_at')}")
    state = arango.load_change_detection_state(repo_name)
    if state:
        print(f"  change state    root hash {str(state.get('root_hash'))[:16]}, "
              f"{len(state.get('stat_cache') or {})} files tracked")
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


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    repo_path = Path(args.repo_path).resolve()
    if not repo_path.is_dir():
        parser.error(f"not a directory: {repo_path}")
    return asyncio.run(index_repository(repo_path, args.repo or default_repo_name(repo_path), args.wait,
                                        searches=True))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_arguments(parser)
    return run(parser.parse_args(argv), parser)


if __name__ == "__main__":
    sys.exit(main())
