"""The engine behind the server: qdrant-client's in-process store, one caller at a time.

The in-process store keeps every point in memory; its collections here are FastCollection (fast
paths for the requests the project makes, a folder of arrays and a write log, see collection.py
and storage.py). It is not safe for concurrent callers, so every call runs on one worker thread,
one after the other, and what a call wrote is handed to the operating system before its answer. (One long-lived thread, too, because the store's work costs about twice as
much on a thread that has just started as on one that has run it before.) It
keeps no payload indexes, so the indexes a client asked for are remembered here (in a file
beside the store's own) and reported in the collection's info, as a server reports them."""
from __future__ import annotations

import fcntl
import json
import logging
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, TypeVar

from qdrant_client import models
from qdrant_client.local import qdrant_local
from qdrant_client.local.qdrant_local import QdrantLocal

from .collection import FastCollection
from .errors import ApiError, collection_not_found, from_engine

T = TypeVar("T")
logger = logging.getLogger("qdrant_standin")

INDEXES_FILE = "payload_indexes.json"


class FastLocal(QdrantLocal):
    """The in-process store with FastCollection for every collection it opens or creates."""

    def _load(self) -> None:
        # The store takes its folder's lock only after reading it; reading here replays and trims
        # logs, so a second server must be stopped before it reads anything.
        self._folder_lock = None
        if self.persistent:
            os.makedirs(self.location, exist_ok=True)
            self._folder_lock = open(os.path.join(self.location, ".standin.lock"), "a")
            try:
                fcntl.flock(self._folder_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                self._folder_lock.close()
                raise RuntimeError(f"Storage folder {self.location} is already accessed by another server") from None
        with _collections_of(FastCollection):
            super()._load()

    def close(self, **kwargs: Any) -> None:
        super().close(**kwargs)
        if self._folder_lock is not None:
            self._folder_lock.close()  # releases the lock

    def create_collection(self, *args: Any, **kwargs: Any) -> bool:
        with _collections_of(FastCollection):
            return super().create_collection(*args, **kwargs)

    def flush(self) -> None:
        for collection in self.collections.values():
            if isinstance(collection, FastCollection):
                collection.flush()


class _collections_of:
    """The store names its collection class as a module global; this process swaps it while
    the (one) engine thread opens or creates a collection."""

    def __init__(self, kind: type):
        self.kind = kind

    def __enter__(self) -> None:
        self.saved = qdrant_local.LocalCollection
        qdrant_local.LocalCollection = self.kind

    def __exit__(self, *exc: Any) -> None:
        qdrant_local.LocalCollection = self.saved


class Engine:
    def __init__(self, data_dir: Path | None):
        self._worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="engine")
        self._data_dir = data_dir
        self._local = self._worker.submit(FastLocal, location=str(data_dir) if data_dir else ":memory:").result()
        self._indexes: dict[str, dict[str, Any]] = self._read_indexes()

    def close(self) -> None:
        self._worker.submit(self._local.close).result()
        self._worker.shutdown()

    def run(self, operation: Callable[[FastLocal], T]) -> T:
        """`operation(store)` on the worker; what the store raises becomes the server's answer."""
        return self._worker.submit(self._call, operation).result()

    def _call(self, operation: Callable[[QdrantLocal], T]) -> T:
        try:
            return operation(self._local)
        except ApiError:
            raise
        except (ValueError, AssertionError, KeyError, TypeError, IndexError, NotImplementedError) as error:
            raise from_engine(error) from error
        finally:
            self._local.flush()  # what the call wrote, written before it is answered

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
