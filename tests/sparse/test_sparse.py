"""The sparse embedding service over the native core."""
from __future__ import annotations

import dataclasses
import json
import logging
import subprocess
import sys

import pytest

import quillomar_core_py
from quillomar import sparse
from quillomar.config import settings
from quillomar.sparse import SparseEmbeddingService, SparseResult


@pytest.fixture(autouse=True)
def no_process_wide_service(monkeypatch):
    monkeypatch.setattr(sparse, "_sparse_service", None)


@pytest.fixture
def core_calls(monkeypatch):
    """Records every call into the core's two embedding functions; `replies` overrides their answers."""
    class Calls(list):
        replies: dict = {}

    calls = Calls()
    for name in ("sparse_embed_single", "sparse_embed_batch"):
        real = getattr(quillomar_core_py, name)

        def fake(*args, _name=name, _real=real):
            calls.append((_name, args))
            return calls.replies[_name] if _name in calls.replies else _real(*args)

        monkeypatch.setattr(quillomar_core_py, name, fake)
    return calls


def test_result_is_a_record_with_defaults():
    assert [f.name for f in dataclasses.fields(SparseResult)] == ["indices", "values", "truncated", "original_chars", "used_chars"]
    a = SparseResult([1, 2], [1.0, 2.0])
    assert (a.truncated, a.original_chars, a.used_chars) == (None, None, None)
    assert a == SparseResult(indices=[1, 2], values=[1.0, 2.0]) != SparseResult([1], [1.0])
    assert SparseResult.__module__ == "quillomar.sparse"


def test_profile_is_encoded_once_from_the_settings(monkeypatch, caplog):
    monkeypatch.setattr(settings, "sparse_profile_version", "v9")
    monkeypatch.setattr(settings, "sparse_max_text_chars", 4000)
    monkeypatch.setattr(settings, "code_pretokenize", True)
    caplog.set_level(logging.INFO, logger="quillomar.sparse")
    service = SparseEmbeddingService()
    assert service._profile_json == '{"version": "v9", "max_text_chars": 4000, "code_pretokenize": true, "min_token_len": 2}'
    record = caplog.records[-1]
    assert (record.name, record.levelno, record.msg, record.args) == (
        "quillomar.sparse", logging.INFO, "Sparse embedding: using C++ backend (profile=%s)", ("v9",))
    monkeypatch.setattr(settings, "sparse_profile_version", "v10")
    assert service.profile_version == "v10"
    assert json.loads(service._profile_json)["version"] == "v9"


def test_embed_single_passes_the_text_unchanged(core_calls):
    service = SparseEmbeddingService()
    text = "  def getUserName():\n\treturn 1  "
    result = service.embed_single(text)
    assert core_calls == [("sparse_embed_single", (text, service._profile_json))]
    reply = json.loads(quillomar_core_py.sparse_embed_single(text, service._profile_json))
    assert result == SparseResult(**reply)
    assert result.indices and result.truncated is False


def test_optional_fields_are_none_when_the_reply_lacks_them(core_calls):
    core_calls.replies["sparse_embed_single"] = '{"indices": [3], "values": [0.5]}'
    assert SparseEmbeddingService().embed_single("x") == SparseResult([3], [0.5], None, None, None)


@pytest.mark.parametrize("reply, error", [
    ('{"values": [1.0]}', KeyError), ('{"indices": [1]}', KeyError), ("not json", ValueError),
])
def test_incomplete_single_replies_raise(core_calls, reply, error):
    core_calls.replies["sparse_embed_single"] = reply
    with pytest.raises(error):
        SparseEmbeddingService().embed_single("x")


def test_batches_cross_into_the_core_once(core_calls):
    service = SparseEmbeddingService()
    assert service.embed_batch([]) == []
    assert core_calls == []
    texts = ["alpha", "betaGamma", "", "é"]
    results = service.embed_batch_list(texts, batch_size=2)
    assert [name for name, _ in core_calls] == ["sparse_embed_batch"]
    assert core_calls[0][1] == (json.dumps(texts), service._profile_json)
    assert results == [service.embed_single(t) for t in texts]


def test_batch_reply_element_without_values_fails_the_batch(core_calls):
    core_calls.replies["sparse_embed_batch"] = json.dumps({"embeddings": [{"indices": [1], "values": [1.0]}, {"indices": [2]}]})
    with pytest.raises(KeyError):
        SparseEmbeddingService().embed_batch(["a", "b"])
    core_calls.replies["sparse_embed_batch"] = "{}"
    with pytest.raises(KeyError):
        SparseEmbeddingService().embed_batch(["a"])


def test_core_errors_propagate():
    with pytest.raises(TypeError):
        SparseEmbeddingService().embed_single(None)


def test_process_wide_service_and_reset(monkeypatch):
    first = sparse.get_sparse_service()
    assert sparse.get_sparse_service() is first
    assert sparse.reset_sparse_service() is None
    monkeypatch.setattr(settings, "sparse_max_text_chars", 10)
    second = sparse.get_sparse_service()
    assert second is not first and json.loads(second._profile_json)["max_text_chars"] == 10


def test_failed_construction_stores_nothing(monkeypatch):
    monkeypatch.setattr(settings, "sparse_profile_version", object())
    with pytest.raises(TypeError):
        sparse.get_sparse_service()
    assert sparse._sparse_service is None


def test_module_cannot_load_without_the_core():
    code = "import sys; sys.modules['quillomar_core_py'] = None\nimport quillomar.sparse"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0 and "ImportError" in result.stderr
