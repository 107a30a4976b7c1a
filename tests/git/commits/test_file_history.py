"""One file's history read straight from the repository."""
from __future__ import annotations

import importlib
import sys

import pytest


def test_history_entries(commits, repo, log):
    history = commits.CommitProcessor(repo.root).get_file_history("app/main.py")
    by_message = {entry["message"]: entry for entry in history}
    assert set(by_message) == {"main work", "initial import"}
    entry = by_message["main work"]
    assert list(entry) == ["sha", "message", "author", "timestamp"]
    assert entry["author"] == "Ada Zoë"
    assert entry["timestamp"].endswith("+00:00")
    assert [e["sha"] for e in history] == [s for s in repo.history() if s in {e["sha"] for e in history}]
    assert log() == []


def test_history_follows_the_limit_and_the_merge(commits, repo, monkeypatch):
    core = importlib.import_module("quillomar_core_py")
    requests = []
    real = core.file_history
    monkeypatch.setattr(core, "file_history", lambda request: requests.append(request) or real(request))
    processor = commits.CommitProcessor(repo.root)
    assert [e["message"] for e in processor.get_file_history("app/feature.py")] == ["rename feature to extra",
                                                                                    "feature work"]
    assert len(processor.get_file_history("app/main.py", limit=1)) == 1
    assert '"limit": 10' in requests[0] and '"limit": 1' in requests[1]


def test_unknown_file_gives_an_empty_list(commits, repo, log):
    assert commits.CommitProcessor(repo.root).get_file_history("no/such.py") == []
    assert log() == []


def test_unreadable_repository_is_an_error_line(commits, tmp_path, log):
    assert commits.CommitProcessor(tmp_path / "gone").get_file_history("a.py") == []
    [(level, message)] = log()
    assert level == "ERROR" and message.startswith("Git error getting history for a.py: ")


def test_without_native_core_the_import_error_propagates(commits, repo, monkeypatch):
    monkeypatch.setitem(sys.modules, "quillomar_core_py", None)
    with pytest.raises(ImportError):
        commits.CommitProcessor(repo.root).get_file_history("a.py")
