"""The capability set read from the native core's handshake, and the capability gate."""
from __future__ import annotations

import json
import subprocess
import sys

import pytest

import quillomar_core_py
from quillomar import velmorra


@pytest.fixture(autouse=True)
def fresh_capability_cache(monkeypatch):
    monkeypatch.setattr(velmorra, "_cached_capabilities", None)


@pytest.fixture
def handshake(monkeypatch):
    """Replaces the core's handshake with one that answers `reply` (text or an exception) and counts calls."""
    class Handshake:
        calls = 0
        reply: object = None

        def __call__(self):
            self.calls += 1
            if isinstance(self.reply, BaseException):
                raise self.reply
            return self.reply

    fake = Handshake()
    monkeypatch.setattr(quillomar_core_py, "handshake", fake)
    return fake


def test_real_core_announces_every_capability_once(monkeypatch):
    monkeypatch.delenv("QUILLOMAR_CORE_CAPABILITIES", raising=False)
    first = velmorra._load_capabilities()
    assert first == {"commit_history", "ignore_builtin_replace", "custom_language_mappings", "local_rerank"}
    assert velmorra._load_capabilities() is first
    assert velmorra._cached_capabilities is first


def test_handshake_is_asked_once(handshake):
    handshake.reply = json.dumps({"capabilities": ["local_rerank"], "other": 1})
    assert velmorra._load_capabilities() is velmorra._load_capabilities()
    assert handshake.calls == 1


def test_empty_reply_is_cached_as_an_empty_set(handshake):
    handshake.reply = "{}"
    assert velmorra._load_capabilities() == set()
    velmorra._load_capabilities()
    assert handshake.calls == 1


def test_gate_passes_present_and_names_missing_capabilities(handshake):
    handshake.reply = json.dumps({"capabilities": ["local_rerank", "commit_history"]})
    assert velmorra.require_capability("commit_history", "commit processing") is None
    with pytest.raises(RuntimeError) as raised:
        velmorra.require_capability(name="custom_language_mappings", context="extra_language_mappings config")
    message = str(raised.value)
    assert message.startswith("C++ core capability 'custom_language_mappings' required for "
                              "extra_language_mappings config but not found. Available: "
                              "['commit_history', 'local_rerank']. ")
    assert "release mode" in message


def test_without_the_core_every_gate_closes_and_stays_closed(monkeypatch, handshake):
    monkeypatch.setitem(sys.modules, "quillomar_core_py", None)
    with pytest.raises(RuntimeError, match=r"'local_rerank' required for reranking but not found. Available: \[\]"):
        velmorra.require_capability("local_rerank", "reranking")
    monkeypatch.delitem(sys.modules, "quillomar_core_py")
    assert velmorra._load_capabilities() == set()
    assert handshake.calls == 0


def test_import_error_inside_the_handshake_counts_as_no_core(handshake):
    handshake.reply = ImportError("a library of the core is missing")
    assert velmorra._load_capabilities() == set()


@pytest.mark.parametrize("reply, error", [
    (RuntimeError("core broke"), RuntimeError),
    ("not json", ValueError),
    ("[1, 2]", TypeError),
    ('{"capabilities": null}', TypeError),
    ('{"capabilities": 5}', TypeError),
    ('{"capabilities": true}', TypeError),
])
def test_other_failures_propagate_and_nothing_is_cached(handshake, reply, error):
    handshake.reply = reply
    with pytest.raises(error):
        velmorra._load_capabilities()
    with pytest.raises(error):
        velmorra.require_capability("local_rerank", "reranking")
    assert velmorra._cached_capabilities is None
    handshake.reply = json.dumps({"capabilities": ["local_rerank"]})
    assert velmorra._load_capabilities() == {"local_rerank"}
    assert handshake.calls == 3


def test_environment_narrows_the_real_core(monkeypatch):
    monkeypatch.setenv("QUILLOMAR_CORE_CAPABILITIES", "commit_history")
    velmorra.require_capability("commit_history", "commit processing")
    with pytest.raises(RuntimeError, match=r"Available: \['commit_history'\]"):
        velmorra.require_capability("local_rerank", "reranking")


@pytest.mark.parametrize("name, context, argument", [
    ("commit_history\0", "commit processing", "name"),
    ("custom\0mappings", "config", "name"),
    ("commit_history", "commit\0processing", "context"),
    ("local_rerank\udcff", "reranking", "name"),
    ("commit_history", "\ud800", "context"),
])
def test_names_and_contexts_that_a_message_cannot_carry_are_value_errors(handshake, name, context, argument):
    handshake.reply = json.dumps({"capabilities": ["commit_history"]})
    with pytest.raises(ValueError, match=f"^{argument} must ") as raised:
        velmorra.require_capability(name, context)
    assert type(raised.value) is ValueError


def test_both_arguments_are_required():
    with pytest.raises(TypeError):
        velmorra.require_capability("local_rerank")


def test_module_loads_without_the_core():
    code = ("import sys; sys.modules['quillomar_core_py'] = None\n"
            "import quillomar.velmorra as v\n"
            "print(v._cached_capabilities, v._load_capabilities(), v.logger.name)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["None", "set()", "quillomar.velmorra"]
