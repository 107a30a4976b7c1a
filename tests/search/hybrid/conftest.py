"""Hybrid search fixtures: real Redis, a Qdrant collection (in-process, and on the Qdrant stand-in
server) holding a small corpus indexed with the host's embedding service and the native core's
sparse encoder, and the spans the host's tracing stand-in recorded."""
from __future__ import annotations

import importlib
import logging

import pytest
from hybrid_points import index

LOGGER = "quillomar.search.hybrid"
DIMENSION = 64

CORPUS = [
    (1, "parse_http_request", "net/http.py", "def parse_http_request(raw): split the request line, headers and body"),
    (2, "TokenBucket", "util/rate.py", "class TokenBucket: a rate limiter that refills tokens every second"),
    (3, "render_template", "web/render.py", "def render_template(name, context): fill the html template"),
    (4, "read_config_file", "conf/load.py", "def read_config_file(path): load the toml settings file"),
]


COLLECTION = "search_test"


@pytest.fixture
def settings(monkeypatch, redis_url, vector_store):
    host = importlib.import_module("quillomar.config").settings
    for name, value in {"qdrant_url": vector_store.url, "qdrant_collection": COLLECTION,
                        "embedding_dimension": DIMENSION, "qdrant_quantization_enabled": False,
                        "redis_url": redis_url, "rerank_enabled": False, "rerank_top_k": 50,
                        "rerank_model": "bm25", "sparse_profile_version": "v1"}.items():
        monkeypatch.setattr(host, name, value)
    vector_store.forget(COLLECTION)
    yield host
    vector_store.forget(COLLECTION)


def _reset_process_objects():
    importlib.import_module("quillomar.storage.qdrant")._qdrant_storage = None
    importlib.import_module("quillomar.storage.redis")._redis_cache = None
    importlib.import_module("quillomar.embeddings")._service = None


@pytest.fixture
async def store(settings, raw):
    """The process-wide vector store, fresh, holding CORPUS in repository "r1"."""
    _reset_process_objects()
    qdrant = importlib.import_module("quillomar.storage.qdrant")
    store = await qdrant.get_qdrant()
    await index(store, CORPUS)
    yield store
    await store.close()
    cache = importlib.import_module("quillomar.storage.redis")._redis_cache
    if cache is not None:
        await cache.close()
    _reset_process_objects()


@pytest.fixture
def spans():
    observability = importlib.import_module("quillomar.observability")
    observability.clear_spans()
    return observability.finished_spans


@pytest.fixture
def module_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
