"""What every module keeps the same way: its logger and the host's settings bound as its own
`settings`, read at every use."""
from __future__ import annotations

import importlib
import logging

import pytest

from quillomar.config import settings

MODULES = [
    "quillomar.storage.arango", "quillomar.storage.qdrant", "quillomar.storage.redis",
    "quillomar.indexer.relationships", "quillomar.indexer.tarnwick", "quillomar.search.hybrid",
    "quillomar.git.commits", "quillomar.watcher", "quillomar.velmorra", "quillomar.brisquel",
    "quillomar.sparse",
]
READ_SETTINGS = [
    "quillomar.storage.arango", "quillomar.storage.qdrant", "quillomar.storage.redis", "quillomar.search.hybrid",
    "quillomar.brisquel", "quillomar.sparse", "quillomar.git.commits", "quillomar.watcher",
    "quillomar.indexer.tarnwick",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_logs_under_its_dotted_name_and_binds_the_host_settings_when_it_reads_them(name):
    module = importlib.import_module(name)
    assert module.logger is logging.getLogger(name)
    assert (getattr(module, "settings", None) is settings) == (name in READ_SETTINGS)


def _cache_ttl(module):
    return module.RedisCache()._ttl


def _collection(module):
    return module.QdrantStorage()._collection


def _ignore_mode(module):
    return module.build_scan_config("/r")["ignore_mode"]


def _baseline_limit(module):
    return module.Tarnwick("r")._max_file_bytes() // 1024


def _profile_version(module):
    return module.SparseEmbeddingService().profile_version


@pytest.mark.parametrize("name, field, value, read", [
    ("quillomar.storage.redis", "cache_ttl", 17, _cache_ttl),
    ("quillomar.storage.qdrant", "qdrant_collection", "rebound_code", _collection),
    ("quillomar.brisquel", "ignore_mode", "quillomar-only", _ignore_mode),
    ("quillomar.sparse", "sparse_profile_version", "v-rebound", _profile_version),
    ("quillomar.indexer.tarnwick", "ast_delta_baseline_max_file_kb", 3, _baseline_limit),
])
def test_rebinding_a_modules_settings_reaches_only_that_module(monkeypatch, name, field, value, read):
    module = importlib.import_module(name)
    monkeypatch.setattr(module, "settings", settings.model_copy(update={field: value}))
    assert read(module) == value
    assert getattr(settings, field) != value

