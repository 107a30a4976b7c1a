"""The stand-in's number writer: every number reads back as the same value of its own width, a
whole float still reads as a float, and the shortest form is the one written."""
from __future__ import annotations

import json

import numpy as np
import pytest
from qdrant_standin._json_numbers import array_json, rows_json

F32 = np.finfo(np.float32)
EDGES = [0.0, -0.0, 1.0, -2.0, 0.1, 1e-5, 1e20, 3.0e38, F32.max, F32.tiny, F32.smallest_subnormal, 16777217.0]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_floats_read_back_as_the_same_numbers_of_their_width(dtype):
    scales = 10.0 ** np.arange(-20, 20, 8).repeat(1000)
    values = np.concatenate([np.array(EDGES, dtype=dtype),
                             (np.random.default_rng(3).standard_normal(5000) * scales).astype(dtype)])
    for text in (array_json(values), *rows_json(values[:5000].reshape(50, -1))):
        assert all(isinstance(number, float) for number in json.loads(text))
    back = np.array(json.loads(array_json(values)), dtype=np.float64).astype(dtype)
    assert back.tobytes() == values.tobytes()  # -0.0 included


def test_the_shortest_form_is_written():
    assert array_json(np.array([0.1, 1.0, -0.0, 1e20], dtype=np.float32)) == b"[0.1,1.0,-0.0,1e+20]"
    assert array_json(np.array([0.1], dtype=np.float64)) == b"[0.1]"
    assert rows_json(np.zeros((2, 0), dtype=np.float32)) == [b"[]", b"[]"]
    assert array_json(np.array([0, 4294967295], dtype=np.uint32)) == b"[0,4294967295]"
    assert array_json(np.array([-1, 2 ** 62], dtype=np.int64)) == b"[-1,4611686018427387904]"
    with pytest.raises(TypeError):
        array_json(np.array([1], dtype=np.int8))
