"""Commit documents built from scanned commits, and the edges written for their files."""
from __future__ import annotations

import pytest

COMMIT = {
    "sha": "a94f3c" + "0" * 34,
    "message": "\n  Fix parser\n\nKeeps inner lines  \n\n",
    "author_name": "Ada",
    "author_email": "ada@example.org",
    "committed_date": 1_700_000_000,
    "parent_shas": ["b" * 40],
    "changed_files": ["src/a.py", "src/b.py"],
}


def test_payload_maps_every_field(commits):
    payload = commits.CommitProcessor("/src/shop")._build_ingest_payload(COMMIT)
    assert payload == {
        "commit_sha": COMMIT["sha"], "repo": "shop", "message": "Fix parser\n\nKeeps inner lines",
        "author": "Ada", "author_email": "ada@example.org", "timestamp": "2023-11-14T22:13:20+00:00",
        "changed_files": ["src/a.py", "src/b.py"], "summary": None, "embedding": None,
    }
    assert list(payload) == ["commit_sha", "repo", "message", "author", "author_email", "timestamp",
                             "changed_files", "summary", "embedding"]


@pytest.mark.parametrize("committed_date, timestamp", [
    (0, "1970-01-01T00:00:00+00:00"),
    (1.5, "1970-01-01T00:00:01.500000+00:00"),
    (-1, "1969-12-31T23:59:59+00:00"),
    (253402300799, "9999-12-31T23:59:59+00:00"),
    (951782400, "2000-02-29T00:00:00+00:00"),
])
def test_payload_timestamp_is_utc_iso_text(commits, committed_date, timestamp):
    payload = commits.CommitProcessor("/r")._build_ingest_payload({**COMMIT, "committed_date": committed_date})
    assert payload["timestamp"] == timestamp


@pytest.mark.parametrize("change, error", [
    ({"author_email": None}, KeyError),
    ({"sha": None}, KeyError),
    ({"message": b"bytes"}, TypeError),
    ({"committed_date": "yesterday"}, TypeError),
    ({"committed_date": 10**13}, ValueError),
])
def test_malformed_commit_raises(commits, change, error):
    commit = {**COMMIT, **change}
    for key, value in change.items():
        if value is None:
            del commit[key]
    with pytest.raises(error):
        commits.CommitProcessor("/r")._build_ingest_payload(commit)


def test_commit_without_changed_files_gets_an_empty_list_and_no_edges(commits, log):
    commit = {k: v for k, v in COMMIT.items() if k != "changed_files"}
    processor = commits.CommitProcessor("/r")
    payload = processor._build_ingest_payload(commit)
    assert payload["changed_files"] == []
    processor._create_commit_edges(object(), payload)  # touches nothing of the client
    assert log() == []


class _Store:
    """Records the edge calls; the commit-to-file edge of one file fails."""

    def __init__(self, failing_file):
        self.calls = []
        self.failing_file = failing_file

    def add_commit_file_edge(self, commit_sha, file_path, repo=None):
        self.calls.append(("touches", commit_sha, file_path, repo))
        if file_path == self.failing_file:
            raise RuntimeError("ArangoDB not connected. Call connect() first.")

    def add_modified_in_edges(self, file_path, commit_sha, repo=None):
        self.calls.append(("modified_in", commit_sha, file_path, repo))


@pytest.mark.parametrize("name", ["svc", ""])
def test_a_failing_file_costs_only_its_own_edges(commits, log, name):
    processor = commits.CommitProcessor(".", name)
    store = _Store("b.py")
    processor._create_commit_edges(store, {"commit_sha": "c1", "changed_files": ["a.py", "b.py", "c.py"]})
    assert store.calls == [("touches", "c1", "a.py", name), ("modified_in", "c1", "a.py", name),
                           ("touches", "c1", "b.py", name),
                           ("touches", "c1", "c.py", name), ("modified_in", "c1", "c.py", name)]
    assert log() == [("DEBUG", "Could not create edge for c1 -> b.py: ArangoDB not connected. Call connect() first.")]


def test_empty_commit_id_writes_nothing(commits):
    store = _Store(None)
    commits.CommitProcessor("/r")._create_commit_edges(store, {"commit_sha": "", "changed_files": ["a.py"]})
    assert store.calls == []
