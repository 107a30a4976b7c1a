"""Dependencies between repositories: detection by the native core against the stored metadata,
edges that replace a source repository's outgoing ones, and the linked repositories."""
from __future__ import annotations

import json
import sys

import pytest
import quillomar_core_py
from repo_trees import python_library, web_app

import quillomar.indexer.relationships as relationships
from quillomar.indexer.relationships import RelationshipDetector, get_linked_repos

LOGGER = "quillomar.indexer.relationships"


@pytest.fixture
def log(module_log):
    return module_log(LOGGER)


@pytest.fixture
def detector():
    return RelationshipDetector()


@pytest.fixture
def edges(db):
    def stored():
        if not db.has_collection("repo_dependencies"):
            return {}
        return {e["_key"]: {k: v for k, v in e.items() if k not in ("_id", "_rev")}
                for e in db.collection("repo_dependencies").all()}
    return stored


def rel(from_repo, to_repo, type="depends_on", **extra):
    return {"from_repo": from_repo, "to_repo": to_repo, "type": type, **extra}


@pytest.fixture
def find_requests(monkeypatch):
    """The dependency requests the core receives, decoded; the real core still answers them."""
    seen = []
    real = quillomar_core_py.find_repo_dependencies

    def spy(text):
        seen.append(json.loads(text))
        return real(text)
    monkeypatch.setattr(quillomar_core_py, "find_repo_dependencies", spy)
    return seen


class TestDetection:
    def test_a_declared_package_of_another_repository_is_a_dependency(self, arango, detector, tmp_path,
                                                                       find_requests):
        api = python_library(tmp_path / "api", "api-core")
        web = web_app(tmp_path / "web", "api_core")  # the Python name rules make these one package
        detector.store_repo_metadata("api", api)
        detector.store_repo_metadata("web", web)
        found = detector.detect_cross_repo_dependencies("web", web)
        assert found == [{"from_repo": "web", "to_repo": "api", "type": "depends_on", "via": "python",
                          "package": "api_core"}]
        assert list(found[0]) == ["from_repo", "to_repo", "type", "via", "package"]
        request = find_requests[0]
        assert list(request) == ["from_repo", "repo_metadata", "all_repos"]
        assert sorted(r["name"] for r in request["all_repos"]) == ["api", "web"]  # itself included
        assert request["repo_metadata"]["package_names"]

    def test_without_stored_metadata_the_core_still_runs_with_no_candidates(self, arango, detector, tmp_path,
                                                                           find_requests):
        web = web_app(tmp_path / "web", "api-core")
        assert detector.detect_cross_repo_dependencies(repo_name="web", repo_path=web) == []
        assert find_requests[0]["all_repos"] == []

    def test_stored_null_package_names_become_empty_lists(self, arango, db, detector, tmp_path, find_requests):
        db.create_collection("repo_metadata")
        db.collection("repo_metadata").insert({"_key": "old", "name": "old", "package_names": None})
        detector.detect_cross_repo_dependencies("web", web_app(tmp_path / "web", "x"))
        assert find_requests[0]["all_repos"] == [{"name": "old", "package_names": []}]

    def test_without_the_native_core_nothing_is_read(self, arango, detector, tmp_path, monkeypatch, log,
                                                    find_requests):
        monkeypatch.setitem(sys.modules, "quillomar_core_py", None)
        assert detector.detect_cross_repo_dependencies("web", tmp_path) == []
        assert ("WARNING", "C++ scan_repo_metadata unavailable, skipping dependency detection") in log()
        assert find_requests == []

    def test_a_core_without_the_matcher_gives_nothing_silently(self, arango, detector, tmp_path, monkeypatch,
                                                              log):
        monkeypatch.delattr(quillomar_core_py, "find_repo_dependencies")
        assert detector.detect_cross_repo_dependencies("web", tmp_path) == []
        assert [m for m in log() if m[0] == "WARNING"] == []

    @pytest.mark.parametrize("reply, error", [
        ([{"from_repo": "a", "to_repo": "b", "edge_type": "t", "via": "v"}], KeyError),
        (["not a map"], TypeError),
    ])
    def test_malformed_matches_raise(self, arango, detector, tmp_path, monkeypatch, reply, error):
        monkeypatch.setattr(quillomar_core_py, "find_repo_dependencies", lambda text: json.dumps(reply))
        with pytest.raises(error):
            detector.detect_cross_repo_dependencies("a", tmp_path)


