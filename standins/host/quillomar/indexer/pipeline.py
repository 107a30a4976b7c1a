"""The host's indexing pipeline, kept small: it is the host's, not the product's.

A source file becomes code entities (functions, classes, methods and import statements from its
syntax tree, or line-range chunks), `calls` and `imports` relationships between them, and vectors.
`index_repository` indexes a whole repository in batches of files under the indexing lock and
re-indexes only what the native core's change scan reports since the stored change-detection state;
the watcher's `index_file` and `remove_file` go through the same batch code, one file at a time.
"""
from __future__ import annotations

import asyncio
import json
import logging
import subprocess
import time
from pathlib import Path

from quillomar.indexer import graph_writes
from quillomar.indexer.reading import BatchReader, FileIndex, read_file
from quillomar.indexer.change_state import HandledPaths
from quillomar.indexer.resolution import Definitions, changed_names, files_importing, files_naming
from quillomar.indexer.vectors import (EntityVectors, entity_vectors, host_entity_vectors, own_services,
                                      point_vectors, reader_settings)

BATCH_FILES = 100
RELATIONSHIP_BATCH = 2000
ORPHAN_SWEEP = 10_000

logger = logging.getLogger("quillomar.indexer.pipeline")


async def _confirm_before_deleting(lock) -> None:
    """Deletions carry no token that a store could check, as the fenced entity write does, so the
    lock is confirmed with Redis right before each; a lock found lost refuses the deletion even
    under best-effort enforcement, where the check itself only warns."""
    if lock is None:
        return
    await lock.assert_held(force=True)
    if lock.fencing_token is None:
        from quillomar.storage.redis import LockLostError

        raise LockLostError("The indexing lock was lost; deletion refused")


