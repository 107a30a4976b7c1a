"""The engine behind the server: qdrant-client's in-process store, one caller at a time.

The in-process store keeps every point in memory and, on a folder, each point in a SQLite file
per collection; it is not safe for concurrent callers, so every call runs on one worker thread,
one after the other. (One long-lived thread, too, because the store's work costs about twice as
much on a thread that has just started as on one that has run it before.) It
keeps no payload indexes, so the indexes a client asked for are remembered here (in a file
beside the store's own) and reported in the collection's info, as a server reports them."""
from __future__ import annotations

import json
import logging
import os
import sqlite3
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, TypeVar

from qdrant_client import models
from qdrant_client.local.qdrant_local import QdrantLocal

from .errors import ApiError, collection_not_found, from_engine

T = TypeVar("T")
logger = logging.getLogger("qdrant_standin")

INDEXES_FILE = "payload_indexes.json"


class Engine:
    def __init__(self, data_dir: Path | None):
        self._worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="engine")
        self._data_dir = data_dir
        self._local = self._worker.submit(QdrantLocal, location=str(data_dir) if data_dir else ":memory:").result()
        self._indexes: dict[str, dict[str, Any]] = self._read_indexes()
        self.run(lambda local: [self._tune_files(name) for name in list(local.collections)])

    def close(self) -> None:
        self._worker.submit(self._local.close).result()
        self._worker.shutdown()

    def run(self, operation: Callable[[QdrantLocal], T]) -> T:
        """`operation(store)` on the worker; what the store raises becomes the server's answer."""
        return self._worker.submit(self._call, operation).result()

    def _call(self, operation: Callable[[QdrantLocal], T]) -> T:
        try:
            return operation(self._local)
        except ApiError:
            raise
        except (ValueError, AssertionError, KeyError, TypeError, IndexError, NotImplementedError) as error:
            raise from_engine(error) from error

    def require(self, local: QdrantLocal, name: str) -> None:
        if name not in local.collections:
            raise collection_not_found(name)

    # Collections -------------------------------------------------------------------------------
    def create_collection(self, name: str, body: models.CreateCollection) -> bool:
        options = body.model_dump(exclude_none=True, exclude={"vectors", "sparse_vectors"})

        def create(local: QdrantLocal) -> bool:
            if name in local.collections:
                raise ApiError(409, f"Wrong input: Collection `{name}` already exists!")
            local.create_collection(name, vectors_config=body.vectors, sparse_vectors_config=body.sparse_vectors,
                                    **options)
            self._tune_files(name)
            self._indexes.pop(name, None)
            return True

        return self.run(create)

    def delete_collection(self, name: str) -> bool:
        def delete(local: QdrantLocal) -> bool:
            if self._indexes.pop(name, None) is not None:
                self._write_indexes()
            return local.delete_collection(name)

        return self.run(delete)

    def collection_info(self, name: str) -> models.CollectionInfo:
        def info(local: QdrantLocal) -> models.CollectionInfo:
            self.require(local, name)
            described = local.get_collection(name)
            indexed = self._indexes.get(name, {})
            if indexed:
                described.payload_schema = {
                    field: models.PayloadIndexInfo(data_type=data_type, points=described.points_count or 0)
                    for field, data_type in indexed.items()}
            return described

        return self.run(info)

    def create_payload_index(self, name: str, field: str, schema: Any) -> models.UpdateResult:
        def create(local: QdrantLocal) -> models.UpdateResult:
            self.require(local, name)
            data_type = schema if isinstance(schema, str) else getattr(schema, "type", None)
            if data_type is None:
                raise ApiError(400, "Bad request: the field's index schema is missing")
            self._indexes.setdefault(name, {})[field] = str(getattr(data_type, "value", data_type))
            self._write_indexes()
            return models.UpdateResult(operation_id=0, status=models.UpdateStatus.COMPLETED)

        return self.run(create)

    def delete_payload_index(self, name: str, field: str) -> models.UpdateResult:
        def delete(local: QdrantLocal) -> models.UpdateResult:
            self.require(local, name)
            if self._indexes.get(name, {}).pop(field, None) is not None:
                self._write_indexes()
            return models.UpdateResult(operation_id=0, status=models.UpdateStatus.COMPLETED)

        return self.run(delete)

    # Files ------------------------------------------------------------------------------------
    def _tune_files(self, name: str) -> None:
        """Write-ahead logging with normal syncing for a collection's SQLite file.

        The store commits each point on its own, and each commit would otherwise wait for the
        disk; in this mode a commit waits for nothing and the file stays consistent (a power cut
        can lose the last writes). The connection is private to qdrant-client: a release that
        moves it leaves the file as it was, which is slower, not wrong."""
        collection = self._local.collections.get(name)
        connection = getattr(getattr(collection, "storage", None), "storage", None)
        if isinstance(connection, sqlite3.Connection):
            try:
                connection.execute("PRAGMA journal_mode=WAL")
                connection.execute("PRAGMA synchronous=NORMAL")
            except sqlite3.Error as error:
                logger.warning("collection %s: files left as they are: %s", name, error)

    def _read_indexes(self) -> dict[str, dict[str, Any]]:
        if self._data_dir is None:
            return {}
        try:
            recorded = json.loads((self._data_dir / INDEXES_FILE).read_text())
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as error:
            logger.warning("payload index record unreadable, starting without it: %s", error)
            return {}
        return {name: fields for name, fields in recorded.items() if name in self._local.collections}

    def _write_indexes(self) -> None:
        if self._data_dir is None:
            return
        path = self._data_dir / INDEXES_FILE
        temporary = path.with_suffix(".tmp")
        temporary.write_text(json.dumps(self._indexes))
        os.replace(temporary, path)
