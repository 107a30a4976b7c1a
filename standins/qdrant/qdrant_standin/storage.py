"""A collection's folder: a snapshot in arrays and a log of the writes since.

    CURRENT             the generation in force, G (absent: generation 0, no snapshot)
    snapshot-G/         the live points when the snapshot was taken:
        manifest.json   point ids in row order, which rows lack which vector, the files below
        payloads.jsonl  the payloads, one compact JSON a line, in row order
        dense-K.npy     each dense vector name's matrix, as stored (normalised for cosine)
        sparse-K-indices.npy, sparse-K-values.npy, sparse-K-lengths.npy
                        each sparse vector name's rows, concatenated
    points-G.log        every write after the snapshot, one record each:
                        u32 length, u32 CRC-32 of the body, then the body: u8 kind, u32 header
                        length, a JSON header and, for some kinds, arrays after it:
                        1 a point: id, payload, sparse vectors, the dense vectors' names, shapes
                          and types, then the dense vectors
                        2 a deleted id
                        3 a batch of points by column (writes.py): ids and the arrays' names,
                          types and shapes, then the arrays (payloads as one blob of JSON)
                        4 deleted ids
                        5 a point's new payload: id and payload
                        Vectors are float32 where that holds them exactly, else float64.

Each write is appended to the log and handed to the operating system before the server answers,
so a killed process loses nothing it acknowledged; a record cut short by the kill is dropped (and
cut off) on the next start. When the log holds more records than the snapshot has points (at least
20,000; and on a clean close) a new snapshot is written beside the old one, synced, and made current by
replacing CURRENT; only then are the old generation's files removed. Starting reads the arrays
whole and replays the log: no point is decoded on its own unless it was written after the last
snapshot.

A folder of the engine's own layout (storage.sqlite, one pickled point a row) is read once and
rewritten in this layout on the first start."""
from __future__ import annotations

import json
import logging
import os
import shutil
import struct
import zlib
from collections import defaultdict
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from qdrant_client import models
from qdrant_client._pydantic_compat import construct
from qdrant_client.http.models import SparseVector

if TYPE_CHECKING:
    from .collection import FastCollection
    from .writes import Rows

logger = logging.getLogger("qdrant_standin")

UPSERT, DELETE, UPSERT_ROWS, DELETE_MANY, PAYLOAD = 1, 2, 3, 4, 5
FRAME = struct.Struct("<II")
BODY_HEAD = struct.Struct("<BI")
CURRENT = "CURRENT"
LEGACY_FILE = "storage.sqlite"
MIN_LOG_RECORDS = 20_000


def _sync_folder(folder: Path) -> None:
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _write_synced(path: Path, data: bytes) -> None:
    with open(path, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())


def _save_array(path: Path, array: np.ndarray) -> None:
    with open(path, "wb") as file:
        np.save(file, np.ascontiguousarray(array))
        file.flush()
        os.fsync(file.fileno())


def narrowed(values: np.ndarray) -> np.ndarray:
    """float32 where that holds every value exactly: half the bytes, the same numbers."""
    if values.dtype == np.float32:
        return values
    with np.errstate(over="ignore"):  # a value past float32's range stays wide
        narrow = values.astype(np.float32)
    return narrow if np.array_equal(narrow.astype(np.float64), values, equal_nan=True) else values


def encode_upsert(point: models.PointStruct) -> list:
    vector = point.vector
    unnamed = not isinstance(vector, dict)
    named = {"": vector} if unnamed else vector
    header: dict[str, Any] = {"id": point.id, "payload": point.payload, "unnamed": unnamed, "dense": [],
                              "sparse": {}}
    blobs = []
    for name, value in named.items():
        if isinstance(value, SparseVector):
            header["sparse"][name] = [list(value.indices), list(value.values)]
        else:
            array = narrowed(np.asarray(value, dtype=np.float64))
            header["dense"].append([name, list(array.shape), array.dtype.str])
            blobs.append(array.tobytes())
    text = json.dumps(header, separators=(",", ":")).encode()
    return [BODY_HEAD.pack(UPSERT, len(text)) + text, *blobs]


def encode_delete(point_id: Any) -> list:
    text = json.dumps({"id": point_id}).encode()
    return [BODY_HEAD.pack(DELETE, len(text)) + text]


