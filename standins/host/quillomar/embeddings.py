"""The host's dense embedding service, without a model.

A text becomes a hashed bag of its words and code sub-tokens ("parseHttpRequest" and
"parse_http_request" both give "parse", "http", "request"), projected onto `dimension` signed
buckets and normalised to unit length: texts that share words get close vectors, and the same
text always gets the same vector.
"""
from __future__ import annotations

import hashlib
import math
import re

from quillomar.config import settings

_WORD = re.compile(r"[A-Za-z0-9]+")
_SUB_TOKEN = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")


def _tokens(text: str) -> list[str]:
    tokens = []
    for word in _WORD.findall(text):
        lowered = word.lower()
        tokens.append(lowered)
        parts = [part.lower() for part in _SUB_TOKEN.findall(word)]
        if len(parts) > 1:
            tokens.extend(parts)
    return tokens


class EmbeddingService:
    def __init__(self, dimension: int):
        self.dimension = dimension

    def encode(self, text: str) -> list[float]:
        vector = [0.0] * self.dimension
        for token in _tokens(text):
            digest = hashlib.blake2b(token.encode(), digest_size=8).digest()
            bucket = int.from_bytes(digest[:4], "little") % self.dimension
            vector[bucket] += 1.0 if digest[4] & 1 else -1.0
        norm = math.sqrt(sum(value * value for value in vector))
        if norm == 0.0:
            # A text without words still gets a valid direction for cosine distance.
            vector[0] = 1.0
            return vector
        return [value / norm for value in vector]

    async def encode_single_async(self, text: str) -> list[float]:
        return self.encode(text)


_service: EmbeddingService | None = None


def get_embedding_service() -> EmbeddingService:
    global _service
    if _service is None:
        _service = EmbeddingService(settings.embedding_dimension)
    return _service
