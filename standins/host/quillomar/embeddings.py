"""The host's dense embedding service, without a model.

A text becomes a hashed bag of its words and code sub-tokens ("parseHttpRequest" and
"parse_http_request" both give "parse", "http", "request"), projected onto `dimension` signed
buckets and normalised to unit length: texts that share words get close vectors, and the same
text always gets the same vector.
"""
from __future__ import annotations

import hashlib
import re
from itertools import chain

import numpy as np

from quillomar.config import settings

_WORD = re.compile(r"[A-Za-z0-9]+")
_SUB_TOKEN = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")
# Distinct words remembered per service; a repository's vocabulary is far smaller.
_WORDS_REMEMBERED = 1 << 20
_TEXTS_PER_PASS = 1024


def _word_tokens(word: str) -> list[str]:
    lowered = word.lower()
    parts = [part.lower() for part in _SUB_TOKEN.findall(word)]
    return [lowered, *parts] if len(parts) > 1 else [lowered]


def _tokens(text: str) -> list[str]:
    return [token for word in _WORD.findall(text) for token in _word_tokens(word)]


class _WordBuckets(dict):
    """Each word's tokens as bucket codes: the bucket for a +1, the bucket plus `dimension` for a
    -1. Code repeats its words, so hashing each distinct word once takes most of the cost away."""

    def __init__(self, dimension: int):
        super().__init__()
        self.dimension = dimension

    def __missing__(self, word: str) -> tuple[int, ...]:
        codes = []
        for token in _word_tokens(word):
            digest = hashlib.blake2b(token.encode(), digest_size=8).digest()
            bucket = int.from_bytes(digest[:4], "little") % self.dimension
            codes.append(bucket if digest[4] & 1 else bucket + self.dimension)
        codes = tuple(codes)
        if len(self) < _WORDS_REMEMBERED:
            self[word] = codes
        return codes


class EmbeddingService:
    def __init__(self, dimension: int):
        self.dimension = dimension
        self._buckets = _WordBuckets(dimension)

    def encode(self, text: str) -> list[float]:
        return self.encode_batch([text])[0]

    def encode_batch(self, texts: list[str]) -> list[list[float]]:
        """The vectors of `texts`, in order: each what `encode` gives for it."""
        return self.encode_array(texts).tolist()

    def encode_array(self, texts: list[str]) -> np.ndarray:
        """`encode_batch` as one row per text."""
        passes = [self._encode_pass(texts[start:start + _TEXTS_PER_PASS])
                  for start in range(0, len(texts), _TEXTS_PER_PASS)]
        return np.concatenate(passes) if passes else np.zeros((0, self.dimension))

    def _encode_pass(self, texts: list[str]) -> np.ndarray:
        # Every bucket holds a whole number, so the squares sum exactly in any order and the
        # vectors match, bit for bit, a text's buckets added up one token at a time.
        width = 2 * self.dimension
        codes = [list(chain.from_iterable(map(self._buckets.__getitem__, _WORD.findall(text)))) for text in texts]
        lengths = np.fromiter(map(len, codes), dtype=np.intp, count=len(codes))
        flat = np.fromiter(chain.from_iterable(codes), dtype=np.intp, count=int(lengths.sum()))
        flat += np.repeat(np.arange(len(codes), dtype=np.intp) * width, lengths)
        counts = np.bincount(flat, minlength=len(codes) * width).reshape(len(codes), 2, self.dimension)
        vectors = (counts[:, 0, :] - counts[:, 1, :]).astype(np.float64)
        norms = np.sqrt(np.einsum("ij,ij->i", vectors, vectors))
        empty = norms == 0.0
        # A text without words still gets a valid direction for cosine distance.
        vectors[empty, 0] = 1.0
        norms[empty] = 1.0
        return vectors / norms[:, None]

    async def encode_single_async(self, text: str) -> list[float]:
        return self.encode(text)


_service: EmbeddingService | None = None


def get_embedding_service() -> EmbeddingService:
    global _service
    if _service is None:
        _service = EmbeddingService(settings.embedding_dimension)
    return _service
