"""Source files into entity records: read, parsed and described, in worker processes when a
run has many files, so that parsing overlaps the graph writes of the batches before."""
from __future__ import annotations

import asyncio
import collections
import hashlib
import logging
import multiprocessing
import os
import stat
import uuid
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from datetime import datetime, timezone
from pathlib import Path

from quillomar.indexer.parsing import parse_units
from quillomar.indexer.sources import resolve_import
from quillomar.indexer.vectors import EntityVectors, entity_vectors, use_settings

MAX_FILE_BYTES = 1 << 20
POOL_THRESHOLD = 400   # below this many files, starting workers costs more than it saves

# Entity ids are UUIDs so that the vector store takes them as point ids; derived, not random, so
# that an unchanged definition keeps its id and its incoming edges across re-indexing.
ENTITY_NAMESPACE = uuid.UUID("6f1c2b1e-3a53-5d2a-9a43-0c5b0d3e8f11")
# uuid.uuid5's digest and bits, without a UUID object per id: a large repository has hundreds of
# thousands of definitions, and building the objects cost the readers a sixth of their time.
_NAMESPACE_DIGEST = hashlib.sha1(ENTITY_NAMESPACE.bytes)
_VERSION_MASK = ~(0xF000 << 64 | 0xC000 << 48)
_VERSION_BITS = 0x5000 << 64 | 0x8000 << 48   # version 5, RFC 4122 variant

logger = logging.getLogger("quillomar.indexer.pipeline")


def entity_id(repo: str, rel_path: str, qualified_name: str) -> str:
    """str(uuid.uuid5(ENTITY_NAMESPACE, name)) for the name of the definition."""
    digest = _NAMESPACE_DIGEST.copy()
    digest.update(f"{repo}\0{rel_path}\0{qualified_name}".encode())
    value = int.from_bytes(digest.digest()[:16]) & _VERSION_MASK | _VERSION_BITS
    hexa = f"{value:032x}"
    return f"{hexa[:8]}-{hexa[8:12]}-{hexa[12:16]}-{hexa[16:20]}-{hexa[20:]}"


class FileIndex:
    """What one file contributes: its entities, the calls they make and the modules it imports."""

    def __init__(self, rel_path: str, language: str | None = None):
        self.rel_path = rel_path
        self.language = language
        self.entities: list[dict] = []
        self.calls: list[tuple[dict, str, int]] = []           # (calling entity, callee name, line)
        self.imports: list[tuple[str, int, str | None]] = []   # (module, line, repository file or None)
        self.text: str | None = None
        self.status = "skipped"
        self.vectors: EntityVectors | None = None   # its entities' vectors, when its reader made them

    def imported_files(self) -> list[str]:
        return [target for _, _, target in self.imports if target is not None]


def _storable_name(rel_path: str) -> bool:
    # A name that is not UTF-8 on disk reaches us with os.fsdecode's surrogates; the graph holds
    # UTF-8 text only, and a replaced name would no longer name the file.
    try:
        rel_path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def read_file(repo: str, repo_root: Path | None, rel_path: str, known_paths=None) -> FileIndex:
    """The file's record; status "skipped" for no language, binary, too large, gone or no longer a
    regular file (a directory made where the file was: the change scan no longer lists it)."""
    import quillomar_core_py as core

    # Plain strings, not Path objects: this runs for every file of a repository.
    path = os.path.join(repo_root, rel_path) if repo_root is not None else rel_path
    index = FileIndex(rel_path)
    if not _storable_name(rel_path):
        logger.warning("skipping %r: its name is not valid UTF-8", rel_path)
        return index
    index.language = core.language_for_path(path)
    try:
        if index.language is None:
            return index
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_FILE_BYTES:
            return index
        with open(path, "rb") as file:
            data = file.read()
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        # Gone, or swapped with a directory either way round, since the caller listed it.
        return index
    if b"\0" in data:
        return index
    text = index.text = data.decode("utf-8", errors="replace")
    now = datetime.now(timezone.utc).isoformat()
    for unit in parse_units(rel_path, index.language, text):
        entity = {
            "id": entity_id(repo, rel_path, unit.qualified_name), "name": unit.name,
            "qualified_name": unit.qualified_name, "type": unit.kind, "file": rel_path,
            "start_line": unit.start_line, "end_line": unit.end_line, "text": unit.text,
            "language": index.language, "repo": repo, "indexed_at": now,
        }
        index.entities.append(entity)
        index.calls.extend((entity, callee, line) for callee, line in unit.calls)
        index.imports.extend(
            (module, unit.start_line, resolve_import(rel_path, index.language, module, repo_root, known_paths))
            for module in unit.imports)
    index.status = "indexed"
    return index


_worker_args: tuple = ()
_worker_embeds = False


def _start_worker(repo, repo_root, known_paths, vector_settings) -> None:
    global _worker_args, _worker_embeds
    _worker_args = (repo, repo_root, known_paths)
    _worker_embeds = vector_settings is not None
    if _worker_embeds:
        use_settings(vector_settings)


def _read_batch(rel_paths: list[str]) -> list[FileIndex]:
    repo, repo_root, known_paths = _worker_args
    indexes = [read_file(repo, repo_root, rel_path, known_paths) for rel_path in rel_paths]
    if _worker_embeds:
        for index in indexes:
            if index.status == "indexed":
                index.vectors = entity_vectors(index.entities)
    return indexes


class BatchReader:
    """Reads batches of files in order; with many files, a few batches ahead in worker processes,
    which also make the entities' vectors when given the settings to make them under."""

    def __init__(self, repo: str, repo_root: Path, known_paths, batches: list[list[str]],
                 vector_settings: dict | None = None):
        self.args = (repo, repo_root, known_paths)
        self.batches = collections.deque(batches)
        self.pending: collections.deque = collections.deque()
        files = sum(len(batch) for batch in batches)
        workers = min(4, (os.cpu_count() or 1) - 1)
        self.pool = None
        if files >= POOL_THRESHOLD and workers >= 1:
            # spawn, not fork: the host process has threads (the vector store's, the drivers').
            self.pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"),
                                            initializer=_start_worker, initargs=(*self.args, vector_settings))
            self.ahead = 2 * workers

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)

    async def next_batch(self) -> list[FileIndex] | None:
        if self.pool is not None:
            while self.batches and len(self.pending) < self.ahead:
                batch = self.batches.popleft()
                self.pending.append((batch, self.pool.submit(_read_batch, batch)))
            if self.pending:
                batch, future = self.pending.popleft()
                try:
                    return await asyncio.wrap_future(future)
                except BrokenProcessPool:
                    # A worker that cannot start (a host script without a main guard) or died:
                    # the rest is read here.
                    logger.warning("file reader processes stopped; reading in this process")
                    self.batches.extendleft(reversed([batch] + [paths for paths, _ in self.pending]))
                    self.pending.clear()
                    self.pool.shutdown(cancel_futures=True)
                    self.pool = None
        if not self.batches:
            return None
        repo, repo_root, known_paths = self.args
        return [read_file(repo, repo_root, rel_path, known_paths) for rel_path in self.batches.popleft()]
