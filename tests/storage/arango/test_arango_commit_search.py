"""Commit searches: file history, the word and substring searches, and ranking by meaning."""
import array
import math

import pytest

import quillomar.storage.arango as arango_module


def commit(sha, day, files, message="", summary=None, repo="r", embedding=None):
    return {"_key": f"{repo or 'none'}__{sha}", "commit_sha": sha, "repo": repo, "message": message, "summary": summary,
            "author": "Ann", "timestamp": f"2024-01-{day:02d}T00:00:00Z", "changed_files": files,
            "embedding": embedding}


@pytest.fixture
def history(db):
    db.collection("commits").insert_many([
        commit("c1", 1, ["src/app/config.yaml"], "Fix crash on start", "Guards the loader"),
        commit("c2", 2, ["deploy/config.yaml", "README.md"], "Bump version"),
        commit("c3", 3, ["config.yaml"], "prefix tweak", "fix typo and crash"),
        commit("c4", 4, ["docs/README.md", "dir/"], "Docs"),
        commit("c5", 5, ["src/other.py"], "Fix crash elsewhere"),
        commit("c6", 6, ["README.md"], "Readme in empty repo", repo=""),
        commit("o1", 7, ["config.yaml"], "Other repository fix", repo="other"),
    ])


def shas(rows):
    return [row["sha"] for row in rows]


class TestFileHistory:
    @pytest.mark.parametrize("file_path, repo, expected", [
        ("a/b/config.yaml", "r", ["c3", "c2", "c1"]),   # by base name, newest first
        ("config.yaml", None, ["o1", "c3", "c2", "c1"]),
        ("README.md", "r", ["c4", "c2"]),
        ("README.md", "", ["c6"]),
        ("dir/", "r", ["c4"]),                          # an empty file name matches paths ending in "/"
        ("nothing.txt", "r", []),
    ])
    def test_matches(self, client, history, file_path, repo, expected):
        assert shas(client.get_commits_for_file(file_path, repo=repo)) == expected

    def test_rows(self, client, history):
        rows = client.get_commits_for_file("README.md", 1, "r")
        assert rows == [{"sha": "c4", "message": "Docs", "summary": None, "author": "Ann",
                         "timestamp": "2024-01-04T00:00:00Z", "matched_files": ["docs/README.md"]}]
        assert list(rows[0]) == ["sha", "message", "summary", "author", "timestamp", "matched_files"]

    def test_limit(self, client, history):
        assert client.get_commits_for_file("config.yaml", 0, "r") == []
        assert shas(client.get_commits_for_file("config.yaml", limit=2, repo="r")) == ["c3", "c2"]

    def test_a_null_path_fails_before_any_query(self, client, queries):
        with pytest.raises(TypeError):
            client.get_commits_for_file(None)
        assert queries == []


class TestTextSearch:
    @pytest.mark.parametrize("query, expected, bound", [
        ("", ["c3", "c2", "c1"], None),                        # the file history
        ("  \t", ["c3", "c2", "c1"], None),
        ("x", ["c3", "c1"], {"q": "x"}),                        # no words: the whole query as a substring
        ("BUMP", ["c2"], {"q": "bump"}),
        ("guards", ["c1"], {"q": "guards"}),                    # the summary counts
        ("x fix", [], {"q": "x fix"}),                          # one word: still the whole query
        ("Fix Crash", ["c3", "c1"], {"words": ["fix", "crash"], "min_word_matches": 1}),
        ("fix the crash now", ["c1", "c3"], {"words": ["fix", "the", "crash", "now"], "min_word_matches": 2}),
        ("fix fix", ["c3", "c1"], {"words": ["fix", "fix"], "min_word_matches": 1}),
        ("pre bump", ["c3", "c2"], {"words": ["pre", "bump"], "min_word_matches": 1}),  # "pre" inside "prefix"
    ])
    def test_queries(self, client, history, queries, query, expected, bound):
        assert shas(client.search_commits_text("config.yaml", query, repo="r")) == expected
        (text, bind_vars), = queries
        if bound is None:
            assert "@q" not in text and "@words" not in text
        else:
            assert {k: bind_vars[k] for k in bound} == bound

    def test_more_hits_come_first_then_newest(self, client, db):
        db.collection("commits").insert_many([
            commit("a", 1, ["f.py"], "alpha beta gamma"),
            commit("b", 2, ["f.py"], "alpha"),
            commit("c", 3, ["f.py"], "beta", summary="gamma"),
            commit("d", 4, ["g.py"], "alpha beta gamma"),
        ])
        rows = client.search_commits_text("f.py", "Alpha Beta Gamma", repo="r")
        assert shas(rows) == ["a", "c", "b"]

    def test_a_query_that_is_not_text(self, client):
        with pytest.raises(TypeError):
            client.search_commits_text("f.py", None)