class IndexingPipeline:
    def __init__(self, repo_name: str):
        self.repo_name = repo_name
        # Commit processing settings, written by the watcher before each watch.
        self._ingest_commits = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit = 500
        self._repo_root: Path | None = None
        # Whether this run removed what may have been a module symbol's last relationship.
        self._symbols_released = False

    # -- one file -------------------------------------------------------------------------------

    async def index_file(self, file_path, repo_root=None, lock=None) -> dict:
        path = Path(file_path)
        root = Path(repo_root) if repo_root is not None else None
        rel_path = path.relative_to(root).as_posix() if root is not None else path.as_posix()
        if root is not None:
            self._repo_root = root
        index, removed = await self._hand_off(root, rel_path, False, lock)
        if index is None or index.status != "indexed":
            if index is not None and index.language and path.is_dir():
                # A directory where a source file was: the file is deleted, and what the directory
                # holds arrives as changes of its own.
                return {"file": rel_path, "status": "removed", "removed": removed}
            return {"file": rel_path, "status": "skipped", "chunks": 0, "removed": removed}
        return {"file": rel_path, "status": "indexed", "chunks": len(index.entities), "language": index.language}

    async def remove_file(self, rel_path, lock=None) -> dict:
        rel_path = str(rel_path)
        _, removed = await self._hand_off(self._known_root(), rel_path, True, lock)
        return {"file": rel_path, "status": "removed", "removed": removed}

    async def _hand_off(self, root: Path | None, rel_path: str, removing: bool, lock) -> tuple[FileIndex | None, int]:
        """One path as it now is, with what it changes beyond itself: the paths sharing its file
        vertex are written again with it, in path order as a full pass writes them, and files
        whose calls or imports can resolve differently now get their relationships again. The
        change-detection state follows. Returns the path's record (None when removed) and the
        number of its entities removed."""
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        self._symbols_released = False
        handled = HandledPaths(self.repo_name, root, [] if removing else [rel_path], [rel_path] if removing else [])
        sharing = graph_writes.paths_sharing_vertices([rel_path], handled.files - {rel_path}, self.repo_name) \
            if root is not None else set()
        if sharing:
            reread = sharing if removing else sharing | {rel_path}
            handled = HandledPaths(self.repo_name, root, sorted(reread), [rel_path] if removing else [])
        paths = sorted(sharing | {rel_path})
        before = self._definitions_in_graph(paths)
        indexes = {path: read_file(self.repo_name, root, path) for path in paths if not (removing and path == rel_path)}
        # A source file that turned binary, grew too large or went loses what it had in the index.
        gone = [path for path in paths if path not in indexes or indexes[path].status != "indexed"]
        removed = 0
        for path in gone:
            if path in indexes and not indexes[path].language:
                continue
            count = await self._remove_files([path], lock, vectors=True)
            removed += count if path == rel_path else 0
        written = [indexes[path] for path in paths if path not in gone]
        if sharing:
            graph_writes.forget_file_vertices(arango, self.repo_name, paths)
        await self._write_files(written, lock, vectors=True)
        await self._drop_bare_file_vertices(written, lock)
        dependents = self._dependents(root, written, paths, before, handled.entered + handled.left,
                                      lambda: graph_writes.entity_files(arango, self.repo_name), None)
        await self._write_relationships(written + dependents, lock)
        if self._symbols_released:
            await self._sweep_orphan_symbols(lock)
        await handled.save(lock)
        return indexes.get(rel_path), removed

    def _known_root(self) -> Path | None:
        """The repository's root when a hand-off without one needs it: the one last seen, else
        the path the repository's configuration or metadata records."""
        if self._repo_root is not None:
            return self._repo_root
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        for read in (lambda: arango.get_repo_config(self.repo_name),
                     lambda: arango.db.collection("repo_metadata").get(self.repo_name)):
            try:
                path = (read() or {}).get("path")
            except Exception:   # nothing stored yet, or a name the store cannot address
                path = None
            if path:
                return Path(path)
        return None

    def _definitions_in_graph(self, files: list[str]) -> Definitions:
        from quillomar.storage.arango import get_arango

        definitions = Definitions()
        definitions.add_from_files(get_arango(), self.repo_name, files)
        return definitions

    def _dependents(self, root: Path | None, indexes: list[FileIndex], handled_paths, before: Definitions,
                    moved_paths, candidates, known_paths) -> list[FileIndex]:
        """Files outside `handled_paths` whose relationships can change with them: those naming a
        definition that appeared, went or moved, and those importing a path that appeared or went.
        Read again from the tree, so their calls resolve as a full pass would resolve them.
        `candidates()` gives the paths that can hold such calls, asked for only when a definition changed."""
        from quillomar.storage.arango import get_arango

        import quillomar_core_py as core

        if root is None:
            return []
        after = Definitions()
        for index in indexes:
            for entity in index.entities:
                if entity["type"] != "import":
                    after.add(entity["name"], index.rel_path, entity["start_line"], entity["id"])
        skip = set(handled_paths)
        names = changed_names(before, after)
        found = set(files_naming(root, sorted(set(candidates()) - skip), names)) if names else set()
        found.update(files_importing(get_arango(), self.repo_name, moved_paths, skip,
                                     lambda path: core.language_for_path(str(root / path))))
        found -= skip
        dependents = [read_file(self.repo_name, root, path, known_paths) for path in sorted(found)]
        return [index for index in dependents if index.status == "indexed"]

    # -- batches --------------------------------------------------------------------------------

    async def _write_files(self, indexes: list[FileIndex], lock, vectors: bool, replacing: bool = True,
                           behind: graph_writes.WriteBehind | None = None) -> int:
        """Writes a batch of files' entities, containment and vectors; drops what they no longer hold.

        `replacing` is false when there is nothing to drop, or when the caller drops it once for
        all its batches (`_drop_stale`). With `behind`, the containment and baselines are left to it.
        """
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        entities = [entity for index in indexes for entity in index.entities]
        if lock is not None:
            await lock.assert_held()
            for entity in entities:
                entity["lock_token"] = lock.fencing_token
                entity["lock_owner_id"] = lock.owner_id
        written = graph_writes.upsert_entities(arango, self.repo_name, entities, lock)
        # No fenced write spoke for a batch without entities, so its deletion confirms the lock.
        stale = await self._drop_stale(indexes, lock, confirm=not entities) if replacing else []
        contained = [(e["file"], e["id"]) for e in entities]
        files_read = [(index.rel_path, index.text, index.language) for index in indexes]
        if behind is not None:
            await behind.submit(self._write_containment_and_baselines, contained, files_read)
        else:
            self._write_containment_and_baselines(contained, files_read)
        if vectors:
            made = [index.vectors for index in indexes]
            await self._write_vectors(entities, stale, lock, None if any(part is None for part in made) else made)
        return written

    async def _drop_stale(self, indexes: list[FileIndex], lock, confirm: bool) -> list[str]:
        """Removes the entities that these files held and hold no longer, with their edges, once
        the files' entities are written; returns their ids, whose vectors go too."""
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        kept = [entity["id"] for index in indexes for entity in index.entities]
        stale = graph_writes.stale_entity_keys(arango, self.repo_name, [index.rel_path for index in indexes], kept)
        if stale:
            if confirm:
                await _confirm_before_deleting(lock)
            self._symbols_released = True
            arango.delete_entities_by_ids(stale)
        return stale

    async def _drop_bare_file_vertices(self, indexes: list[FileIndex], lock) -> None:
        """Drops the file vertices of these files, read and written, that hold no entities now and
        that nothing else hangs on."""
        from quillomar.storage.arango import get_arango

        bare = [index.rel_path for index in indexes if not index.entities]
        if bare:
            await _confirm_before_deleting(lock)
            graph_writes.drop_bare_file_vertices(get_arango(), self.repo_name, bare)

    def _write_containment_and_baselines(self, contained: list[tuple[str, str]], files_read: list[tuple]) -> None:
        from quillomar.storage.arango import get_arango

        graph_writes.write_containment(get_arango(), self.repo_name, contained)
        baselines = self._baselines()
        if baselines is not None:
            baselines.upsert_batch(files_read)

    async def _write_relationships(self, indexes: list[FileIndex], lock, replacing: bool = True) -> int:
        """Replaces the relationships recorded in these files; written once their targets exist.

        Calls may name definitions of other files, looked up in the graph unless `replacing` is
        false: the graph held nothing of the repository, and every file is in `indexes`.
        """
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        definitions = Definitions()
        for index in indexes:
            for entity in index.entities:
                if entity["type"] != "import":
                    definitions.add(entity["name"], index.rel_path, entity["start_line"], entity["id"])
        if replacing:
            callees = {callee for index in indexes for _, callee, _ in index.calls}
            definitions.add_from_graph(arango, self.repo_name, callees, [index.rel_path for index in indexes])

        repo = self.repo_name
        modules = graph_writes.write_module_symbols(arango, repo, {
            module for index in indexes for module, _, target in index.imports if target is None})
        if replacing:
            await _confirm_before_deleting(lock)
            released = graph_writes.remove_relationships_of_files(arango, repo, [index.rel_path for index in indexes])
            # Every module the files import now gets its relationships back just below.
            self._symbols_released |= bool(released - set(modules.values()))
        return await graph_writes.write_relationships(
            arango, repo, self._relationships(indexes, definitions, modules), RELATIONSHIP_BATCH)

    async def _sweep_orphan_symbols(self, lock) -> None:
        """Drops the module symbols no relationship uses any more: an import that went leaves its
        module's vertex behind, which a full pass of the same tree would never have made."""
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        await _confirm_before_deleting(lock)
        while arango.cleanup_orphan_symbol_nodes(self.repo_name, ORPHAN_SWEEP) >= ORPHAN_SWEEP:
            await _confirm_before_deleting(lock)

    def _relationships(self, indexes: list[FileIndex], definitions: Definitions, modules: dict[str, str]):
        """The calls and imports recorded in these files, as relationship documents, made as they
        are written: the first chunk goes to the server while the rest are being made."""
        repo = self.repo_name
        for index in indexes:
            file_vertex = graph_writes.file_vertex_id(index.rel_path, repo)
            imported = index.imported_files()
            for caller, callee, line in index.calls:
                target = definitions.resolve(callee, index.rel_path, imported)
                if target is not None:
                    yield {"type": "calls", "file": index.rel_path, "line": line, "from_entity": caller["name"],
                           "to_entity": callee, "from_vertex_id": f"code_entities/{caller['id']}",
                           "to_vertex_id": f"code_entities/{target}"}
            for module, line, target in index.imports:
                to_vertex = graph_writes.file_vertex_id(target, repo) if target is not None else modules[module]
                yield {"type": "imports", "file": index.rel_path, "line": line, "from_entity": index.rel_path,
                       "to_entity": module, "from_vertex_id": file_vertex, "to_vertex_id": to_vertex}

    async def _remove_files(self, rel_paths: list[str], lock, vectors: bool) -> int:
        from quillomar.storage.arango import get_arango

        arango = get_arango()
        removed = 0
        self._symbols_released |= bool(rel_paths)
        for rel_path in rel_paths:
            await _confirm_before_deleting(lock)
            removed += arango.delete_entities_by_file(rel_path, self.repo_name)
            baselines = self._baselines()
            if baselines is not None:
                baselines.delete(rel_path)
            if vectors:
                from quillomar.storage.qdrant import get_qdrant

                await (await get_qdrant()).delete_by_file(rel_path, self.repo_name)
        return removed

    async def _write_vectors(self, entities: list[dict], stale_ids: list[str], lock,
                             made: list[EntityVectors] | None = None) -> None:
        """Replaces the points of the entities, with `made` their vectors in order when the reader
        made them, and drops those of the stale ids."""
        from quillomar.storage.qdrant import get_qdrant

        store = await get_qdrant()
        if stale_ids:
            await store.delete_by_ids(list(stale_ids))
        if not entities:
            return
        if made is None:
            made = [entity_vectors(entities) if own_services() else await host_entity_vectors(entities)]
        dense, sparse = point_vectors(entities, made)
        update_filter = store.build_lock_update_filter(lock.fencing_token) if lock is not None else None
        await store.upsert_hybrid(entities, dense, sparse, update_filter=update_filter)

    # -- a whole repository ---------------------------------------------------------------------

    async def index_repository(self, repo_path, lock=None, progress=None, *, vectors: bool = True,
                               history: bool = True) -> dict:
        """Indexes what changed in the repository since the stored change-detection state.

        `progress(done, total, label)` is called as files are handled. Returns counts: files
        scanned, indexed, skipped and removed, entities and relationships written, and seconds.
        """
        import quillomar_core_py as core
        from quillomar.brisquel import build_scan_config
        from quillomar.storage.arango import get_arango

        if not graph_writes.storable_repo_name(self.repo_name):
            # Refused before anything is written: the repository's metadata is keyed by its name.
            raise ValueError(f"repository name {self.repo_name!r} cannot key a graph document: use letters, "
                             "digits and _-:.@()+,=;$!*'% only, at most 254 characters")
        started = time.monotonic()
        repo_root = Path(repo_path).resolve()
        self._repo_root = repo_root
        arango = get_arango()
        self._symbols_released = False
        scan_config = build_scan_config(str(repo_root))
        fingerprint = core.scan_config_fingerprint(json.dumps(scan_config))
        previous = arango.load_change_detection_state(self.repo_name) or {}
        reply = json.loads(core.detect_changes_from_repo(json.dumps({
            "repo": self.repo_name, "repo_path": str(repo_root), "scan_config": scan_config,
            "previous_root_hash": previous.get("root_hash"),
            "previous_stat_cache": previous.get("stat_cache"), "previous_trie": previous.get("trie"),
        })))
        diff = reply.get("diff", {})
        known_paths = set(reply.get("files", ()))
        modified = set(diff.get("modified", []))
        changed = sorted(set(diff.get("added", [])) | modified)
        deleted = sorted(diff.get("deleted", []))
        # File vertices and baselines are keyed by a lossy rule: one key can stand for several
        # paths, and the last path written decides what it holds. So every path sharing a key
        # with a changed or removed one is written again, in path order, as a full pass writes it.
        sharing = graph_writes.paths_sharing_vertices(changed + deleted, known_paths, self.repo_name)
        changed = sorted(set(changed) | sharing)
        replacing = bool(previous) or arango.count_entities(self.repo_name) > 0
        before = self._definitions_in_graph(changed + deleted) if replacing else Definitions()

        summary = {"repo": self.repo_name, "files_scanned": len(known_paths),
                   "files_hashed": reply.get("stats", {}).get("hashed", 0), "files_changed": len(changed),
                   "files_indexed": 0, "files_skipped": 0, "files_removed": len(deleted),
                   "entities_written": 0, "entities_removed": 0, "relationships_written": 0,
                   "linked_repos": [], "commits_processed": False}
        total = len(changed) + len(deleted)
        done = 0
        if deleted:
            summary["entities_removed"] = await self._remove_files(deleted, lock, vectors)
            done += len(deleted)
            if progress is not None:
                progress(done, total, "removed files")
        if replacing and len(sharing) > 1:
            # A vertex keeps the path that made it: made anew, in path order, as a full pass makes it.
            graph_writes.forget_file_vertices(arango, self.repo_name, sharing)

        written_files: list[FileIndex] = []
        unreadable: list[str] = []
        batches = [changed[start:start + BATCH_FILES] for start in range(0, len(changed), BATCH_FILES)]
        with BatchReader(self.repo_name, repo_root, known_paths, batches,
                         reader_settings() if vectors else None) as reader, \
                graph_writes.WriteBehind() as behind:
            while (batch := await reader.next_batch()) is not None:
                indexed = [index for index in batch if index.status == "indexed"]
                summary["files_indexed"] += len(indexed)
                summary["files_skipped"] += len(batch) - len(indexed)
                # A file that turned binary or grew too large loses what it had in the index.
                unreadable.extend(index.rel_path for index in batch
                                  if index.status != "indexed" and index.rel_path in modified)
                # What the files no longer hold is dropped once, after the last batch.
                summary["entities_written"] += await self._write_files(indexed, lock, vectors, False, behind)
                for index in indexed:
                    index.text = index.vectors = None   # written; the relationships need names and lines only
                    for entity in index.entities:
                        del entity["text"]
                written_files.extend(indexed)
                done += len(batch)
                if progress is not None:
                    progress(done, total, batch[-1].rel_path)
                # The graph calls block the loop; between batches the lock's heartbeat gets its turn.
                await asyncio.sleep(0)
            await behind.drain()
        if unreadable:
            # Removed once every batch is written: removing a file takes its vertex and every
            # containment edge leaving it, so the paths sharing its key, written in any batch,
            # write their containment again, in path order, as a full pass makes the vertex.
            summary["entities_removed"] += await self._remove_files(unreadable, lock, vectors)
            sharers = graph_writes.paths_sharing_vertices(unreadable, sharing, self.repo_name)
            graph_writes.write_containment(arango, self.repo_name, [
                (index.rel_path, entity["id"]) for index in written_files if index.rel_path in sharers
                for entity in index.entities])
        if replacing:
            stale = await self._drop_stale(written_files, lock, confirm=True)
            if stale and vectors:
                await self._write_vectors([], stale, lock)
            await self._drop_bare_file_vertices(written_files, lock)
        # Calls are resolved by name against the whole repository, so they go in once every
        # changed file's entities are in place, with those of the files they resolve differently for.
        dependents = []
        if replacing and (changed or deleted):
            # Every file of the tree is a candidate: asking the graph which files hold entities
            # reads every entity of the repository, and a file read again that holds none writes
            # nothing, as a full pass writes nothing for it.
            dependents = self._dependents(repo_root, written_files, changed + deleted, before,
                                          diff.get("added", []) + deleted, lambda: known_paths, known_paths)
        summary["relationships_written"] = await self._write_relationships(written_files + dependents, lock,
                                                                           replacing)
        if replacing and self._symbols_released:
            await self._sweep_orphan_symbols(lock)

        if changed or deleted or previous.get("scan_config_fingerprint") != fingerprint:
            if lock is not None:
                await lock.assert_held()
            arango.save_change_detection_state(
                self.repo_name, stat_cache=reply.get("stat_cache"), trie=reply.get("trie"),
                root_hash=reply.get("root_hash", ""), scan_config_fingerprint=fingerprint)
        if reply.get("repo_metadata_stale", bool(changed or deleted)):
            self._record_repository(repo_root)
        summary["linked_repos"] = self._linked_repos()
        if changed or deleted:
            await self._invalidate_cache()
        if history and self._ingest_commits and not self._history_is_current(repo_root):
            await self._process_commits(repo_root)
            summary["commits_processed"] = True
        summary["seconds"] = round(time.monotonic() - started, 3)
        return summary

    def _baselines(self):
        # File baselines, repository metadata and cross-repository links come from the indexer
        # support modules when the host has them.
        from quillomar.indexer import tarnwick

        store_class = getattr(tarnwick, "Tarnwick", None)
        return store_class(self.repo_name) if store_class is not None else None

    def _record_repository(self, repo_root: Path) -> None:
        """Stores the repository's metadata and its links to the other indexed repositories."""
        from quillomar.indexer import relationships

        detector_of = getattr(relationships, "get_relationship_detector", None)
        if detector_of is None:
            return
        detector = detector_of()
        detector.store_repo_metadata(self.repo_name, str(repo_root))
        links = detector.detect_cross_repo_dependencies(self.repo_name, str(repo_root))
        detector.store_relationships(list(links), from_repo=self.repo_name)

    def _linked_repos(self) -> list[str]:
        """The repositories the stored links join to this one, whether or not this run renewed them."""
        from quillomar.indexer import relationships

        linked_of = getattr(relationships, "get_linked_repos", None)
        if linked_of is None:
            return []
        return [repo for repo in linked_of(self.repo_name) if repo != self.repo_name]

    def _history_is_current(self, repo_root: Path) -> bool:
        """True when the repository's head commit is in the commit store already."""
        from quillomar.storage.arango import get_arango

        head = subprocess.run(["git", "-C", str(repo_root), "rev-parse", "--verify", "-q", "HEAD"],
                              capture_output=True, text=True)
        if head.returncode != 0:
            return True   # not a git repository, or no commit yet: no history to process
        try:
            return get_arango().get_commit(head.stdout.strip(), self.repo_name) is not None
        except Exception:   # a store without commits yet answers like an unknown commit
            return False

    # -- maintenance ----------------------------------------------------------------------------

    async def _invalidate_cache(self) -> None:
        from quillomar.storage.redis import get_redis

        redis = await get_redis()
        await redis.invalidate_search_cache(self.repo_name)

    async def _process_commits(self, repo_path) -> dict | None:
        """The commit subsystem's statistics, or None when the host has no commit processing."""
        if not self._ingest_commits:
            return None
        from quillomar.git import commits

        processor_class = getattr(commits, "CommitProcessor", None)
        if processor_class is None:
            return None
        processor = processor_class(str(repo_path), repo_name=self.repo_name)
        return await processor.process_commits(limit=self._commit_limit, summarize=self._summarize_commits,
                                               embed_commits=self._embed_commits)
