"""The native upsert reader against the JSON parser's: the same columns, bit for bit, for every
body it takes, and the body left to the parser for everything outside its shape."""
from __future__ import annotations

import json

import numpy as np
import pytest
from qdrant_standin import writes
from qdrant_standin._upsert_reader import read_upsert
from qdrant_standin.collection import decode_payload

U1 = "0b8e7c1a-3f4d-4e5f-8a9b-0c1d2e3f4a5b"


def point(id=1, dense="[0.5, -1, 2.25]", sparse='{"indices": [3, 1], "values": [0.25, 2]}', payload='{"a": 1}'):
    return f'{{"id": {id}, "vector": {{"dense": {dense}, "sparse": {sparse}}}, "payload": {payload}}}'


def body(*points: str, extra: str = "") -> bytes:
    return f'{{"points": [{", ".join(points)}]{extra}}}'.encode()


# (case, body, whether the native reader takes it; the arrays' own checks may still refuse it)
CASES = [
    ("plain", body(point(), point(id=f'"{U1}"')), True),
    ("ints in vectors", body(point(dense="[1, -2, 3]", sparse='{"indices": [0], "values": [7]}')), True),
    ("signed zeros", body(point(dense="[-0.0, -0, 0]")), True),
    ("subnormals and underflow", body(point(dense="[5e-324, 2.2250738585072011e-308, 1e-400]")), True),
    ("long mantissas", body(point(dense="[0.1000000000000000055511151231257827021181583404541015625, "
                                         "1.00000000000000011102230246251565404236316680908203125, 3.4028236e38]")), True),
    ("largest id", body(point(id=2 ** 64 - 1)), True),
    ("bare vectors", body('{"id": 1, "vector": [1, 2]}', '{"id": 2, "vector": [3.5, 4], "payload": null}'), True),
    ("names missing on some points", body(point(), '{"id": 2, "vector": {"sparse": {"indices": [], "values": []}}}',
                                          '{"id": 3, "vector": {}}'), True),
    ("unicode and escaped payload texts",
     body(point(payload='{"t": "é 😀 \\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/ \\u0000", "é": "\\u2028"}')), True),
    ("nested payload values",
     body(point(payload='{"a": {"b": [1, 2.5, {"c": null}, true, false]}, "f": 1e20, "g": 1E+2, "h": 1.0, '
                        '"i": -0.0, "j": -0, "k": 18446744073709551615, "l": 5e-324, "m": []}')), True),
    ("repeated payload key", body(point(payload='{"a": 1, "b": 2, "a": [3]}')), True),
    ("pretty-printed", json.dumps(json.loads(body(point(), point(id=2))), indent=2).encode(), True),
    ("update filter", body(point(), extra=', "update_filter": {"must": [{"key": "a", "match": {"value": 1}}]}'), True),
    ("null update filter", body(point(), extra=', "update_filter": null'), True),
    ("unsorted sparse", body(point(sparse='{"values": [1.5, 2.5, 3.5], "indices": [9, 2, 5]}')), True),
    ("repeated sparse index", body(point(sparse='{"indices": [2, 2], "values": [1, 2]}')), True),
    ("sparse index past 32 bits", body(point(sparse='{"indices": [4294967296], "values": [1]}')), True),
    ("negative sparse index", body(point(sparse='{"indices": [-1], "values": [1]}')), True),
    ("Infinity", body(point(dense="[Infinity, 1, 2]")), False),
    ("NaN", body(point(dense="[NaN, 1, 2]")), False),
    ("overflow in a vector", body(point(dense="[1e999, 1, 2]")), False),
    ("overflow in a payload", body(point(payload='{"a": 1e999}')), False),
    ("overflow in sparse values", body(point(sparse='{"indices": [1], "values": [-1e400]}')), False),
    ("wrong length", body(point(), point(id=2, dense="[1, 2]")), False),
    ("string in a vector", body(point(dense='[1, "2", 3]')), False),
    ("boolean in a vector", body(point(dense="[1, true, 3]")), False),
    ("nested vector", body(point(dense="[[1], [2], [3]]")), False),
    ("integer past 64 bits in a vector", body(point(dense="[1, 2, 18446744073709551616]")), False),
    ("unsigned integer in a vector", body(point(dense="[1, 2, 9223372036854775808]")), False),
    ("float sparse index", body(point(sparse='{"indices": [1.0], "values": [1]}')), False),
    ("sparse lengths differ", body(point(sparse='{"indices": [1, 2], "values": [1]}')), False),
    ("lone high surrogate", body(point(payload='{"t": "\\ud800"}')), False),
    ("lone low surrogate", body(point(payload='{"t": "x\\udc00"}')), False),
    ("high surrogate then a letter", body(point(payload='{"t": "\\ud83d\\u0041"}')), False),
    ("payload not an object", body(point(payload="[1]")), False),
    ("negative id", body(point(id=-1)), False),
    ("float id", body(point(id="1.0")), False),
    ("id past 64 bits", body(point(id=2 ** 64)), False),
    ("uppercase uuid", body(point(id=f'"{U1.upper()}"')), False),
    ("repeated id key", body('{"id": 1, "id": 2, "vector": [1]}'), False),
    ("repeated vector name", body('{"id": 1, "vector": {"d": [1], "d": [2]}}'), False),
    ("extra point field", body('{"id": 1, "vector": [1], "shard_key": "a"}'), False),
    ("extra body field", body(point(), extra=', "shard_key": "a"'), False),
    ("bare and named vectors mixed", body('{"id": 1, "vector": [1]}', '{"id": 2, "vector": {"": [1]}}'), False),
    ("dense and sparse under one name", body('{"id": 1, "vector": {"d": [1]}}',
                                             '{"id": 2, "vector": {"d": {"indices": [], "values": []}}}'), False),
    ("no points", b'{"points": []}', False),
    ("a batch", b'{"batch": {"ids": [1], "vectors": [[1]]}}', False),
    ("not JSON", b'{"points": [', False),
]


def columns(upsert: writes.Upsert | None):
    """Everything an upsert carries, in a form that compares exactly (float bits, int or float)."""
    if upsert is None:
        return None
    rows = upsert.rows
    return {
        "ids": [(type(i), i) for i in rows.ids],
        "payloads": [repr(decode_payload(raw)) for raw in rows.payloads],
        "unnamed": upsert.unnamed,
        "filter": upsert.update_filter,
        "dense": [(name, c.present.tolist(), c.values.dtype, c.values.shape, c.values.tobytes())
                  for name, c in rows.dense.items()],
        "sparse": [(name, c.present.tolist(), *((a.dtype, a.tobytes()) for a in (c.lengths, c.indices, c.values)))
                   for name, c in rows.sparse.items()],
    }


@pytest.mark.parametrize("text, takes", [(text, takes) for _, text, takes in CASES], ids=[case for case, _, _ in CASES])
def test_native_reader_gives_the_json_parsers_columns(text, takes):
    expected = columns(writes.prepare_upsert_python(text))
    assert (read_upsert(text) is not None) == takes
    prepared = writes.prepare_upsert(text)
    assert columns(prepared) == expected
    if prepared is not None:
        assert not any(b"\n" in raw for raw in prepared.rows.payloads)  # the payload file holds one a line
