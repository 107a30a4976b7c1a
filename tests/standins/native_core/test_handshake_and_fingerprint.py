"""The core's capability announcement and the scan configuration fingerprint."""
from __future__ import annotations

import hashlib
import json

import pytest

import quillomar_core_py as core

ALL = ["commit_history", "ignore_builtin_replace", "custom_language_mappings", "local_rerank"]


@pytest.mark.parametrize("environment, announced", [
    (None, ALL),
    ("", []),
    ("local_rerank, commit_history", ["commit_history", "local_rerank"]),
    ("local_rerank,no_such_feature", ["local_rerank"]),
])
def test_handshake_announces_what_the_environment_allows(monkeypatch, environment, announced):
    if environment is None:
        monkeypatch.delenv("QUILLOMAR_CORE_CAPABILITIES", raising=False)
    else:
        monkeypatch.setenv("QUILLOMAR_CORE_CAPABILITIES", environment)
    assert json.loads(core.handshake())["capabilities"] == announced


def test_fingerprint_is_sha256_of_the_compact_text_in_key_order():
    config = {"repo_root": "/r", "builtin_patterns": ["*.é"], "replace_builtin_patterns": False}
    compact = json.dumps(config, separators=(",", ":"), ensure_ascii=False)
    fingerprint = core.scan_config_fingerprint(json.dumps(config))
    assert fingerprint == hashlib.sha256(compact.encode()).hexdigest()
    assert core.scan_config_fingerprint(json.dumps(config, indent=4)) == fingerprint
    reordered = dict(reversed(list(config.items())))
    assert core.scan_config_fingerprint(json.dumps(reordered)) != fingerprint
    assert core.scan_config_fingerprint(json.dumps({**config, "extra_patterns": ["x"]})) != fingerprint


@pytest.mark.parametrize("text", ["", "{", "[1]", '"text"'])
def test_fingerprint_needs_a_json_object(text):
    with pytest.raises(ValueError):
        core.scan_config_fingerprint(text)


def test_fingerprint_refuses_runaway_nesting():
    def config(depth):
        return '{"extra_patterns": ' + "[" * depth + "]" * depth + "}"
    assert len(core.scan_config_fingerprint(config(100))) == 64
    with pytest.raises(ValueError, match="nested deeper"):
        core.scan_config_fingerprint(config(200_000))
