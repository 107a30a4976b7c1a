"""The host's dense embedding stand-in: a batch gives, bit for bit, the vectors of the hashed bag
of words added up one token at a time."""
from __future__ import annotations

import hashlib
import math
import random
import struct

import pytest

from quillomar.embeddings import EmbeddingService, _tokens


def one_token_at_a_time(text: str, dimension: int) -> list[float]:
    vector = [0.0] * dimension
    for token in _tokens(text):
        digest = hashlib.blake2b(token.encode(), digest_size=8).digest()
        vector[int.from_bytes(digest[:4], "little") % dimension] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(value * value for value in vector))
    if norm == 0.0:
        vector[0] = 1.0
        return vector
    return [value / norm for value in vector]


def bits(vector: list[float]) -> bytes:
    return struct.pack(f"{len(vector)}d", *vector)


def code_like_texts(count: int) -> list[str]:
    rng = random.Random(5)
    words = ["parse", "HTTPServer", "read_config", "node", "typeInfo", "x1", "42", "ÄÖ", "self", "return", "if"]
    return [" ".join(rng.choice(words) + rng.choice(["", "(", ".", "_v2", "\n    "]) for _ in range(rng.randrange(60)))
            for _ in range(count)]


@pytest.mark.parametrize("dimension", [7, 384])
def test_batches_match_the_vectors_added_up_token_by_token(dimension):
    texts = ["", "   \n", "!!", "x", "parseHttpRequest parse_http_request", "ÄÖ ünïcode wörds", "a a a b",
             *code_like_texts(2500)]
    service = EmbeddingService(dimension)
    expected = [bits(one_token_at_a_time(text, dimension)) for text in texts]
    batch = service.encode_batch(texts)
    assert [bits(vector) for vector in batch] == expected
    assert all(type(value) is float for vector in batch for value in vector)
    # Alone, and again once every word is known.
    assert [bits(service.encode(text)) for text in texts[:50]] == expected[:50]
    assert [bits(vector) for vector in service.encode_batch(texts)] == expected
    assert service.encode_batch([]) == []
