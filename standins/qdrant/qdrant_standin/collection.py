"""A collection of the in-process engine, with the project's query shapes kept off its per-point
Python paths.

The engine (qdrant-client's LocalCollection) stays the model: its validation, its errors, its
handling of every request shape. What it does point by point in Python is done here on arrays:

- a filter of match conditions on top-level payload fields (all the vector store sends) is
  answered from a value index per field, one integer code per point, kept up to date from the
  points written since it was last read;
- dense queries score the vector matrix in one product, sparse queries read an inverted index of
  the sparse vectors, and only the best `limit + offset` candidates are ordered;
- scrolling by id walks an id order kept between pages instead of sorting every id each page;
- sparse vectors are held as two small arrays per point, not as lists of Python numbers;
- upserts read into columns (writes.py) and deletes are applied to the arrays and the document
  frequencies in bulk, one log record a request, each value stored exactly as the engine's own
  upsert stores it.

Anything else (other conditions, recommend, discover, formulas, ...) goes to the engine's own
code, which reads the same data."""
from __future__ import annotations

import bisect
import json
import re
from collections import defaultdict
from typing import TYPE_CHECKING, Any, Iterator

import numpy as np
import pydantic_core
from qdrant_client import models
from qdrant_client._pydantic_compat import construct
from qdrant_client.http.models import SparseVector
from qdrant_client.local.distances import DistanceOrder, distance_to_order
from qdrant_client.local.local_collection import DEFAULT_VECTOR_NAME, LocalCollection
from qdrant_client.local.payload_filters import check_filter, validate_filter
from qdrant_client.local.sparse import sort_sparse_vector, validate_sparse_vector
from qdrant_client.local.utils import normalize_point_id

from ._json_numbers import array_json, rows_json
from .storage import FolderStore, narrowed

if TYPE_CHECKING:
    from .writes import Rows, Upsert

EPSILON = 1.1920929e-7  # the engine's own guard against a zero norm
# What a stored payload's JSON holds only when reading and writing it again would change it: the
# constants a non-finite number is stored as, and the escape of a lone surrogate.
_NOT_PLAIN_JSON = re.compile(rb"Infinity|NaN|\\u[dD][89a-fA-F]")


# Payloads ---------------------------------------------------------------------------------------
def encode_payload(payload: Any) -> bytes:
    try:
        return pydantic_core.to_json(payload, inf_nan_mode="constants")
    except (ValueError, TypeError, UnicodeEncodeError):  # a text the encoder refuses (a lone surrogate)
        return json.dumps(payload, separators=(",", ":")).encode()


def decode_payload(raw: bytes) -> Any:
    try:
        return pydantic_core.from_json(raw)
    except ValueError:
        return json.loads(raw)


class TrackedPayloads(list):
    """The payload list, each payload held as its compact JSON (a third of the memory of the
    objects) and decoded when read; it remembers which rows were written since the value indexes
    last read it. The engine replaces a row's payload whole (it never edits one in place)."""

    def __init__(self, payloads=(), encoded: bool = False):
        super().__init__(payloads if encoded else map(encode_payload, payloads))
        self.dirty: set[int] = set()

    def raw(self, index: int) -> bytes:
        return super().__getitem__(index)

    def __getitem__(self, index):  # type: ignore[override]
        if isinstance(index, slice):
            return [decode_payload(raw) for raw in super().__getitem__(index)]
        return decode_payload(super().__getitem__(index))

    def __iter__(self):  # type: ignore[override]
        return map(decode_payload, super().__iter__())

    def __setitem__(self, index, value) -> None:  # type: ignore[override]
        if isinstance(index, slice):
            super().__setitem__(index, [encode_payload(item) for item in value])
            self.dirty.update(range(len(self)))
            return
        super().__setitem__(index, encode_payload(value))
        self.dirty.add(index if index >= 0 else len(self) + index)

    def append(self, value) -> None:  # type: ignore[override]
        self.dirty.add(len(self))
        super().append(encode_payload(value))

    def extend(self, values) -> None:  # type: ignore[override]
        self.extend_raw(map(encode_payload, values))

    def extend_raw(self, raws) -> None:
        start = len(self)
        super().extend(raws)
        self.dirty.update(range(start, len(self)))

    def set_raw(self, index: int, raw: bytes) -> None:
        super().__setitem__(index, raw)
        self.dirty.add(index)


