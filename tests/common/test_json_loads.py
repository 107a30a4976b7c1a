"""qm::json_loads, the native JSON decoder every module uses, against the standard library's json.loads.

Each document is decoded both ways; the outcomes must match in type, value, key order, float bits
and, when json.loads raises, in the exception's type, message and position.
"""
from __future__ import annotations

import json
import random

import pytest

import _quillomar_coro_probe as probe


def shape(value):
    """A comparable picture of a decoded value: every type, every float bit, every key order."""
    if isinstance(value, dict):
        return ("dict", [(type(key), key, shape(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [shape(item) for item in value])
    if isinstance(value, float):
        return ("float", value.hex())
    return (type(value), value)


def outcome(loads, document):
    try:
        return shape(loads(document))
    except Exception as error:  # noqa: BLE001 - the exception is what is compared
        return (type(error), str(error), getattr(error, "pos", None))


class Text(str):
    pass


DOCUMENTS = [
    '{"a": 1, "b": [true, false, null], "c": {"d": -2.5e-3, "e": ""}}',
    ' \t\n\r[1, [], {}, [[]], {"": {}}] \n',
    '{"a": 1, "b": 2, "a": 3}',
    '{"k": 1, "x": {"k": 2, "k": {"k": 3}}, "k": 4}',
    # integers: 64-bit edges, wider than 64 bits, negative zero
    "0", "-0", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
    "18446744073709551616", "-9223372036854775809", "[123456789012345678901234567890, 1]",
    # floats: signed zero, overflow, underflow, subnormals, rounding of long mantissas
    "-0.0", "-0e0", "1e400", "-1e400", "[1e-400, -1e-400]", "2.4703282292062328e-324", "4.9e-324",
    "1.7976931348623157e308", "1.7976931348623159e308", "0.1", "1E+2", "1e-7", "123456789012345678901234567890e-10",
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203126", "9007199254740993", "9007199254740993.0",
    "NaN", "Infinity", "-Infinity", '[NaN, 1, {"x": -Infinity}]',
    # texts: escapes, non-ASCII raw and escaped, surrogate pairs, lone surrogates, NUL, DEL
    r'"\"\\\/\b\f\n\r\t"', r'"\u00e9\u4e2d\ud83d\ude00"', '"é中😀"', '{"é": "ü", "e": "\\u00fc"}',
    r'"\ud800"', r'"\udc00x"', r'"\ud800\u0041"', r'["ok", "\udfff"]', r'"\u0000"', '"\x7f"', '"\ud800"',
    # whitespace json does not accept, trailing data, nesting
    "\x0c1", "1\x0b", "[1] x", "[" * 100 + "]" * 100, '{"a": ' * 100 + "1" + "}" * 100,
    "[" * 5000 + "]" * 5000, "[" * 20000 + "]" * 20000,
    # bytes: UTF-8, a byte order mark, UTF-16 and UTF-32, an encoded surrogate, invalid UTF-8
    b'{"a": [1, "\xc3\xa9"]}', b"\xef\xbb\xbf[1]", '[1, "é"]'.encode("utf-16"), '[1, "é"]'.encode("utf-16-le"),
    '{"a": 2}'.encode("utf-32"), '"x"'.encode("utf-32-be"), b"1\x00", b'"\xed\xa0\x80"', b'"\xc3"', b"\xff",
    bytearray(b"[1, 2]"), Text('{"a": [1]}'),
    # errors json reports with its own message and position
    "", "   ", "[1,]", '{"a" 1}', "1 2", '"a\x01"', "\ufeff[1]", "01", "[1", '{"a": 1,}', "nul", "-", ".5", "1.",
    None, 5, ["[]"],
]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda d: repr(d)[:40])
def test_decodes_as_json_loads_does(document):
    assert outcome(probe.json_loads, document) == outcome(json.loads, document)


def test_malformed_document_raises_json_decode_error():
    with pytest.raises(json.JSONDecodeError) as error:
        probe.json_loads('{"hits": [1, 2,]}')
    assert type(error.value) is json.JSONDecodeError
    assert (error.value.msg, error.value.lineno, error.value.colno) == ("Illegal trailing comma before end of array", 1, 15)


def test_repeated_keys_are_one_object_per_document():
    records = probe.json_loads(json.dumps([{"name": i, "score": i / 3} for i in range(3)]))
    first, *others = records
    for record in others:
        assert all(a is b for a, b in zip(first, record))


def random_text(rng: random.Random) -> str:
    alphabet = rng.choice([
        "abcxyz _-",
        "\"\\/\b\f\n\r\t\x00\x1f\x7f",
        "éüß中文🙂\u2028\ufeff",
        "a\ud800\udc00\udfff",  # lone surrogates, which json.dumps writes out raw or as escapes
    ])
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))


def random_number(rng: random.Random):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.randrange(-(2 ** 70), 2 ** 70)
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return rng.choice([0.0, -0.0, 5e-324, 1.7976931348623157e308, float("inf"), float("nan")])
    if kind == 4:
        return float.fromhex(f"{rng.choice('-+')}0x1.{rng.getrandbits(52):013x}p{rng.randrange(-1074, 1024)}")
    return rng.getrandbits(64) * rng.choice([1, -1])


def random_value(rng: random.Random, depth: int = 0):
    kind = rng.randrange(7 if depth < 5 else 4)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2):
        return random_number(rng)
    if kind == 3:
        return random_text(rng)
    if kind in (4, 5):
        return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(6))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("as_bytes", [False, True])
def test_random_documents_decode_as_json_loads_does(ensure_ascii, as_bytes):
    rng = random.Random(f"{ensure_ascii}-{as_bytes}")
    for _ in range(400):
        document = json.dumps(random_value(rng), ensure_ascii=ensure_ascii, indent=rng.choice([None, 1]))
        if as_bytes:
            document = document.encode("utf-8", "surrogatepass")
        assert outcome(probe.json_loads, document) == outcome(json.loads, document), document

