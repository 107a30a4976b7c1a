"""Commit documents: the key rule, writes that keep later stages' results, the look-up with its legacy
fallback, recorded summaries and embeddings, and coverage counted by the server."""
import pytest
from arango.exceptions import DocumentInsertError

import quillomar.storage.arango as arango_module


def payload(sha="abc", repo="r", **fields):
    return {"commit_sha": sha, "repo": repo, "message": f"change {sha}", "author": "Ann", "author_email": "a@x",
            "timestamp": "2024-01-01T00:00:00Z", "changed_files": ["src/a.py"], "summary": None, "embedding": None,
            **fields}


@pytest.fixture
def commits(db):
    return db.collection("commits")


class TestKeysAndWrites:
    @pytest.mark.parametrize("sha, repo, key", [
        ("abc", "my repo", "my_repo__abc"), ("abc", None, "abc"), ("abc", "", "abc"), ("abc", "_x", "e_x__abc"),
        (123, "r", "r__123"),
    ])
    def test_key_rule(self, client, sha, repo, key):
        assert client._commit_key(sha, repo) == key

    def test_write_sets_the_key_in_the_callers_map(self, client, commits):
        commit = payload(repo="my repo")
        assert client.upsert_commit(commit) == "my_repo__abc"
        assert commit["_key"] == "my_repo__abc" and commit["repo"] == "my repo"
        assert {k: v for k, v in commits.get("my_repo__abc").items() if k not in ("_id", "_rev")} == commit

    @pytest.mark.parametrize("commit, key", [
        ({"_key": "def", "repo": "r", "message": "m"}, "r__def"),
        ({"commit_sha": "abc", "message": "m"}, "abc"),
        ({"commit_sha": "abc", "repo": "", "message": "m"}, "abc"),
        ({"commit_sha": "abc", "repo": None, "message": "m"}, "abc"),
    ])
    def test_key_sources(self, client, commits, commit, key):
        assert client.upsert_commit(commit) == key
        assert commits.get(key)["message"] == "m"

    def test_rewriting_keeps_summary_and_embedding(self, client, commits):
        client.upsert_commit(payload())
        assert client.update_commit_summary("abc", summary="Adds a", embedding=[0.5, 0.25], repo="r") is True
        client.upsert_commit(payload(message="reworded"))
        stored = commits.get("r__abc")
        assert (stored["message"], stored["summary"], stored["embedding"]) == ("reworded", "Adds a", [0.5, 0.25])

    @pytest.mark.parametrize("stored, written, kept", [
        ({"summary": "", "embedding": []}, {"summary": None, "embedding": None}, {"summary": None, "embedding": None}),
        ({"summary": "old"}, {"summary": "new"}, {"summary": "new"}),
        ({"embedding": [1.0]}, {"embedding": [2.0]}, {"embedding": [2.0]}),
        ({"summary": "old", "embedding": [1.0]}, {}, {"summary": "old", "embedding": [1.0]}),
    ])
    def test_what_a_rewrite_changes(self, client, commits, stored, written, kept):
        commits.insert({"_key": "r__abc", "commit_sha": "abc", "repo": "r", **stored})
        client.upsert_commit({"commit_sha": "abc", "repo": "r", **written})
        doc = commits.get("r__abc")
        assert {k: doc.get(k) for k in kept} == kept

    def test_a_legacy_document_of_the_repository_blocks_the_scoped_insert(self, client, commits):
        commits.insert({"_key": "abc", "commit_sha": "abc", "repo": "r"})
        with pytest.raises(DocumentInsertError):
            client.upsert_commit(payload())


