"""The processor's naming, record compaction and commit loading against real repositories."""
from __future__ import annotations

import datetime as dt
import importlib
from pathlib import Path

import pytest


@pytest.mark.parametrize("path, name, expected", [
    ("/src/app", None, "app"),
    ("/src/app/", None, "app"),
    (Path("/src/app"), "", "app"),
    ("/src/app", "svc", "svc"),
    (".", None, ""),
])
def test_processor_names_its_repository(commits, path, name, expected):
    processor = commits.CommitProcessor(path, name)
    assert processor._repo_name == expected
    assert processor._repo_path == Path(path)
    assert processor._llm is importlib.import_module("quillomar.llm").get_llm_service()
    assert processor._embedder is importlib.import_module("quillomar.embeddings").get_embedding_service()


@pytest.mark.parametrize("record, expected", [
    ({"errors": 1, "commit_shas": ["a", "b", "c", "d"], "latest_commit_sha": "a"},
     {"errors": 1, "latest_commit_sha": "a", "commit_shas_count": 4}),
    ({"errors": 0, "commit_shas": "abc"}, {"errors": 0, "commit_shas": "abc"}),
    ({"errors": 0}, {"errors": 0}),
])
def test_compact_commit_stats(commits, record, expected):
    before = dict(record)
    compact = commits._compact_commit_stats(record)
    assert compact == expected and list(compact) == list(expected)
    assert record == before


def test_load_without_cursor_lists_commits_newest_first(commits, repo, log):
    loaded = commits.CommitProcessor(repo.root)._load_commits(limit=100, since=None, since_sha="")
    assert [c["sha"] for c in loaded] == repo.history()
    merge = next(c for c in loaded if c["message"].startswith("merge feature"))
    assert len(merge["parent_shas"]) == 2
    rename = loaded[0]
    assert "app/extra.py" in rename["changed_files"]
    assert log() == [("INFO", "Found 5 commits to process")]


@pytest.mark.parametrize("newer", [3, 0])
def test_load_with_cursor_reports_the_newer_commits(commits, make_linear, log, newer):
    repo = make_linear(4 + newer)
    cursor = repo.history()[newer]
    loaded = commits.CommitProcessor(repo.root)._load_commits(100, None, cursor)
    assert [c["sha"] for c in loaded] == repo.history()[:newer]
    assert log() == [("INFO", f"Incremental: {newer} new commits since {cursor[:8]}"),
                     ("INFO", f"Found {newer} commits to process")]


def test_rejected_cursor_rescans_once_without_it(commits, make_linear, log):
    repo = make_linear(3)
    unknown = "f" * 40
    loaded = commits.CommitProcessor(repo.root)._load_commits(100, None, unknown)
    assert [c["sha"] for c in loaded] == repo.history()
    records = log()
    assert records[0][0] == "WARNING"
    assert records[0][1].startswith(f"Malformed since_sha '{unknown}', retrying without cursor: ")
    assert records[1:] == [("INFO", "Incremental: 3 new commits since ffffffff"),
                           ("INFO", "Found 3 commits to process")]


def test_since_bounds_the_scan_and_survives_the_retry(commits, make_linear):
    repo = make_linear(5)
    times = [int(t) for t in repo.git("log", "--format=%ct").split()]
    since = dt.datetime.fromtimestamp(times[2], dt.timezone.utc)
    processor = commits.CommitProcessor(repo.root)
    assert [c["sha"] for c in processor._load_commits(100, since, None)] == repo.history()[:2]
    assert [c["sha"] for c in processor._load_commits(100, since, "nope")] == repo.history()[:2]


@pytest.mark.parametrize("cursor", [None, "abc"])
def test_unreadable_repository_is_logged_and_gives_no_commits(commits, tmp_path, log, cursor):
    missing = tmp_path / "missing"
    assert commits.CommitProcessor(missing)._load_commits(10, None, cursor) == []
    [(level, message)] = log()
    assert level == "ERROR" and message.startswith("Git error: ") and str(missing) in message


class _Core:
    """The native core's scan, failing with the given errors in turn."""

    def __init__(self, monkeypatch, *failures):
        self.requests = []
        self.failures = list(failures)
        core = importlib.import_module("quillomar_core_py")
        real = core.scan_commits

        def scan(request):
            self.requests.append(request)
            if self.failures:
                failure = self.failures.pop(0)
                if isinstance(failure, BaseException):
                    raise failure
                return failure
            return real(request)

        monkeypatch.setattr(core, "scan_commits", scan)


@pytest.mark.parametrize("retry_failure", [RuntimeError("disk gone"), OSError("io"), "not json"])
def test_failed_retry_gives_no_commits(commits, make_linear, monkeypatch, log, retry_failure):
    repo = make_linear(2)
    core = _Core(monkeypatch, ValueError("bad cursor"), retry_failure)
    assert commits.CommitProcessor(repo.root)._load_commits(5, None, "abcdef0123") == []
    assert ['"since_sha"' in r for r in core.requests] == [True, False]
    levels = [level for level, _ in log()]
    assert levels == ["WARNING", "ERROR"]
    assert log()[1][1].startswith("Git error on retry: ")


@pytest.mark.parametrize("reply, expected", [("{}", []), ('{"commits": [], "next": 1}', [])])
def test_reply_without_commits(commits, make_linear, monkeypatch, log, reply, expected):
    repo = make_linear(1)
    _Core(monkeypatch, reply)
    assert commits.CommitProcessor(repo.root)._load_commits(5, None, None) == expected
    assert log() == [("INFO", "Found 0 commits to process")]


def test_reply_that_is_not_an_object_propagates(commits, make_linear, monkeypatch):
    repo = make_linear(1)
    _Core(monkeypatch, "[1, 2]")
    with pytest.raises(AttributeError):
        commits.CommitProcessor(repo.root)._load_commits(5, None, None)


def test_missing_capability_fails_before_the_core_is_asked(commits, make_linear, monkeypatch):
    repo = make_linear(1)
    core = _Core(monkeypatch)
    velmorra = importlib.import_module("quillomar.velmorra")
    monkeypatch.setattr(velmorra, "_cached_capabilities", set())
    with pytest.raises(RuntimeError, match="'commit_history'"):
        commits.CommitProcessor(repo.root)._load_commits(5, None, None)
    assert core.requests == []