NO_VALUE = -1  # the field is missing, null, an object or a float: no match condition selects it
MANY = -2  # the field holds a list: its values are kept aside


def _tagged(value: Any) -> tuple[str, Any] | None:
    """A payload value as exact match compares it: booleans, integers and texts are distinct
    kinds (True is not 1), and floats never match."""
    if isinstance(value, bool):
        return ("b", value)
    if isinstance(value, int):
        return ("i", value)
    if isinstance(value, str):
        return ("s", value)
    return None


class ValueIndex:
    """One top-level payload field: a code per row for its one matchable value."""

    def __init__(self, key: str):
        self.key = key
        self.codes_of: dict[tuple[str, Any], int] = {}
        self.codes = np.full(0, NO_VALUE, dtype=np.int32)
        self.lists: dict[int, set[int]] = {}  # row -> codes, for a field that holds a list

    def _code(self, tagged: tuple[str, Any]) -> int:
        code = self.codes_of.get(tagged)
        if code is None:
            code = self.codes_of[tagged] = len(self.codes_of)
        return code

    def update(self, payloads: list, rows) -> None:
        if len(self.codes) < len(payloads):
            grown = np.full(max(len(payloads), 2 * len(self.codes)), NO_VALUE, dtype=np.int32)
            grown[:len(self.codes)] = self.codes
            self.codes = grown
        key = self.key
        for row in rows:
            value = payloads[row].get(key)
            self.lists.pop(row, None)
            if isinstance(value, list):
                self.codes[row] = MANY
                self.lists[row] = {self._code(t) for t in map(_tagged, value) if t is not None}
            else:
                tagged = _tagged(value)
                self.codes[row] = NO_VALUE if tagged is None else self._code(tagged)

    def matching(self, values: list[Any], size: int) -> np.ndarray:
        wanted = [code for code in (self.codes_of.get(t) for t in map(_tagged, values) if t is not None)
                  if code is not None]
        codes = self.codes[:size]
        if not wanted:
            mask = np.zeros(size, dtype=bool)
        elif len(wanted) == 1:
            mask = codes == wanted[0]
        else:
            mask = np.isin(codes, wanted)
        if self.lists and wanted:
            chosen = set(wanted)
            for row, held in self.lists.items():
                if row < size and not held.isdisjoint(chosen):
                    mask[row] = True
        return mask


def _simple_key(key: str) -> bool:
    return bool(key) and all(c.isalnum() or c in "_-" for c in key) and key.isascii()


class Unsupported(Exception):
    """A filter this module does not answer from its indexes: the engine's own code answers."""


# Sparse vectors ---------------------------------------------------------------------------------
def _compact(indices, values) -> tuple[np.ndarray, np.ndarray]:
    """A sparse vector as two arrays, in the narrowest types that hold it exactly."""
    index_array = np.asarray(indices, dtype=np.int64)
    if len(index_array) == 0 or (index_array.min() >= 0 and index_array.max() < 2 ** 32):
        index_array = index_array.astype(np.uint32)
    return index_array, narrowed(np.asarray(values, dtype=np.float64))