def _record(kind: int, header: Any, arrays: list[np.ndarray] = ()) -> list:
    """The record's body in parts, the arrays as their own memory: a batch's vectors are
    written to the log without being copied into one string first."""
    text = json.dumps(header, separators=(",", ":")).encode()
    return [BODY_HEAD.pack(kind, len(text)) + text] + [np.ascontiguousarray(a).reshape(-1).view(np.uint8) for a in arrays]


def encode_rows(rows: Rows) -> list:
    """A batch of points by column; payloads as one blob of their compact JSON and its cuts."""
    arrays: list[tuple[str, np.ndarray]] = [
        ("payload-lengths", np.fromiter(map(len, rows.payloads), dtype=np.int64, count=len(rows))),
        ("payloads", np.frombuffer(b"".join(rows.payloads), dtype=np.uint8))]
    for name, dense in rows.dense.items():
        arrays += [(f"dense-present:{name}", dense.present), (f"dense-values:{name}", dense.values)]  # narrowed when read
    for name, sparse in rows.sparse.items():
        arrays += [(f"sparse-present:{name}", sparse.present), (f"sparse-lengths:{name}", sparse.lengths),
                   (f"sparse-indices:{name}", sparse.indices), (f"sparse-values:{name}", narrowed(sparse.values))]
    header = {"ids": rows.ids, "arrays": [[key, array.dtype.str, list(array.shape)] for key, array in arrays]}
    return _record(UPSERT_ROWS, header, [array for _, array in arrays])


def _decode_rows(header: dict, body: bytes, position: int) -> Rows:
    from .writes import DenseRows, Rows, SparseRows

    arrays: dict[str, np.ndarray] = {}
    for key, stored, shape in header["arrays"]:
        dtype = np.dtype(stored)
        count = int(np.prod(shape)) if shape else 1
        arrays[key] = np.frombuffer(body, dtype=dtype, count=count, offset=position).reshape(shape)
        position += count * dtype.itemsize
    blob = arrays.pop("payloads").tobytes()
    cuts = np.cumsum(arrays.pop("payload-lengths")).tolist()
    rows = Rows(header["ids"], [blob[start:end] for start, end in zip([0] + cuts[:-1], cuts)])
    for key, array in arrays.items():
        part, name = key.split(":", 1)
        if part == "dense-present":
            rows.dense[name] = DenseRows(array, arrays[f"dense-values:{name}"])
        elif part == "sparse-present":
            rows.sparse[name] = SparseRows(array, arrays[f"sparse-lengths:{name}"], arrays[f"sparse-indices:{name}"],
                                           arrays[f"sparse-values:{name}"].astype(np.float64))
    return rows


def decode(body: bytes) -> tuple[int, Any]:
    kind, length = BODY_HEAD.unpack_from(body)
    header = json.loads(body[BODY_HEAD.size:BODY_HEAD.size + length])
    position = BODY_HEAD.size + length
    if kind == DELETE:
        return kind, header["id"]
    if kind == DELETE_MANY:
        return kind, header
    if kind == PAYLOAD:
        return kind, (header["id"], header["payload"])
    if kind == UPSERT_ROWS:
        return kind, _decode_rows(header, body, position)
    vectors: dict[str, Any] = {}
    for name, shape, stored in header["dense"]:
        dtype = np.dtype(stored)
        count = int(np.prod(shape)) if shape else 1
        array = np.frombuffer(body, dtype=dtype, count=count, offset=position).reshape(shape).astype(np.float64)
        position += count * dtype.itemsize
        vectors[name] = array.tolist()
    for name, (indices, values) in header["sparse"].items():
        vectors[name] = construct(SparseVector, indices=indices, values=values)
    vector = vectors[""] if header["unnamed"] else vectors
    return kind, construct(models.PointStruct, id=header["id"], vector=vector, payload=header["payload"])


