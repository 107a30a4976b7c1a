"""The request bodies the graph store's driver sends: the text json.dumps writes, made in C++."""
from __future__ import annotations

import collections
import json
import math

import pytest

import _quillomar_coro_probe as probe


def standard(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def deep_value(levels: int):
    value: object = "deep"
    for _ in range(levels):
        value = [value]
    return {"nested": value}


class Text(str):
    pass


class Number(int):
    def __repr__(self):
        return "7"


@pytest.mark.parametrize("value", [
    None, True, False, 0, -1, 2**63 - 1, -2**63, 2**64 + 5, -(10**40), 0.0, -0.0, 1.5, 1e16, 1e-7,
    123456789012345680.0, 0.1 + 0.2, math.inf, -math.inf, "", "plain", 'quote " slash \\ solidus /',
    "\b\f\n\r\t\x00\x1f\x7f", "é ü ß", "\u2028 \uffff", "emoji \U0001F600 end", "lone \ud800 surrogate",
    [], {}, (), [1, [2, [3, {}]]], (1, "two", None), {"a": 1, "b": [True, {"c": "ü"}]},
    {"_key": "k", "text": "def f():\n    return 'x'\n", "line": 3, "score": 0.25},
], ids=repr)
def test_the_same_text_as_json_dumps(value):
    text = probe.compact_json(value)
    assert type(text) is str and text.isascii()
    assert text == standard(value)


def test_nan_is_written_as_json_dumps_writes_it():
    assert probe.compact_json([math.nan]) == standard([math.nan]) == "[NaN]"


@pytest.mark.parametrize("value", [
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key"},   # keys json.dumps makes texts of
    Text("a subclass of str"), [Number(3)], collections.OrderedDict(b=1, a=2),
    deep_value(150),
], ids=["non-text keys", "str subclass", "int subclass", "dict subclass", "deep nesting"])
def test_other_types_are_written_by_json_dumps(value):
    assert probe.compact_json(value) == standard(value)


@pytest.mark.parametrize("value, error", [
    ({"when": object()}, TypeError), ({("tuple", "key"): 1}, TypeError), ([b"bytes"], TypeError),
], ids=["object", "tuple key", "bytes"])
def test_what_json_dumps_refuses_is_refused_alike(value, error):
    with pytest.raises(error) as ours:
        probe.compact_json(value)
    with pytest.raises(error) as theirs:
        standard(value)
    assert str(ours.value) == str(theirs.value)


def test_a_cycle_is_reported_as_json_dumps_reports_it():
    cycle: list = []
    cycle.append({"again": cycle})
    with pytest.raises(ValueError, match="Circular reference detected"):
        probe.compact_json(cycle)


def test_large_bodies_round_trip():
    documents = [{"_key": f"k{i}", "name": f"helper_{i}", "text": "x = 'ü'\n" * (i % 7), "line": i}
                 for i in range(5000)]
    assert json.loads(probe.compact_json(documents)) == documents
    assert probe.compact_json(documents) == standard(documents)
