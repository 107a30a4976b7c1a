"""Helpers of the vector store tests: a recording client wrapper, entities and their vectors."""
from __future__ import annotations

import asyncio

from qdrant_client import AsyncQdrantClient, models
from qdrant_client.http.exceptions import ResponseHandlingException, UnexpectedResponse

DIMENSION = 4
# What a request the store refuses raises: the in-process store's ValueError, or the HTTP
# transport's answer from a server.
REFUSED = (ValueError, UnexpectedResponse)
# What a call on a closed client raises, in-process and over HTTP.
CLOSED = (RuntimeError, ResponseHandlingException)


def raw_client(location: str) -> AsyncQdrantClient:
    """A plain client of the store at `location`, as the store itself would open it."""
    if location.startswith(("http://", "https://")):
        return AsyncQdrantClient(url=location)
    return AsyncQdrantClient(location=location) if location == ":memory:" else AsyncQdrantClient(path=location)


class Recorder:
    """Wraps a Qdrant client: records each call as (name, args, kwargs) and forwards it.

    `fail` maps a method name to an exception to raise instead of forwarding; `slow` names
    methods that let the event loop run other tasks first, as a remote call would; `scroll_page`
    caps every scroll page, as a server may answer with fewer points than asked for.
    """

    def __init__(self, inner):
        self.inner = inner
        self.calls: list[tuple[str, tuple, dict]] = []
        self.fail: dict[str, BaseException] = {}
        self.slow: set[str] = set()
        self.scroll_page: int | None = None

    def __getattr__(self, name):
        target = getattr(self.inner, name)
        if not callable(target):
            return target

        async def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.slow:
                await asyncio.sleep(0.01)
            if name in self.fail:
                raise self.fail[name]
            if name == "scroll" and self.scroll_page is not None:
                kwargs = {**kwargs, "limit": min(kwargs["limit"], self.scroll_page)}
            return await target(*args, **kwargs)

        return call

    def named(self, name):
        return [kwargs | {"args": args} for called, args, kwargs in self.calls if called == name]

    def names(self):
        return [name for name, _, _ in self.calls]


def entity(point_id, **fields):
    """A code entity as the host hands it in; `fields` override the defaults."""
    base = {"id": point_id, "name": f"f{point_id}", "type": "function", "file": "src/a.py", "start_line": 1,
            "end_line": 9, "text": f"def f{point_id}(): pass", "language": "python", "repo": "r1",
            "indexed_at": "2026-01-01T00:00:00Z", "sparse_profile": "v1"}
    return base | fields


def dense(seed: int) -> list[float]:
    return [1.0, (seed % 5) / 5.0, (seed % 3) / 3.0, 0.1 * seed]


def sparse(seed: int) -> models.SparseVector:
    return models.SparseVector(indices=[seed % 7, 7 + seed % 3], values=[1.0, 0.5])


async def put(store, entities, update_filter=None):
    """Writes `entities` with vectors derived from their ids."""
    seeds = [int(str(e["id"])[-2:], 16) if isinstance(e["id"], str) else e["id"] for e in entities]
    await store.upsert_hybrid(entities, [dense(s) for s in seeds], [sparse(s) for s in seeds], update_filter)


async def payloads(store) -> dict:
    """Every stored point's payload, by id."""
    records, _ = await store._client.scroll(store._collection, limit=10_000, with_payload=True)
    return {record.id: record.payload for record in records}