class TestSemanticSearch:
    @pytest.fixture
    def embedded(self, db):
        db.collection("commits").insert_many([
            commit("near", 1, ["src/a.py", "src/b.py"], "near", embedding=[1.0, 0.0]),
            commit("far", 2, ["src/a.py"], "far", embedding=[-1.0, 0.0]),
            commit("text", 3, ["lib/a.py"], "numeric text", embedding=["0.6", "0.8"]),
            commit("tie", 4, ["src/a.py"], "tie newer", embedding=[3.0, 0.0]),
            commit("bad", 5, ["src/a.py"], "bad element", embedding=[1.0, "x"]),
            commit("empty", 6, ["src/a.py"], "empty", embedding=[]),
            commit("nolist", 7, ["src/a.py"], "not a list", embedding="1,0"),
            commit("none", 8, ["src/a.py"], "no embedding"),
            commit("elsewhere", 9, ["x/c.py"], "other file", embedding=[0.0, 1.0]),
        ])

    def test_ranking(self, client, embedded, queries):
        rows = client.search_commits_semantic("a.py", [1.0, 0.0], limit=3, repo="r")
        assert shas(rows) == ["tie", "near", "text"]  # equal scores keep newest first
        assert [r["semantic_score"] for r in rows] == [1.0, 1.0, pytest.approx(0.6)]
        assert list(rows[0]) == ["sha", "message", "summary", "author", "timestamp", "matched_files",
                                 "semantic_score"]
        assert rows[1]["matched_files"] == ["src/a.py"]
        (text, bind_vars), = queries
        assert bind_vars == {"repo": "r", "file_path": "a.py", "filename": "a.py", "candidate_limit": 100}

    def test_without_a_file_every_commit_and_changed_file_takes_part(self, client, embedded):
        rows = client.search_commits_semantic(None, [1.0, 0.0], limit=10, repo="r")
        assert set(shas(rows)) == {"near", "far", "text", "tie", "elsewhere"}
        assert next(r for r in rows if r["sha"] == "near")["matched_files"] == ["src/a.py", "src/b.py"]
        assert shas(rows)[-1] == "far"
        assert rows[-1]["semantic_score"] == -1.0

    @pytest.mark.parametrize("limit, candidate_limit, count", [(0, 100, 0), (3, 100, 3), (20, 200, 5), (-1, 100, 4)])
    def test_limits(self, client, embedded, queries, limit, candidate_limit, count):
        assert len(client.search_commits_semantic(None, [1.0, 0.0], limit=limit, repo="r")) == count
        assert queries[0][1]["candidate_limit"] == candidate_limit

    def test_only_the_newest_candidates_are_scored(self, client, db):
        db.collection("commits").insert_many(
            [commit("best", 1, ["f.py"], embedding=[1.0, 0.0])] +
            [commit(f"n{i}", 10 + i, ["f.py"], embedding=[0.0, 1.0]) for i in range(100)])
        assert "best" not in shas(client.search_commits_semantic("f.py", [1.0, 0.0], limit=5, repo="r"))

    @pytest.mark.parametrize("query_embedding", [None, [], array.array("d")])
    def test_an_empty_query_sends_nothing(self, client, embedded, queries, query_embedding):
        assert client.search_commits_semantic("a.py", query_embedding) == []
        assert queries == []

    @pytest.mark.parametrize("query_embedding", [array.array("d", [1.0, 0.0]), array.array("f", [1.0, 0.0]),
                                                 (1, 0), ["1", "0"]])
    def test_query_vector_forms(self, client, embedded, query_embedding):
        assert shas(client.search_commits_semantic("a.py", query_embedding, limit=2, repo="r")) == ["tie", "near"]

    def test_a_query_component_that_does_not_convert(self, client, embedded):
        # Candidates have two components, so a bad third component is never reached.
        assert shas(client.search_commits_semantic("a.py", [1.0, 0.0, "x"], limit=1, repo="r")) == ["tie"]
        with pytest.raises(ValueError):
            client.search_commits_semantic("a.py", [1.0, "x"], repo="r")

    def test_empty_text_repository_and_path(self, client, embedded, db):
        db.collection("commits").insert(commit("bare", 1, ["dir/", "x.py"], embedding=[1.0, 0.0], repo=""))
        rows = client.search_commits_semantic("", [1.0, 0.0], repo="")
        assert [(r["sha"], r["matched_files"]) for r in rows] == [("bare", ["dir/"])]

    def test_repository_scope(self, client, db):
        db.collection("commits").insert_many([commit("a", 1, ["f.py"], embedding=[1.0], repo="r"),
                                              commit("b", 2, ["f.py"], embedding=[1.0], repo="s")])
        assert sorted(shas(client.search_commits_semantic("f.py", [1.0]))) == ["a", "b"]
        assert shas(client.search_commits_semantic("f.py", [1.0], repo="s")) == ["b"]

    def test_non_finite_scores_rank_last(self, client, db):
        db.collection("commits").insert_many([commit("inf", 2, ["f.py"], embedding=["inf", 1.0]),
                                              commit("ok", 1, ["f.py"], embedding=[0.0, 1.0])])
        rows = client.search_commits_semantic("f.py", [1.0, 1.0], repo="r")
        assert shas(rows) == ["ok", "inf"] and math.isnan(rows[1]["semantic_score"])


class TestCosine:
    @pytest.mark.parametrize("a, b, expected", [
        ([1, 0], [1, 0, 5], 1.0),
        ([0, 0], [1, 1], 0.0),
        ([1, 0], [-1, 0], -1.0),
        ([], [1], 0.0),
        (None, [1], 0.0),
        ([3, 4], [4, 3], 24 / 25),
        (["1", "0"], [1.0, 0.0], 1.0),
        ([1, 2, "not reached"], [1, 2], 1.0),
    ])
    def test_values(self, a, b, expected):
        assert arango_module.ArangoClient._cosine_similarity(a, b) == pytest.approx(expected, abs=1e-15)

    def test_a_component_that_does_not_convert(self):
        with pytest.raises(ValueError):
            arango_module.ArangoClient._cosine_similarity([1, "x"], [1, 1])


def test_searches_without_a_connection():
    unconnected = arango_module.ArangoClient()
    for call in (lambda: unconnected.get_commits_for_file("a.py"), lambda: unconnected.search_commits_text("a", "q"),
                 lambda: unconnected.search_commits_semantic("a.py", [1.0])):
        with pytest.raises(RuntimeError, match="ArangoDB not connected"):
            call()