class FolderStore:
    """The collection's folder, written as the engine writes points (persist, delete)."""

    def __init__(self, location: str):
        self.folder = Path(location)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.generation = 0
        self.records = 0  # in the log since the snapshot
        self.snapshot_points = 0  # in the snapshot
        self.collection: FastCollection | None = None
        self._log: Any = None

    # The engine's calls ------------------------------------------------------------------------
    def persist(self, point: models.PointStruct) -> None:
        self._append(encode_upsert(point))

    def delete(self, point_id: Any) -> None:
        self._append(encode_delete(point_id))

    # The collection's batch writes ---------------------------------------------------------------
    def persist_rows(self, rows: Rows) -> None:
        self._append(encode_rows(rows), len(rows))

    def delete_many(self, point_ids: list) -> None:
        self._append(_record(DELETE_MANY, point_ids), len(point_ids))

    def persist_payload(self, point_id: Any, payload: Any) -> None:
        self._append(_record(PAYLOAD, {"id": point_id, "payload": payload}))

    def _append(self, parts: list, points: int = 1) -> None:
        # A batch counts as its points towards the next snapshot.
        length = checksum = 0
        for part in parts:
            length += len(part)
            checksum = zlib.crc32(part, checksum)
        self._log.write(FRAME.pack(length, checksum))
        for part in parts:
            self._log.write(part)
        self.records += points

    def flush(self) -> None:
        """Hands what was written to the operating system (the server calls it before it
        answers), and takes a snapshot when the log has grown past the collection."""
        if self._log is None:
            return
        self._log.flush()
        if self.records > max(MIN_LOG_RECORDS, self.snapshot_points):
            self.snapshot()

    def close(self) -> None:
        if self._log is None:
            return
        self._log.flush()
        if self.records and self.collection is not None and self.folder.exists():
            try:
                self.snapshot()
            except OSError as error:
                logger.warning("%s: no snapshot on close, the log stays: %s", self.folder, error)
        self._log.close()
        self._log = None

    # Opening -----------------------------------------------------------------------------------
    def open_into(self, collection: FastCollection) -> None:
        """Fills the (empty) collection from the folder, converting the engine's layout once."""
        self.collection = collection
        current = self.folder / CURRENT
        if current.exists():
            self.generation = int(current.read_text().strip())
            self._load_snapshot(collection)
        elif (self.folder / LEGACY_FILE).exists():
            self._convert(collection)
        self._remove_other_generations()
        self._replay(collection)

    def _log_path(self, generation: int) -> Path:
        return self.folder / f"points-{generation}.log"

    def _replay(self, collection: FastCollection) -> None:
        path = self._log_path(self.generation)
        data = path.read_bytes() if path.exists() else b""
        position = good = 0
        while position + FRAME.size <= len(data):
            length, checksum = FRAME.unpack_from(data, position)
            body = data[position + FRAME.size:position + FRAME.size + length]
            if len(body) < length or zlib.crc32(body) != checksum:
                break
            kind, item = decode(body)
            if kind == UPSERT:
                collection._upsert_point(item)
            elif kind == UPSERT_ROWS:
                collection.apply_rows(item)
            elif kind == DELETE:
                collection._delete_ids([item])
            elif kind == DELETE_MANY:
                collection._delete_ids(item)
            else:
                collection.replay_payload(*item)
            position += FRAME.size + length
            good = position
            self.records += len(item) if kind in (UPSERT_ROWS, DELETE_MANY) else 1
        if good < len(data):
            logger.warning("%s: the last write was cut short (%d bytes), dropped", path, len(data) - good)
        self._log = open(path, "r+b" if path.exists() else "wb")
        self._log.truncate(good)
        self._log.seek(good)

    def _convert(self, collection: FastCollection) -> None:
        from qdrant_client.local.persistence import CollectionPersistence

        logger.info("%s: converting the engine's storage to arrays", self.folder)
        legacy = CollectionPersistence(str(self.folder))
        try:
            for point in legacy.load():
                collection._upsert_point(point)
        finally:
            legacy.close()
        self._write_snapshot(collection, 1)
        for suffix in ("", "-wal", "-shm", "-journal"):
            (self.folder / (LEGACY_FILE + suffix)).unlink(missing_ok=True)

    def _remove_other_generations(self) -> None:
        keep = {f"snapshot-{self.generation}", self._log_path(self.generation).name, CURRENT}
        for entry in self.folder.iterdir():
            if entry.name.startswith(("snapshot-", "points-", CURRENT + ".")) and entry.name not in keep:
                shutil.rmtree(entry) if entry.is_dir() else entry.unlink()

    def _load_snapshot(self, collection: FastCollection) -> None:
        folder = self.folder / f"snapshot-{self.generation}"
        manifest = json.loads((folder / "manifest.json").read_text())
        ids = manifest["ids"]
        count = self.snapshot_points = len(ids)
        collection.ids_inv = ids
        collection.ids = {point_id: row for row, point_id in enumerate(ids)}
        lines = (folder / "payloads.jsonl").read_bytes().split(b"\n") if count else []
        collection.payload = collection.payload.__class__(lines, encoded=True)
        collection.deleted = np.zeros(count, dtype=bool)
        absent = manifest["absent"]
        for name in collection.deleted_per_vector:
            flags = np.zeros(count, dtype=bool)
            flags[absent.get(name, list(range(count)) if name not in manifest["names"] else [])] = True
            collection.deleted_per_vector[name] = flags
        for name in collection.vectors:
            file = manifest["dense"].get(name)
            if file is None:
                collection.vectors[name] = np.ones((count, collection.vectors[name].shape[1]), dtype=np.float32)
            else:
                collection.vectors[name] = np.load(folder / file)
        for name in collection.multivectors:
            rows = manifest["multi"].get(name)
            size = collection.multivectors_config[name].size
            collection.multivectors[name] = ([np.array(row, dtype=np.float32) for row in rows] if rows is not None
                                             else [np.ones((1, size), dtype=np.float32) for _ in range(count)])
        from .collection import SparseColumn

        for name in collection.sparse_vectors:
            stem = manifest["sparse"].get(name)
            if stem is None:
                indices = [np.zeros(0, dtype=np.uint32)] * count
                values = [np.zeros(0, dtype=np.float32)] * count
            else:
                lengths = np.load(folder / f"{stem}-lengths.npy")
                cuts = np.cumsum(lengths)[:-1]
                indices = np.split(np.load(folder / f"{stem}-indices.npy"), cuts) if count else []
                values = np.split(np.load(folder / f"{stem}-values.npy"), cuts) if count else []
            collection.sparse_vectors[name] = SparseColumn.from_arrays(indices, values)
            present = [indices[row] for row in np.flatnonzero(collection.deleted_per_vector[name] == 0)]
            frequencies: defaultdict[int, int] = defaultdict(int)
            if present:
                tokens, counts = np.unique(np.concatenate(present), return_counts=True)
                frequencies.update(zip(tokens.tolist(), counts.tolist()))
            collection.sparse_vectors_idf[name] = frequencies

    # Snapshots ---------------------------------------------------------------------------------
    def snapshot(self) -> None:
        assert self.collection is not None
        if self._log is not None:
            self._log.flush()
        generation = self.generation + 1
        self._write_snapshot(self.collection, generation)
        old_log = self._log
        self._log = open(self._log_path(generation), "wb")
        if old_log is not None:
            old_log.close()
        self.records = 0
        self._remove_other_generations()

    def _write_snapshot(self, collection: FastCollection, generation: int) -> None:
        size = len(collection.payload)
        live = np.flatnonzero(collection.deleted[:size] == 0)
        rows = live.tolist()
        folder = self.folder / f"snapshot-{generation}"
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir()
        manifest: dict[str, Any] = {"ids": [collection.ids_inv[row] for row in rows], "dense": {}, "sparse": {},
                                    "multi": {}, "absent": {}, "names": list(collection.deleted_per_vector)}
        for name, flags in collection.deleted_per_vector.items():
            manifest["absent"][name] = np.flatnonzero(flags[live]).tolist()
        for number, (name, matrix) in enumerate(collection.vectors.items()):
            manifest["dense"][name] = f"dense-{number}.npy"
            _save_array(folder / f"dense-{number}.npy", matrix[live])
        for name, rows_of in collection.multivectors.items():
            manifest["multi"][name] = [np.asarray(rows_of[row]).tolist() for row in rows]
        for number, (name, column) in enumerate(collection.sparse_vectors.items()):
            stem = f"sparse-{number}"
            manifest["sparse"][name] = stem
            index_rows = [column.indices[row] for row in rows]
            value_rows = [column.values[row] for row in rows]
            lengths = np.fromiter((len(a) for a in index_rows), dtype=np.int64, count=len(rows))
            _save_array(folder / f"{stem}-lengths.npy", lengths)
            _save_array(folder / f"{stem}-indices.npy",
                        np.concatenate(index_rows) if rows else np.zeros(0, dtype=np.uint32))
            _save_array(folder / f"{stem}-values.npy",
                        np.concatenate(value_rows) if rows else np.zeros(0, dtype=np.float32))
        # Compact JSON holds no raw line break, so one payload a line.
        _write_synced(folder / "payloads.jsonl", b"\n".join(collection.payload.raw(row) for row in rows))
        _write_synced(folder / "manifest.json", json.dumps(manifest).encode())
        _sync_folder(folder)
        _write_synced(self._log_path(generation), b"")
        temporary = self.folder / (CURRENT + ".tmp")
        _write_synced(temporary, str(generation).encode())
        os.replace(temporary, self.folder / CURRENT)
        _sync_folder(self.folder)
        self.generation = generation
        self.snapshot_points = len(rows)