class TestLookUp:
    @pytest.fixture
    def stored(self, commits):
        commits.insert_many([
            {"_key": "r__abc", "commit_sha": "abc", "repo": "r", "message": "scoped"},
            {"_key": "old", "commit_sha": "old", "repo": "r", "message": "legacy of r"},
            {"_key": "bare", "commit_sha": "bare", "message": "legacy without repo"},
            {"_key": "s__only", "commit_sha": "only", "repo": "s", "message": "other repository"},
        ])

    @pytest.mark.parametrize("sha, repo, message", [
        ("abc", "r", "scoped"),
        ("old", "r", "legacy of r"),
        ("old", "s", None),                    # the legacy document belongs to another repository
        ("bare", "r", None),                   # nor is one without repo anyone's
        ("bare", None, "legacy without repo"),
        ("bare", "", "legacy without repo"),
        ("only", None, "other repository"),    # any repository, by query
        ("only", "", None),                    # an empty repository never runs the query
        ("only", "r", None),
        ("missing", None, None),
    ])
    def test_get_commit(self, client, stored, queries, sha, repo, message):
        found = client.get_commit(sha, repo)
        assert (found or {}).get("message") == message
        assert bool(queries) == (repo is None and sha in ("only", "missing"))

    @pytest.mark.parametrize("repo", ["r", "s", "", None])
    def test_many_commits_at_once_as_one_at_a_time(self, client, stored, requests_sent, repo):
        shas = ["abc", "old", "bare", "only", "missing", "", "abc", "a b/c"]
        one_at_a_time = [client.get_commit(sha, repo) for sha in shas]
        requests_sent.clear()
        assert client._get_commits(iter(shas), repo) == one_at_a_time
        # one request, and without a repository the query of each id whose legacy key holds nothing
        assert len(requests_sent) == 1 + (6 if repo is None else 0)

    def test_update_of_a_missing_commit_writes_nothing(self, client, commits):
        assert client.update_commit_summary("nope", summary="x", repo="r") is False
        assert commits.count() == 0

    def test_update_writes_only_what_is_given(self, client, commits):
        commits.insert({"_key": "old", "commit_sha": "old", "repo": "r", "summary": "s", "embedding": [1]})
        assert client.update_commit_summary("old", summary="", repo="r") is True  # under the legacy key
        assert client.update_commit_summary("old", repo="r") is True
        assert client.update_commit_summary("old", embedding=[], repo="r") is True
        doc = commits.get("old")
        assert (doc["summary"], doc["embedding"]) == ("", [])


class TestCounts:
    @pytest.fixture
    def history(self, commits):
        commits.insert_many([
            {"_key": "r__a", "commit_sha": "a", "repo": "r", "summary": "s", "embedding": [1.0],
             "changed_files": ["src/app/config.yaml"]},
            {"_key": "r__b", "commit_sha": "b", "repo": "r", "summary": "", "embedding": [],
             "changed_files": ["deploy/config.yaml", "x.py"]},
            {"_key": "r__c", "commit_sha": "c", "repo": "r", "summary": None, "changed_files": ["x.py"]},
            {"_key": "d", "commit_sha": "d", "repo": "r", "embedding": [2.0]},  # under its legacy key
            {"_key": "s__a", "commit_sha": "a", "repo": "s", "summary": "s", "embedding": [1.0]},
        ])

    def test_count_with_embeddings(self, client, history, queries):
        assert client.count_commits_with_embeddings("r", ["a", " a ", "", "  ", "b", "c", "d", "zz"]) == 2
        assert client.count_commits_with_embeddings("r", (sha for sha in ["b"])) == 0  # an empty list is none
        assert len(queries) == 2
        assert client.count_commits_with_embeddings("r", []) == 0
        assert client.count_commits_with_embeddings("r", [" ", ""]) == 0
        assert len(queries) == 2

    def test_summary_coverage(self, client, history):
        assert client.get_commit_summary_stats("r") == {"total_commits": 4, "summarized_commits": 1,
                                                        "coverage_ratio": 0.25}
        stats = client.get_commit_summary_stats("s")
        assert list(stats) == ["total_commits", "summarized_commits", "coverage_ratio"]
        assert stats["coverage_ratio"] == 1.0
        assert client.get_commit_summary_stats("none") == {"total_commits": 0, "summarized_commits": 0,
                                                           "coverage_ratio": 0.0}

    @pytest.mark.parametrize("file_path, total, embedded", [
        (None, 4, 3),
        ("src/app/config.yaml", 2, 2),   # by base name: deploy/config.yaml matches too
        ("config.yaml", 2, 2),
        ("x.py", 2, 1),
        ("nothing.txt", 0, 0),
    ])
    def test_embedding_coverage(self, client, history, file_path, total, embedded):
        stats = client.get_commit_embedding_stats("r", file_path)
        assert (stats["total_commits"], stats["embedded_commits"]) == (total, embedded)
        assert stats["coverage_ratio"] == (embedded / total if total else 0.0)

    def test_one_third(self, client, commits):
        commits.insert_many([{"commit_sha": "1", "repo": "t", "summary": "s"}, {"commit_sha": "2", "repo": "t"},
                             {"commit_sha": "3", "repo": "t", "summary": ""}])
        assert client.get_commit_summary_stats("t")["coverage_ratio"] == 1 / 3

    def test_without_a_connection(self):
        unconnected = arango_module.ArangoClient()
        for call in (lambda: unconnected.upsert_commit(payload()), lambda: unconnected.get_commit("abc"),
                     lambda: unconnected.get_commit_summary_stats("r"),
                     lambda: unconnected.count_commits_with_embeddings("r", ["a"])):
            with pytest.raises(RuntimeError, match="ArangoDB not connected"):
                call()
