"""The stored change-detection state, kept true by whoever handles a change.

A re-index compares the tree with this state, so every path the watcher hands off is recorded in
it as the hand-off left the index: read again when it was indexed, dropped when it was removed.
A later scan then reports exactly the changes nobody handled.
"""
from __future__ import annotations

import json
import logging
from pathlib import Path

logger = logging.getLogger("quillomar.indexer.pipeline")


def storable_path(rel_path: str) -> bool:
    """False for a name that is not UTF-8 on disk (os.fsdecode's surrogates): no state holds it."""
    try:
        rel_path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class HandledPaths:
    """The state after some paths are handled, computed before the graph is touched and stored
    once the hand-off is done (one cut short leaves the state as it was, so the next scan reports
    its paths): `files` is the tree the state then knows, `entered` and `left` the paths that
    join or leave it."""

    def __init__(self, repo: str, repo_root: Path | None, reread: list[str], removed: list[str]):
        import quillomar_core_py as core
        from quillomar.storage.arango import get_arango

        self.repo = repo
        previous = get_arango().load_change_detection_state(repo) or {}
        self.fingerprint = previous.get("scan_config_fingerprint")
        reread = [path for path in reread if storable_path(path)]
        removed = [path for path in removed if storable_path(path)]
        request = {"previous_stat_cache": previous.get("stat_cache"), "paths": reread, "removed": removed}
        if reread and repo_root is None:
            # Without the root nothing can be read: such paths leave the state, and the next scan
            # reads them as new.
            request["removed"] = removed + reread
            request["paths"] = []
        elif reread:
            from quillomar.brisquel import build_scan_config

            request["repo_path"] = str(repo_root)
            request["scan_config"] = build_scan_config(str(repo_root))
            if not self.fingerprint:
                self.fingerprint = core.scan_config_fingerprint(json.dumps(request["scan_config"]))
        self._after = json.loads(core.update_change_state(json.dumps(request)))
        self.files: set[str] = set(self._after.get("files", []))
        self.entered: list[str] = self._after.get("added", [])
        self.left: list[str] = self._after.get("deleted", [])

    async def save(self, lock) -> None:
        from quillomar.storage.arango import get_arango

        if lock is not None:
            await lock.assert_held()
        get_arango().save_change_detection_state(
            self.repo, stat_cache=self._after["stat_cache"], trie=self._after["trie"],
            root_hash=self._after["root_hash"], scan_config_fingerprint=self.fingerprint or "")
