"""Search-scope resolution: a file's repository from the stored roots and names, workspaces, and
the scope table."""
from __future__ import annotations

import os

import pytest

import quillomar.indexer.relationships as relationships
from quillomar.indexer.relationships import ContextResolver, RelationshipDetector, get_context_resolver


@pytest.fixture
def repos(db):
    """repos(name=path, ...) stores metadata documents as the metadata store would."""
    if not db.has_collection("repo_metadata"):
        db.create_collection("repo_metadata")
    collection = db.collection("repo_metadata")

    def store(*pairs):
        for name, path in pairs:
            collection.insert({"_key": name, "name": name, "path": path})
    return store


@pytest.fixture
def workspaces(db):
    db.create_collection("workspaces")
    return db.collection("workspaces")


@pytest.fixture
def resolver(arango):
    return ContextResolver()


class TestRepoFromPath:
    @pytest.mark.parametrize("stored, file, expected", [
        ([("a", "/work/a"), ("ab", "/work/ab")], "/work/ab/x.py", "ab"),
        ([("ab", "/work/ab"), ("a", "/work/a")], "/work/ab/x.py", "ab"),
        ([("app", "/src/app")], "/src/app2/main.py", None),
        ([("app", "/src/app")], "/src/app/main.py", "app"),
        ([("app", "/src/app/")], "/src/app/main.py", "app"),
        ([("mono", "/m"), ("sub", "/m/packages/sub")], "/m/packages/sub/x.py", "sub"),
        ([("sub", "/m/packages/sub"), ("mono", "/m")], "/m/packages/other/x.py", "mono"),
        ([("core", "/src/app")], "/src/app/../other/x.py", None),
        ([("core", "/src/app")], "/src/other/../app/x.py", "core"),
    ])
    def test_stored_roots_claim_files_on_component_boundaries_closest_first(self, resolver, repos, stored,
                                                                           file, expected):
        repos(*stored)
        assert resolver.resolve_repo_from_path(file) == expected

    @pytest.mark.parametrize("file, expected", [
        ("/home/u/proj/src/util.py", "proj"),
        ("/home/u/proj/lib/util.py", "lib"),
        ("proj/tools/Makefile", "proj"),
        ("checkout/lib", "lib"),
        ("/home/u/elsewhere/x.py", None),
    ])
    def test_without_a_root_the_deepest_repository_name_in_the_path_wins(self, resolver, repos, file, expected):
        repos(("proj", "/nowhere/proj"), ("lib", "/nowhere/lib"), ("x.py", "/nowhere/x"))
        assert resolver.resolve_repo_from_path(file) == expected

    def test_relative_paths_and_symbolic_links_are_resolved(self, resolver, repos, tmp_path, monkeypatch):
        real = tmp_path / "real"
        (real / "src").mkdir(parents=True)
        (tmp_path / "link").symlink_to(real)
        repos(("real", str(real)))
        monkeypatch.chdir(tmp_path / "link")
        assert resolver.resolve_repo_from_path("src/new_file.py") == "real"
        assert resolver.resolve_repo_from_path(str(tmp_path / "link" / "src" / "x.py")) == "real"

    def test_a_resolved_path_is_cached_as_passed(self, resolver, repos, db):
        repos(("app", "/src/app"))
        assert resolver.resolve_repo_from_path("/src/app/a.py") == "app"
        db.collection("repo_metadata").delete("app")
        assert resolver.resolve_repo_from_path("/src/app/a.py") == "app"
        assert resolver.resolve_repo_from_path("/src/app/./a.py") is None
        assert resolver._path_to_repo_cache == {"/src/app/a.py": "app"}

    def test_without_metadata_nothing_resolves_and_nothing_is_cached(self, resolver):
        assert resolver.resolve_repo_from_path("/src/app/a.py") is None
        assert resolver._path_to_repo_cache == {}

    def test_documents_without_a_text_name_are_passed_over(self, resolver, db, repos):
        repos(("named", "/r"))
        db.collection("repo_metadata").insert({"_key": "odd", "name": 7, "path": "/r/inner"})
        assert resolver.resolve_repo_from_path("/r/inner/x.py") == "named"


class TestWorkspaces:
    def test_listing(self, resolver, workspaces):
        workspaces.insert({"name": "team", "repos": ["api", "web", 3]})
        workspaces.insert({"name": "odd", "repos": "api"})
        workspaces.insert({"name": "none"})
        assert resolver.get_workspace_repos("team") == ["api", "web", "3"]
        assert resolver.get_workspace_repos("odd") == []
        assert resolver.get_workspace_repos("none") == []
        assert resolver.get_workspace_repos("missing") == []

    def test_without_the_collection_a_workspace_is_empty(self, resolver):
        assert resolver.get_workspace_repos(workspace="team") == []


class TestScope:
    @pytest.fixture
    def world(self, arango, repos, workspaces):
        repos(("api", "/src/api"), ("web", "/src/web"))
        RelationshipDetector().store_relationships([{"from_repo": "web", "to_repo": "api", "type": "depends_on"}])
        workspaces.insert({"name": "team", "repos": ["api", "web"]})
        workspaces.insert({"name": "broken", "repos": None})

    @pytest.mark.parametrize("args, expected", [
        (dict(repo="web"), (["web", "api"], "explicit_repo_with_linked")),
        (dict(repo="web", expand_linked=False), (["web"], "explicit_repo")),
        (dict(repo="unknown", expand_linked=False), (["unknown"], "explicit_repo")),
        (dict(repo="", file_context="/src/web/main.py"), (["web", "api"], "inferred_from_file_with_linked")),
        (dict(file_context="/src/api/x.py", expand_linked=False), (["api"], "inferred_from_file")),
        (dict(file_context="/elsewhere/x.py", workspace="team"), (["api", "web"], "workspace")),
        (dict(workspace="team", expand_linked=False), (["api", "web"], "workspace")),
        (dict(workspace="broken"), (None, "all")),
        (dict(workspace="nobody"), (None, "all")),
        (dict(), (None, "all")),
    ])
    def test_the_first_rule_that_applies(self, world, args, expected):
        scope = ContextResolver().resolve_search_scope(**args)
        assert list(scope) == ["repos", "scope_type"]
        assert (scope["repos"], scope["scope_type"]) == expected

    def test_arguments_by_position(self, world):
        assert ContextResolver().resolve_search_scope(None, "team", None, False) == {
            "repos": ["api", "web"], "scope_type": "workspace"}

    def test_a_failing_lookup_still_names_the_linked_kind(self, arango, monkeypatch):
        class Unreadable:
            def __getattr__(self, name):
                return getattr(arango, name)

            @property
            def db(self):
                raise RuntimeError("store down")
        monkeypatch.setattr(relationships, "get_arango", Unreadable)
        assert ContextResolver().resolve_search_scope("api") == {"repos": ["api"],
                                                                  "scope_type": "explicit_repo_with_linked"}


def test_the_resolver_accessor_keeps_one_resolver(monkeypatch):
    monkeypatch.setattr(relationships, "_context_resolver", None)
    first = get_context_resolver()
    assert get_context_resolver() is first and relationships._context_resolver is first


def test_an_unconnected_store_resolves_nothing(monkeypatch):
    graph = __import__("quillomar.storage.arango", fromlist=["x"])
    monkeypatch.setattr(graph, "_arango_client", graph.ArangoClient())
    resolver = ContextResolver()
    assert resolver.resolve_repo_from_path(os.getcwd()) is None
    assert resolver.get_workspace_repos("team") == []
