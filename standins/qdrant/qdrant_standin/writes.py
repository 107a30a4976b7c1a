"""Upserts as arrays: a request body read once into columns, and the same columns as a log record.

The vector store upserts batches of points, each with a dense vector, a sparse vector and a
payload. Building qdrant-client's models point by point and applying them one by one costs more
than everything else a write does, so such a body is read once into a few arrays here, on the
request thread: by the native reader (_upsert_reader), whose numbers never become objects, and
by the JSON parser where that reader is not built or leaves the body alone. Anything this module is not sure of (another shape,
a field it does not know, a number of the wrong kind, an id in a spelling the engine would
rewrite) leaves the body to the models' parse, which answers exactly as it always did; what does
not fit the collection is found on the engine thread and goes the same way."""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from itertools import chain
from typing import Any

import numpy as np
import pydantic_core
from qdrant_client import models
from qdrant_client.local.utils import _CANONICAL_UUID

from .collection import encode_payload
from .storage import narrowed

try:
    from ._upsert_reader import read_upsert
except ImportError:  # built without the native reader: the JSON parser reads every body
    read_upsert = None

POINT_KEYS = {"id", "vector", "payload"}
BODY_KEYS = {"points", "update_filter"}
MAX_ID = 2 ** 64


@dataclass
class DenseRows:
    present: np.ndarray  # bool, one per point
    values: np.ndarray  # one row per present point, as sent: float32 where that holds them exactly, else float64


@dataclass
class SparseRows:
    present: np.ndarray  # bool, one per point
    lengths: np.ndarray  # int64, one per present point
    indices: np.ndarray  # uint32, the present points' indices end to end, ascending within a point
    values: np.ndarray  # float64, in the same order


@dataclass
class Rows:
    """Points to upsert, by column: ids (as the engine normalises them), payloads as compact
    JSON, and each vector name's column."""
    ids: list
    payloads: list[bytes]
    dense: dict[str, DenseRows] = field(default_factory=dict)
    sparse: dict[str, SparseRows] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.ids)

    def subset(self, keep: np.ndarray) -> "Rows":
        """The points where `keep` holds, in order."""
        chosen = np.flatnonzero(keep).tolist()
        rows = Rows([self.ids[i] for i in chosen], [self.payloads[i] for i in chosen])
        for name, column in self.dense.items():
            rows.dense[name] = DenseRows(column.present[keep], column.values[keep[column.present]])
        for name, column in self.sparse.items():
            kept = keep[column.present]
            owners = np.repeat(kept, column.lengths)
            rows.sparse[name] = SparseRows(column.present[keep], column.lengths[kept], column.indices[owners],
                                             column.values[owners])
        return rows


@dataclass
class Upsert:
    rows: Rows
    # The points came with a bare vector (the collection's one unnamed vector).
    unnamed: bool
    update_filter: models.Filter | None


def holds_non_finite(value: Any) -> bool:
    if isinstance(value, float):
        return not math.isfinite(value)
    if isinstance(value, dict):
        return any(holds_non_finite(item) for item in value.values())
    if isinstance(value, list):
        return any(holds_non_finite(item) for item in value)
    return False


class NotFast(Exception):
    """The body is left to the models' parse."""


def _dense(rows: list[list], bools_possible: bool) -> np.ndarray:
    # numpy takes a boolean for a number: looked for only when the body holds one somewhere.
    if bools_possible and bool in set(map(type, chain.from_iterable(rows))):
        raise NotFast
    values = np.array(rows)  # a ragged, nested or non-numeric row gives no 2-d float or int array
    if values.ndim != 2 or values.dtype.kind not in "fi" or not np.isfinite(values).all():
        raise NotFast
    return narrowed(values.astype(np.float64, copy=False))