class TestStoring:
    def test_edge_key_and_defaults(self, arango, detector, edges):
        assert detector.store_relationships([rel("a", "b", type="t")]) == 1
        assert edges() == {"a__t__b____": {"_key": "a__t__b____", "_from": "repo_metadata/a",
                                           "_to": "repo_metadata/b", "type": "t", "via": "unknown",
                                           "package": ""}}

    def test_names_are_replaced_in_the_key_only(self, arango, detector, edges):
        detector.store_relationships([rel("my.repo", "_other", via="npm", package="@scope/pkg")])
        (key, edge), = edges().items()
        assert key == "my_repo__depends_on___other___scope_pkg__npm"
        assert (edge["_from"], edge["_to"]) == ("repo_metadata/my.repo", "repo_metadata/_other")

    def test_keys_are_cut_at_254_characters_and_equal_cuts_share_an_edge(self, arango, detector, edges):
        long_name = "p" * 300
        first = rel("a", "b", package=long_name + "1")
        second = rel("a", "b", package=long_name + "2", via="cargo")
        assert detector.store_relationships([first, second]) == 2
        (key, edge), = edges().items()
        assert len(key) == 254 and edge["via"] == "cargo"

    def test_the_same_relationship_twice_is_one_edge_counted_twice(self, arango, detector, edges):
        assert detector.store_relationships([rel("a", "b"), rel("a", "b")]) == 2
        assert len(edges()) == 1

    def test_storing_replaces_the_outgoing_edges_of_each_source(self, arango, detector, edges):
        detector.store_relationships([rel("a", "b"), rel("a", "c"), rel("b", "c"), rel("c", "a"), rel("d", "a")])
        assert detector.store_relationships([rel("a", "d"), rel("b", "d")]) == 2
        assert sorted((e["_from"][14:], e["_to"][14:]) for e in edges().values()) == [
            ("a", "d"), ("b", "d"), ("c", "a"), ("d", "a")]

    def test_an_empty_list_clears_the_named_source_only(self, arango, detector, edges):
        detector.store_relationships([rel("a", "b"), rel("c", "a")])
        assert detector.store_relationships([], from_repo="a") == 0
        assert [(e["_from"], e["_to"]) for e in edges().values()] == [("repo_metadata/c", "repo_metadata/a")]
        assert detector.store_relationships([], "a") == 0  # repeating changes nothing

    def test_the_collection_is_made_as_an_edge_collection_by_the_first_store(self, arango, db, detector):
        assert detector.store_relationships([]) == 0
        assert db.collection("repo_dependencies").properties()["edge"] is True

    @pytest.mark.parametrize("broken", [
        {"from_repo": "a", "type": "t"}, {"to_repo": "b", "type": "t"}, {"from_repo": "a", "to_repo": "b"},
    ])
    def test_a_malformed_relationship_fails_before_any_edge_is_removed(self, arango, detector, edges, broken):
        detector.store_relationships([rel("a", "old"), rel("x", "y")])
        before = edges()
        with pytest.raises(KeyError):
            detector.store_relationships([rel("a", "new"), broken], from_repo="a")
        assert edges() == before

    def test_an_edge_the_server_refuses_is_logged_and_the_rest_are_written(self, arango, detector, edges, log):
        count = detector.store_relationships([rel("a", "b"), rel("team/x", "b"), rel("a", "c")])
        assert count == 2
        assert sorted(e["_to"] for e in edges().values()) == ["repo_metadata/b", "repo_metadata/c"]
        # A name the store cannot key loses its edge, and the user hears of it.
        assert [lvl for lvl, m in log() if m.startswith("Failed to store the dependency edge repo_metadata/team/x ")] \
            == ["WARNING"]

    def test_a_failed_clear_is_logged_and_the_writes_go_on(self, arango, detector, edges, log, monkeypatch):
        detector.store_relationships([rel("a", "old")])
        monkeypatch.setattr(relationships, "get_arango", lambda: FailingQueries(arango, "REMOVE"))
        assert detector.store_relationships([rel("a", "new")]) == 1
        assert sorted(e["_to"] for e in edges().values()) == ["repo_metadata/new", "repo_metadata/old"]
        assert any(m.startswith("Failed to clear existing dependencies for a: ") for _, m in log())


class FailingQueries:
    """The graph store client, except that queries holding `word` fail."""

    def __init__(self, client, word):
        self._client, self._word = client, word

    def __getattr__(self, name):
        return getattr(self._client, name)

    def _aql_list(self, aql, bind_vars=None):
        if self._word in aql:
            raise RuntimeError("injected query failure")
        return self._client._aql_list(aql, bind_vars)

    @property
    def db(self):
        return _FailingDatabase(self._client.db, self._word)


class _FailingDatabase:
    def __init__(self, db, word):
        self._db, self._word = db, word

    def __getattr__(self, name):
        return getattr(self._db, name)

    @property
    def aql(self):
        outer = self

        class Aql:
            def execute(self, query, **options):
                if outer._word in query:
                    raise RuntimeError("injected query failure")
                return outer._db.aql.execute(query, **options)
        return Aql()


class TestLinkedRepos:
    def test_links_in_both_directions_once_each_without_itself(self, arango, detector):
        detector.store_relationships([rel("a", "b"), rel("c", "a"), rel("a", "b", type="dev_depends_on"),
                                      rel("a", "a"), rel("x", "y")])
        linked = get_linked_repos("a")
        assert linked[0] == "a" and sorted(linked[1:]) == ["b", "c"] and len(linked) == 3
        assert get_linked_repos("y") == ["y", "x"]
        assert get_linked_repos("lonely") == ["lonely"]

    def test_names_are_matched_as_stored(self, arango, detector):
        detector.store_relationships([rel("my.repo", "other.repo")])
        assert get_linked_repos("my.repo") == ["my.repo", "other.repo"]
        assert get_linked_repos("my_repo") == ["my_repo"]

    def test_without_the_collection_the_repository_stands_alone(self, arango):
        assert get_linked_repos(repo_name="a") == ["a"]

    def test_a_failing_query_gives_the_repository_alone_and_a_debug_record(self, arango, detector, monkeypatch,
                                                                           log):
        detector.store_relationships([rel("a", "b")])
        monkeypatch.setattr(relationships, "get_arango", lambda: FailingQueries(arango, "DISTINCT"))
        assert get_linked_repos("a") == ["a"]
        assert ("DEBUG", "Error getting linked repos: injected query failure") in log()
