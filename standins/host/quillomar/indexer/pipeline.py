"""The host's indexing pipeline, kept small: it is the host's, not the product's.

A file becomes line-range chunks of one entity named after the file ("name[0]", "name[1]", ...),
written with the graph store's fenced batch write under the indexing lock's token, together with
the file vertex and its containment edges.
"""
from __future__ import annotations

import hashlib
import logging
from datetime import datetime, timezone
from pathlib import Path

STALE_CHUNKS_AQL = """
FOR e IN code_entities
  FILTER e.file == @file AND e.repo == @repo AND e._key NOT IN @kept
  RETURN e._key
"""

CHUNK_LINES = 60
MAX_FILE_BYTES = 1 << 20

logger = logging.getLogger("quillomar.indexer.pipeline")


def _storable_name(rel_path: str) -> bool:
    # A name that is not UTF-8 on disk reaches us with os.fsdecode's surrogates; the graph holds
    # UTF-8 text only, and a replaced name would no longer name the file.
    try:
        rel_path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _entity_id(repo: str, rel_path: str, name: str) -> str:
    # Entity ids are used unchanged as document keys, so they must keep to the key alphabet.
    return hashlib.sha256(f"{repo}\0{rel_path}\0{name}".encode()).hexdigest()[:40]


def _chunks(text: str) -> list[tuple[int, int, str]]:
    lines = text.splitlines()
    if not lines:
        return []
    return [(start + 1, min(start + CHUNK_LINES, len(lines)), "\n".join(lines[start:start + CHUNK_LINES]))
            for start in range(0, len(lines), CHUNK_LINES)]


class IndexingPipeline:
    def __init__(self, repo_name: str):
        self.repo_name = repo_name
        # Commit processing settings, written by the watcher before each watch.
        self._ingest_commits = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit = 500

    def _entities(self, rel_path: str, language: str, text: str) -> list[dict]:
        pieces = _chunks(text)
        base = Path(rel_path).name
        now = datetime.now(timezone.utc).isoformat()
        entities = []
        for number, (start, end, chunk) in enumerate(pieces):
            name = base if len(pieces) == 1 else f"{base}[{number}]"
            entities.append({
                "id": _entity_id(self.repo_name, rel_path, name), "name": name, "type": "chunk",
                "file": rel_path, "start_line": start, "end_line": end, "text": chunk,
                "language": language, "repo": self.repo_name, "indexed_at": now,
            })
        return entities

    async def index_file(self, file_path, repo_root=None, lock=None) -> dict:
        import quillomar_core_py as core
        from quillomar.storage.arango import get_arango

        path = Path(file_path)
        rel_path = path.relative_to(repo_root).as_posix() if repo_root is not None else path.as_posix()
        if not _storable_name(rel_path):
            logger.warning("skipping %r: its name is not valid UTF-8", rel_path)
            return {"file": rel_path, "status": "skipped", "chunks": 0}
        language = core.language_for_path(str(path))
        if language is None or path.stat().st_size > MAX_FILE_BYTES:
            return {"file": rel_path, "status": "skipped", "chunks": 0}
        data = path.read_bytes()
        if b"\0" in data:
            return {"file": rel_path, "status": "skipped", "chunks": 0}
        entities = self._entities(rel_path, language, data.decode("utf-8", errors="replace"))

        if lock is not None:
            await lock.assert_held()
        arango = get_arango()
        if lock is not None:
            written = arango.upsert_entities_with_fencing(self.repo_name, entities, lock.fencing_token, lock.owner_id)
        else:
            for entity in entities:
                arango.upsert_entity(entity)
            written = len(entities)

        # Chunks that the file no longer has go after the new ones are in place.
        kept = [entity["id"] for entity in entities]
        stale = arango._aql_list(STALE_CHUNKS_AQL, {"file": rel_path, "repo": self.repo_name, "kept": kept})
        if stale:
            arango.delete_entities_by_ids(stale)
        arango._ensure_file_node(rel_path, self.repo_name)
        arango.add_file_contains_edges_batch([(rel_path, entity["id"], self.repo_name) for entity in entities])
        return {"file": rel_path, "status": "indexed", "chunks": written, "language": language}

    async def remove_file(self, rel_path, lock=None) -> dict:
        from quillomar.storage.arango import get_arango

        if lock is not None:
            await lock.assert_held()
        removed = get_arango().delete_entities_by_file(str(rel_path), self.repo_name)
        return {"file": str(rel_path), "status": "removed", "removed": removed}

    async def _invalidate_cache(self) -> None:
        from quillomar.storage.redis import get_redis

        redis = await get_redis()
        await redis.invalidate_search_cache(self.repo_name)

    async def _process_commits(self, repo_path) -> None:
        # Commit history is processed by the commit subsystem when the host has it.
        if not self._ingest_commits:
            return
        from quillomar.git import commits

        processor_class = getattr(commits, "CommitProcessor", None)
        if processor_class is None:
            return
        processor = processor_class(str(repo_path), repo_name=self.repo_name)
        await processor.process_commits(limit=self._commit_limit, summarize=self._summarize_commits,
                                        embed_commits=self._embed_commits)