def _sparse(vectors: list[dict]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    all_indices, all_values, lengths = [], [], []
    for vector in vectors:
        if type(vector) is not dict or vector.keys() != {"indices", "values"}:
            raise NotFast
        indices, values = vector["indices"], vector["values"]
        if type(indices) is not list or type(values) is not list or len(indices) != len(values):
            raise NotFast
        all_indices.extend(indices)
        all_values.extend(values)
        lengths.append(len(indices))
    if set(map(type, all_indices)) - {int} or set(map(type, all_values)) - {int, float}:
        raise NotFast
    indices = np.array(all_indices, dtype=np.int64) if all_indices else np.zeros(0, np.int64)
    values = np.array(all_values, dtype=np.float64) if all_values else np.zeros(0, np.float64)
    return _sparse_arrays(np.array(lengths, dtype=np.int64), indices, values)


def _sparse_arrays(lengths_array: np.ndarray, indices: np.ndarray,
                   values: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    if not np.isfinite(values).all():
        raise NotFast
    if len(indices) and (indices.min() < 0 or indices.max() >= 2 ** 32):
        raise NotFast
    # Ascending within each point (the engine sorts, and refuses repeats): a point not in order
    # is sorted by a stable sort on (point, index), then repeats are looked for.
    owners = np.repeat(np.arange(len(lengths_array)), lengths_array)
    steps = np.diff(indices)
    same_point = np.diff(owners) == 0
    if np.any(steps[same_point] <= 0):
        order = np.lexsort((indices, owners))
        indices, values = indices[order], values[order]
        if np.any(np.diff(indices)[same_point] == 0):
            raise NotFast
    return lengths_array, indices.astype(np.uint32), values


def prepare_upsert(body: bytes) -> Upsert | None:
    """The body as columns, or None to leave it to the models' parse (which also refuses a
    non-finite number with the message it always gave)."""
    if read_upsert is not None:
        columns = read_upsert(body)
        if columns is not None:
            return _or_none(_from_columns, columns)
    return _or_none(_prepare, body)


def prepare_upsert_python(body: bytes) -> Upsert | None:
    """The same by the JSON parser alone (the native reader's reference)."""
    return _or_none(_prepare, body)


def _or_none(read, given) -> Upsert | None:
    try:
        return read(given)
    except (NotFast, ValueError, TypeError, OverflowError, KeyError):
        return None


def _from_columns(columns: tuple) -> Upsert:
    """The native reader's columns: its numbers already as arrays, its payloads as compact JSON
    that decodes to what the body held."""
    ids, payloads, unnamed, dense, sparse, update_filter = columns
    rows = Rows(ids, payloads)
    for name, present, values in dense:
        rows.dense[name] = DenseRows(present, values)
    for name, present, lengths, indices, values in sparse:
        rows.sparse[name] = SparseRows(present, *_sparse_arrays(lengths, indices, values))
    if update_filter is not None:
        update_filter = _filter(pydantic_core.from_json(update_filter))
    return Upsert(rows, unnamed, update_filter)


def _filter(update_filter: dict) -> models.Filter:
    if holds_non_finite(update_filter):
        raise NotFast
    return models.Filter.model_validate_json(pydantic_core.to_json(update_filter))


def _prepare(body: bytes) -> Upsert:
    # The parser refuses Infinity and NaN; a number that overflows reads as an infinity, which
    # the checks below find.
    document = pydantic_core.from_json(body, allow_inf_nan=False)
    if type(document) is not dict or not document.keys() <= BODY_KEYS or "points" not in document:
        raise NotFast
    points = document["points"]
    update_filter = document.get("update_filter")
    if type(points) is not list or not points or (update_filter is not None and type(update_filter) is not dict):
        raise NotFast
    bools_possible = b"true" in body or b"false" in body
    ids, payloads = [], []
    named: dict[str, list[tuple[int, Any]]] = {}
    unnamed = None
    for position, point in enumerate(points):
        if type(point) is not dict or not point.keys() <= POINT_KEYS or "id" not in point or "vector" not in point:
            raise NotFast
        point_id = point["id"]
        kind = type(point_id)
        if kind is int:
            if not 0 <= point_id < MAX_ID:
                raise NotFast
        elif kind is not str or _CANONICAL_UUID.fullmatch(point_id) is None:
            raise NotFast
        ids.append(point_id)
        payload = point.get("payload")
        if payload is None:
            payload = {}
        elif type(payload) is not dict:
            raise NotFast
        raw = encode_payload(payload)  # spells a non-finite number as Infinity or NaN
        if (b"Infinity" in raw or b"NaN" in raw) and holds_non_finite(payload):
            raise NotFast
        payloads.append(raw)
        vector = point["vector"]
        if type(vector) is list:
            vector = {"": vector}
            if unnamed is False:
                raise NotFast
            unnamed = True
        elif type(vector) is dict:
            if unnamed:
                raise NotFast
            unnamed = False
        else:
            raise NotFast
        for name, value in vector.items():
            named.setdefault(name, []).append((position, value))
    rows = Rows(ids, payloads)
    count = len(ids)
    for name, given in named.items():
        present = np.zeros(count, dtype=bool)
        present[[position for position, _ in given]] = True
        values = [value for _, value in given]
        kinds = set(map(type, values))
        if kinds == {list}:
            rows.dense[name] = DenseRows(present, _dense(values, bools_possible))
        elif kinds == {dict}:
            rows.sparse[name] = SparseRows(present, *_sparse(values))
        else:
            raise NotFast
    if update_filter is not None:
        update_filter = _filter(update_filter)
    return Upsert(rows, bool(unnamed), update_filter)