class SparseColumn:
    """The sparse vectors of one name, a pair of arrays per row, as the engine's list of
    SparseVector (read, write, append, slice, iterate) plus an inverted index for scoring."""

    def __init__(self, vectors=()):
        self.indices: list[np.ndarray] = []
        self.values: list[np.ndarray] = []
        self._index: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray] | None = None
        self._indexed = 0  # rows [0, _indexed) are in the inverted index, unless changed since
        self._changed: set[int] = set()
        for vector in vectors:
            self.append(vector)

    @classmethod
    def from_arrays(cls, indices: list[np.ndarray], values: list[np.ndarray]) -> "SparseColumn":
        column = cls()
        column.indices, column.values = indices, values
        return column

    def __len__(self) -> int:
        return len(self.indices)

    def _vector(self, row: int) -> SparseVector:
        return construct(SparseVector, indices=self.indices[row].tolist(), values=self.values[row].tolist())

    def __getitem__(self, item):
        if isinstance(item, slice):
            return [self._vector(row) for row in range(*item.indices(len(self)))]
        return self._vector(item if item >= 0 else len(self) + item)

    def __iter__(self) -> Iterator[SparseVector]:
        return (self._vector(row) for row in range(len(self)))

    def __setitem__(self, row: int, vector: SparseVector) -> None:
        self.set_arrays(row if row >= 0 else len(self) + row, *_compact(vector.indices, vector.values))

    def set_arrays(self, row: int, indices: np.ndarray, values: np.ndarray) -> None:
        self.indices[row], self.values[row] = indices, values
        if row < self._indexed:
            self._changed.add(row)

    def append(self, vector: SparseVector) -> None:
        self.extend_arrays([_compact(vector.indices, vector.values)])

    def extend_arrays(self, pairs: list[tuple[np.ndarray, np.ndarray]]) -> None:
        for indices, values in pairs:
            self.indices.append(indices)
            self.values.append(values)

    def _build(self) -> None:
        rows = len(self.indices)
        lengths = np.fromiter((len(a) for a in self.indices), dtype=np.int64, count=rows)
        all_indices = np.concatenate(self.indices).astype(np.int64) if rows else np.zeros(0, np.int64)
        all_values = np.concatenate(self.values) if rows else np.zeros(0, dtype=np.float32)
        owners = np.repeat(np.arange(rows, dtype=np.int32), lengths)
        order = np.argsort(all_indices, kind="stable")  # rows stay in order within a token
        tokens, starts = np.unique(all_indices[order], return_index=True)
        starts = np.append(starts, len(order))
        self._index = (tokens, starts, owners[order], all_values[order])
        self._indexed = rows
        self._changed = set()

    def dot(self, query_indices: np.ndarray, query_values: np.ndarray, size: int) -> tuple[np.ndarray, np.ndarray]:
        """Every row's dot product with the query (sorted indices), summed in the order of the
        indices as the engine sums it, and whether the row shares any index with it."""
        stale = len(self._changed) + (len(self.indices) - self._indexed)
        if self._index is None or stale > max(1024, self._indexed // 8):
            self._build()
        tokens, starts, owners, values = self._index  # type: ignore[misc]
        # As few arrays of the collection's size as the sums need: each is new memory, paid for
        # page by page on every query once it is past the allocator's mapping threshold.
        scores = None
        hits = np.zeros(size, dtype=bool)
        if len(tokens):
            found = np.searchsorted(tokens, query_indices)
            found = np.minimum(found, len(tokens) - 1)
            present = tokens[found] == query_indices
            parts_rows, parts_values = [], []
            for position, weight in zip(found[present], query_values[present]):
                begin, end = starts[position], starts[position + 1]
                parts_rows.append(owners[begin:end])
                parts_values.append(values[begin:end].astype(np.float64) * weight)
            if parts_rows:
                rows = np.concatenate(parts_rows)
                contributions = np.concatenate(parts_values)
                if len(rows) and rows.max() >= size:
                    keep = rows < size
                    rows, contributions = rows[keep], contributions[keep]
                scores = np.bincount(rows, weights=contributions, minlength=size)[:size]
                hits[rows] = True
        if scores is None:
            scores = np.zeros(size, dtype=np.float64)
        # Rows written since the index was built are scored one by one.
        late = sorted(self._changed) + list(range(self._indexed, min(len(self.indices), size)))
        for row in late:
            if row >= size:
                continue
            row_indices = self.indices[row].astype(np.int64)
            shared, in_row, in_query = np.intersect1d(row_indices, query_indices, assume_unique=True,
                                                      return_indices=True)
            total = 0.0
            for a, b in zip(self.values[row][in_row].astype(np.float64), query_values[in_query]):
                total += float(b) * float(a)
            scores[row] = total
            hits[row] = len(shared) > 0
        return scores, hits


EMPTY_SPARSE = (np.zeros(0, dtype=np.uint32), np.zeros(0, dtype=np.float32))


def _id_json(point_id: Any) -> bytes:
    return str(point_id).encode() if isinstance(point_id, int) else b'"' + str(point_id).encode() + b'"'


def _sparse_json(indices: np.ndarray, values: np.ndarray) -> bytes:
    # Held as _compact keeps them: uint32 or int64 indices, float32 or float64 values.
    return b'{"indices":' + array_json(indices) + b',"values":' + array_json(values) + b"}"


def _row_norms(matrix: np.ndarray) -> np.ndarray:
    # Row by row, as the engine takes each vector's norm: a product over the whole matrix may
    # sum in another order and round differently.
    return np.sqrt(np.array([row.dot(row) for row in matrix], dtype=matrix.dtype))


def _inserted(values: np.ndarray, cosine: bool) -> np.ndarray:
    """New points' dense vectors as the engine stores them: float32, then scaled by their float32
    norm when that is above EPSILON."""
    vectors = values.astype(np.float32)
    if cosine and len(vectors):
        norms = _row_norms(vectors)
        scaled = norms > EPSILON
        vectors[scaled] = vectors[scaled] / norms[scaled, None]
    return vectors


def _replaced(values: np.ndarray, cosine: bool) -> np.ndarray:
    """Replaced points' dense vectors as the engine stores them: scaled in float64 by their
    float64 norm when that is above EPSILON, then float32."""
    values = values.astype(np.float64)
    if cosine and len(values):
        norms = _row_norms(values)
        scaled = norms > EPSILON
        values[scaled] = values[scaled] / norms[scaled, None]
    return values.astype(np.float32)


def _split_rows(sparse) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """Each present point's indices and values, its values as float32 where every one of them
    is exact in it (as a point's own vector is kept)."""
    ends = np.cumsum(sparse.lengths).tolist()
    bounds = list(zip([0] + ends[:-1], ends))
    narrow = sparse.values.astype(np.float32)
    inexact = narrow.astype(np.float64) != sparse.values
    indices = [sparse.indices[start:end] for start, end in bounds]
    values = [narrow[start:end] for start, end in bounds]
    if inexact.any():
        owners = np.repeat(np.arange(len(sparse.lengths)), sparse.lengths)
        for row in np.unique(owners[inexact]).tolist():
            start, end = bounds[row]
            values[row] = sparse.values[start:end]
    return indices, values


# The collection ---------------------------------------------------------------------------------
class FastCollection(LocalCollection):
    def __init__(self, config: models.CreateCollection, location: str | None = None, **_: Any):
        self._value_indexes: dict[str, ValueIndex] = {}
        self._id_order: tuple[int, np.ndarray, np.ndarray, list] | None = None
        super().__init__(config, None)  # the engine's own files are not opened: the folder is ours
        self._adopt_containers()
        if location is not None:
            store = FolderStore(location)
            store.open_into(self)
            self._adopt_containers()
            self.persistent = True
            self.storage = store

    def upsert(self, points, update_filter=None, update_mode=None) -> None:
        incoming = (len(points.ids) if isinstance(points, models.Batch) and isinstance(points.ids, list)
                    else len(points) if isinstance(points, list) else 0)
        self._reserve(len(self.ids) + incoming)
        return super().upsert(points, update_filter=update_filter, update_mode=update_mode)

    def _reserve(self, needed: int) -> None:
        # Grown by half ahead of the batch, so that an index written in many batches copies each
        # matrix a few times, not once a batch. The rows ahead are left untouched (no row past
        # the points is read), so they take no memory until written.
        for name, matrix in self.vectors.items():
            if matrix.shape[0] < needed:
                grown = np.empty((needed + needed // 2 + 1, matrix.shape[1]), dtype=matrix.dtype)
                grown[:matrix.shape[0]] = matrix
                self.vectors[name] = grown

    # Writes by column ---------------------------------------------------------------------------
    def upsert_rows(self, upsert: Upsert) -> bool:
        """A prepared upsert (writes.py) applied as the engine applies its points, the update
        filter checked on each point that exists; False, with nothing changed, when the points
        do not fit this collection as they are (the engine's own upsert then says why)."""
        rows = upsert.rows
        if self.multivectors or len(set(rows.ids)) != len(rows):
            return False
        # Containers the engine made since (a vector name added holds its list) are taken over;
        # payloads through the value indexes, which start again from them.
        if not isinstance(self.payload, TrackedPayloads):
            self._sync_value_indexes()
        self._adopt_containers()
        if upsert.unnamed and list(self.vectors) != [DEFAULT_VECTOR_NAME]:
            return False
        for name, dense in rows.dense.items():
            if name not in self.vectors or dense.values.shape[1] != self.vectors[name].shape[1]:
                return False
        if not rows.sparse.keys() <= self.sparse_vectors.keys():
            return False
        update_filter = upsert.update_filter
        validate_filter(update_filter)
        found = [self.ids.get(point_id) for point_id in rows.ids]
        if update_filter is not None:
            keep = np.array([row is None or bool(self.deleted[row])
                             or check_filter(update_filter, self.payload[row], self.ids_inv[row],
                                             self._calculate_has_vector(row))
                             for row in found], dtype=bool)
            if not keep.all():
                rows = rows.subset(keep)
                found = [row for row, kept in zip(found, keep.tolist()) if kept]
        if len(rows):
            if isinstance(self.storage, FolderStore):
                self.storage.persist_rows(rows)  # stored before it is applied, as the engine does
            self.apply_rows(rows, found)
        return True

    def apply_rows(self, rows: Rows, found: list | None = None) -> None:
        """Writes the points (distinct ids, fitting the collection) as the engine's upsert would,
        by column: a new id takes the next row; an existing one (even a deleted one) is
        replaced in its row, its sparse vectors' document frequencies taken back first."""
        if found is None:
            found = [self.ids.get(point_id) for point_id in rows.ids]
        count = len(rows)
        new = np.fromiter((row is None for row in found), dtype=bool, count=count)
        start = len(self.ids_inv)
        added = int(np.count_nonzero(new))
        target = np.empty(count, dtype=np.int64)
        target[new] = np.arange(start, start + added)
        target[~new] = [row for row in found if row is not None]
        replaced = target[~new]

        # What replaced rows counted stops counting before any flag changes.
        for name, column in self.sparse_vectors.items():
            flags = self.deleted_per_vector[name]
            counting = replaced[(self.deleted[replaced] == 0) & (flags[replaced] == 0)]
            if len(counting):
                self._count_terms(name, np.concatenate([column.indices[row] for row in counting.tolist()]), -1)

        for position in np.flatnonzero(new).tolist():
            point_id = rows.ids[position]
            self.ids[point_id] = len(self.ids_inv)
            self.ids_inv.append(point_id)
        payloads = rows.payloads
        self.payload.extend_raw([payloads[position] for position in np.flatnonzero(new).tolist()])
        for position, row in zip(np.flatnonzero(~new).tolist(), replaced.tolist()):
            self.payload.set_raw(row, payloads[position])
        self.deleted = np.concatenate([self.deleted, np.zeros(added, dtype=self.deleted.dtype)])
        for name, flags in self.deleted_per_vector.items():
            self.deleted_per_vector[name] = np.concatenate([flags, np.zeros(added, dtype=flags.dtype)])

        self._reserve(start + added)
        for name, matrix in self.vectors.items():
            dense = rows.dense.get(name)
            present = dense.present if dense is not None else np.zeros(count, dtype=bool)
            self.deleted_per_vector[name][target] = ~present
            matrix[target[new & ~present]] = 1.0  # the engine's stand-in for a missing vector
            if dense is None:
                continue
            inserted = new[present]
            cosine = self.get_vector_params(name).distance == models.Distance.COSINE
            matrix[target[present & new]] = _inserted(dense.values[inserted], cosine)
            matrix[target[present & ~new]] = _replaced(dense.values[~inserted], cosine)

        for name, column in self.sparse_vectors.items():
            sparse = rows.sparse.get(name)
            present = sparse.present if sparse is not None else np.zeros(count, dtype=bool)
            self.deleted_per_vector[name][target] = ~present
            indices, values = _split_rows(sparse) if sparse is not None else ([], [])
            by_position: list[tuple[np.ndarray, np.ndarray]] = [EMPTY_SPARSE] * count
            for position, pair in zip(np.flatnonzero(present).tolist(), zip(indices, values)):
                by_position[position] = pair
            column.extend_arrays([by_position[p] for p in np.flatnonzero(new).tolist()])
            for position, row in zip(np.flatnonzero(present & ~new).tolist(), target[present & ~new].tolist()):
                column.set_arrays(row, *by_position[position])
            if sparse is not None and len(sparse.indices):
                self._count_terms(name, sparse.indices, 1)
        self.deleted[target] = 0

    def _count_terms(self, name: str, indices: np.ndarray, step: int) -> None:
        """The document frequencies of the sparse vector `name`, up or down by one per term."""
        frequencies = self.sparse_vectors_idf.setdefault(name, defaultdict(int))
        tokens, counts = np.unique(indices, return_counts=True)
        for token, number in zip(tokens.tolist(), counts.tolist()):
            frequencies[token] += step * number

    def _filter_to_ids(self, delete_filter: models.Filter) -> list:
        mask = self._payload_and_non_deleted_mask(delete_filter)
        return [self.ids_inv[row] for row in np.flatnonzero(mask).tolist()]

    def _delete_ids(self, ids: list) -> None:
        known = [point_id for point_id in ids if point_id in self.ids]
        if not known:
            return
        if isinstance(self.storage, FolderStore):
            self.storage.delete_many(known)  # stored before the points are hidden, as the engine does
        rows = np.unique(np.fromiter((self.ids[point_id] for point_id in known), dtype=np.int64, count=len(known)))
        for name, column in self.sparse_vectors.items():
            counting = rows[(self.deleted[rows] == 0) & (self.deleted_per_vector[name][rows] == 0)]
            if len(counting):
                self._count_terms(name, np.concatenate([column.indices[row] for row in counting.tolist()]), -1)
        self.deleted[rows] = 1

    def _persist_by_id(self, point_id, payload=None, vectors=None) -> None:
        # A payload write stores the payload alone: its vectors are as they were.
        if isinstance(self.storage, FolderStore) and payload is not None and not vectors:
            self.storage.persist_payload(point_id, payload)
        else:
            super()._persist_by_id(point_id, payload, vectors)

    def replay_payload(self, point_id: Any, payload: Any) -> None:
        row = self.ids.get(point_id)
        if row is not None:
            self.payload[row] = payload

    def flush(self) -> None:
        if isinstance(self.storage, FolderStore):
            self.storage.flush()

    def _get_payload(self, idx: int, with_payload=True, return_copy: bool = True):
        # A payload read from its JSON is already the caller's own: the engine's copy of it is
        # only work, and so is reading one that is not asked for.
        if with_payload is False or with_payload is None:
            return None
        fresh = isinstance(self.payload, TrackedPayloads)
        return super()._get_payload(idx, with_payload, return_copy=return_copy and not fresh)

    def _adopt_containers(self) -> None:
        """The engine's containers swapped for ones that track writes and hold vectors compactly."""
        if not isinstance(self.payload, TrackedPayloads):
            self.payload = TrackedPayloads(self.payload)
        for name, column in list(self.sparse_vectors.items()):
            if not isinstance(column, SparseColumn):
                self.sparse_vectors[name] = SparseColumn(column)

    # Filters ------------------------------------------------------------------------------------
    def _value_index(self, key: str) -> ValueIndex:
        index = self._value_indexes.get(key)
        if index is None:
            index = self._value_indexes[key] = ValueIndex(key)
            index.update(self.payload, range(len(self.payload)))
        return index

    def _sync_value_indexes(self) -> None:
        payloads = self.payload
        if not isinstance(payloads, TrackedPayloads):
            self._adopt_containers()
            self._value_indexes.clear()
            return
        if payloads.dirty:
            rows = sorted(payloads.dirty)
            payloads.dirty = set()
            for index in self._value_indexes.values():
                index.update(payloads, rows)

    def _condition_mask(self, condition: Any, size: int) -> np.ndarray:
        if isinstance(condition, models.Filter):
            return self._filter_mask(condition, size)
        if isinstance(condition, models.FieldCondition) and _simple_key(condition.key):
            others = (condition.range, condition.geo_bounding_box, condition.geo_radius, condition.geo_polygon,
                      condition.values_count, condition.is_empty, condition.is_null)
            if all(other is None for other in others):
                match = condition.match
                if isinstance(match, models.MatchValue):
                    return self._value_index(condition.key).matching([match.value], size)
                if isinstance(match, models.MatchAny):
                    return self._value_index(condition.key).matching(list(match.any), size)
        raise Unsupported

    def _filter_mask(self, payload_filter: models.Filter, size: int) -> np.ndarray:
        def listed(conditions):
            return conditions if isinstance(conditions, list) else [conditions]

        if payload_filter.min_should is not None:
            raise Unsupported
        mask = np.ones(size, dtype=bool)
        if payload_filter.must is not None:
            for condition in listed(payload_filter.must):
                mask &= self._condition_mask(condition, size)
        if payload_filter.must_not is not None:
            for condition in listed(payload_filter.must_not):
                mask &= ~self._condition_mask(condition, size)
        if payload_filter.should is not None and listed(payload_filter.should):
            any_of = np.zeros(size, dtype=bool)
            for condition in listed(payload_filter.should):
                any_of |= self._condition_mask(condition, size)
            mask &= any_of
        return mask

    def _payload_and_non_deleted_mask(self, payload_filter: models.Filter | None,
                                      vector_name: str | None = None) -> np.ndarray:
        size = len(self.payload)
        if payload_filter is None:
            mask = self.deleted[:size] == 0  # the engine's flags turn integer as they grow
        else:
            validate_filter(payload_filter)
            self._sync_value_indexes()
            try:
                mask = self._filter_mask(payload_filter, size) & (self.deleted[:size] == 0)
            except Unsupported:
                return super()._payload_and_non_deleted_mask(payload_filter, vector_name)
        if vector_name is not None:
            mask &= self.deleted_per_vector[vector_name][:size] == 0
        return mask

    # Searching ----------------------------------------------------------------------------------
    def search(self, query_vector, query_filter=None, limit: int = 10, offset: int | None = None,
               with_payload=True, with_vectors=False, score_threshold: float | None = None,
               idf_corpus=None) -> list[models.ScoredPoint]:
        name, vector = self._resolve_query_vector_name(query_vector)
        size = len(self.payload)
        if isinstance(vector, SparseVector):
            if name not in self.sparse_vectors:
                raise ValueError(f"Sparse vector {name} is not found in the collection")
            validate_sparse_vector(vector)
            if self.config.sparse_vectors[name].modifier == models.Modifier.IDF:
                vector = self._rescore_idf(vector, name, idf_corpus)
            vector = sort_sparse_vector(vector)
            column = self.sparse_vectors[name]
            if not isinstance(column, SparseColumn):
                column = self.sparse_vectors[name] = SparseColumn(column)
            sums, hits = column.dot(np.asarray(vector.indices, dtype=np.int64),
                                    np.asarray(vector.values, dtype=np.float64), size)
            scores = sums.astype(np.float32)
            valid = self._payload_and_non_deleted_mask(query_filter, vector_name=name) & hits
            bigger_is_better = True
        elif isinstance(vector, np.ndarray) and vector.ndim == 1 and name in self.vectors:
            if np.isnan(vector).any():
                raise ValueError("Query vector must not contain NaN")
            distance = self.get_vector_params(name).distance
            matrix = self.vectors[name][:size]
            if distance == models.Distance.COSINE:
                norm = np.linalg.norm(vector)
                query = (vector / (norm if norm != 0.0 else EPSILON)).astype(np.float32)
                scores = matrix @ query
            elif distance == models.Distance.DOT:
                scores = matrix @ vector.astype(np.float32)
            else:
                return super().search(query_vector, query_filter, limit, offset, with_payload, with_vectors,
                                      score_threshold, idf_corpus)
            bigger_is_better = distance_to_order(distance) == DistanceOrder.BIGGER_IS_BETTER
            valid = self._payload_and_non_deleted_mask(query_filter, vector_name=name)
        else:
            return super().search(query_vector, query_filter, limit, offset, with_payload, with_vectors,
                                  score_threshold, idf_corpus)

        offset = offset or 0
        candidates = np.flatnonzero(valid)
        if score_threshold is not None:
            candidates = candidates[scores[candidates] > score_threshold]
        wanted = limit + offset
        keys = -scores[candidates] if bigger_is_better else scores[candidates]
        if wanted < len(candidates):
            best = np.argpartition(keys, wanted - 1)[:wanted]
            candidates, keys = candidates[best], keys[best]
        chosen = candidates[np.argsort(keys, kind="stable")][offset:wanted]
        return [construct(models.ScoredPoint, id=self.ids_inv[row], score=float(scores[row]), version=0,
                          payload=self._get_payload(row, with_payload), vector=self._get_vectors(row, with_vectors))
                for row in chosen.tolist()]

    # Scrolling ----------------------------------------------------------------------------------
    def _ordered_rows(self) -> tuple[np.ndarray, np.ndarray, list]:
        """Rows in the order of their ids (integers first, then UUID texts), the integer ids in
        that order, and the texts in theirs; rebuilt only when points were added."""
        count = len(self.ids_inv)
        if self._id_order is None or self._id_order[0] != count:
            numbered = [(row, point_id) for row, point_id in enumerate(self.ids_inv) if isinstance(point_id, int)]
            rows = np.fromiter((row for row, _ in numbered), dtype=np.int64, count=len(numbered))
            numbers = np.fromiter((point_id for _, point_id in numbered), dtype=np.uint64, count=len(numbered))
            order = np.argsort(numbers, kind="stable")
            texts = sorted((point_id, row) for row, point_id in enumerate(self.ids_inv) if isinstance(point_id, str))
            all_rows = np.concatenate([rows[order], np.fromiter((row for _, row in texts), dtype=np.int64,
                                                                count=len(texts))])
            self._id_order = (count, all_rows, numbers[order], [text for text, _ in texts])
        _, all_rows, numbers, texts = self._id_order
        return all_rows, numbers, texts

    def _scroll_rows(self, scroll_filter, limit: int, offset) -> tuple[list[int], Any]:
        """A page's rows in id order, and the id that starts the next page (None after the last)."""
        mask = self._payload_and_non_deleted_mask(scroll_filter)
        rows, numbers, texts = self._ordered_rows()
        start = 0
        if offset is not None:
            first = normalize_point_id(offset)
            if isinstance(first, int):
                start = int(np.searchsorted(numbers, np.uint64(first), side="left")) if first >= 0 else 0
            else:
                start = len(numbers) + bisect.bisect_left(texts, str(first))
        chosen: list[int] = []
        step = max(4 * (limit + 1), 4096)
        while start < len(rows) and len(chosen) < limit + 1:
            window = rows[start:start + step]
            chosen.extend(window[mask[window]][:limit + 1 - len(chosen)].tolist())
            start += step
        return chosen[:limit], (self.ids_inv[chosen[limit]] if len(chosen) > limit else None)

    def _scroll_by_id(self, scroll_filter=None, limit: int = 10, offset=None, with_payload=True,
                      with_vectors=False) -> tuple[list[models.Record], Any]:
        rows, next_id = self._scroll_rows(scroll_filter, limit, offset)
        records = [models.Record(id=self.ids_inv[row], payload=self._get_payload(row, with_payload),
                                 vector=self._get_vectors(row, with_vectors)) for row in rows]
        return records, next_id

    def scroll_json(self, scroll_filter, limit: int, offset, with_payload, with_vectors) -> list[bytes] | None:
        """A page of points by id as the parts of the answer's JSON (the scroll result the
        engine's models would give), to be joined once, with each float32 in its shortest form
        as a server that stores float32 writes it; None where the engine's models must make the
        page: a payload or vector selection, multivectors, an empty collection, or a payload the
        plain JSON of which is not the one stored (a non-finite number, a lone surrogate)."""
        if type(with_payload) is not bool or type(with_vectors) is not bool or self.multivectors or not self.ids:
            return None
        self._adopt_containers()
        rows, next_id = self._scroll_rows(scroll_filter, limit, offset)
        payloads = [self.payload.raw(row) for row in rows] if with_payload else None
        if payloads is not None and any(_NOT_PLAIN_JSON.search(raw) for raw in payloads):
            return None
        vectors = self._vectors_json(rows) if with_vectors else None
        parts = [b'{"points":[']
        for position, row in enumerate(rows):
            parts += [b'{"id":' if position == 0 else b',{"id":', _id_json(self.ids_inv[row])]
            if payloads is not None:
                parts += [b',"payload":', payloads[position]]
            if vectors is not None:
                parts += [b',"vector":', vectors[position]]
            parts.append(b"}")
        parts.append(b"]}" if next_id is None else b'],"next_page_offset":' + _id_json(next_id) + b"}")
        return parts

    def _vectors_json(self, rows: list[int]) -> list[bytes]:
        """Each row's vectors as the engine's `_get_vectors(row, True)` gives them, as JSON: the
        dense ones, then the sparse ones, each left out where the point has none; a lone
        unnamed dense vector bare."""
        chosen = np.asarray(rows, dtype=np.int64)
        dense = {name: rows_json(matrix[chosen]) for name, matrix in self.vectors.items()}
        names = {name: pydantic_core.to_json(name) for name in [*self.vectors, *self.sparse_vectors]}
        texts = []
        for position, row in enumerate(rows):
            present = [(name, dense[name][position]) for name in self.vectors
                       if not self.deleted_per_vector[name][row]]
            present += [(name, _sparse_json(column.indices[row], column.values[row]))
                        for name, column in self.sparse_vectors.items() if not self.deleted_per_vector[name][row]]
            if len(present) == 1 and present[0][0] == DEFAULT_VECTOR_NAME:
                texts.append(present[0][1])
            else:
                texts.append(b"{" + b",".join(names[name] + b":" + text for name, text in present) + b"}")
        return texts

    def count(self, count_filter=None) -> models.CountResult:
        return models.CountResult(count=int(np.count_nonzero(self._payload_and_non_deleted_mask(count_filter))))
