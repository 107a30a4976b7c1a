"""Clearing one repository, its dependency edges, its file baselines, and the whole index."""
import pytest
from graph_docs import all_docs

from quillomar.storage.arango import StaleFenceTokenError

FIVE_ZEROS = {"entities": 0, "relationships": 0, "symbol_nodes": 0, "commits": 0, "file_baselines": 0}
TWELVE = ["entities", "relationships", "symbol_nodes", "files", "commits", "embedding_cache", "file_baselines",
          "indexing_checkpoints", "change_detection_state", "repos", "repo_metadata", "repo_dependencies"]


def keys(db, name):
    return sorted(doc["_key"] for doc in all_docs(db, name))


def edges(db, name):
    return sorted((e["_from"], e["_to"]) for e in all_docs(db, name))


@pytest.fixture
def two_repos(client, db):
    """Repositories shop and other sharing one database, with records of every kind."""
    for key, repo, file in [("s1", "shop", "a.py"), ("s2", "shop", "b.py"), ("s3", "shop", None),
                            ("o1", "other", "a.py"), ("n1", None, "n.py")]:
        entity = {"id": key, "name": key, "repo": repo}
        if file:
            entity["file"] = file
        client.upsert_entity(entity)
    client.add_file_contains_edges_batch([("a.py", "s1", "shop"), ("b.py", "s2", "shop"), ("a.py", "o1", "other"),
                                          ("a.py", "s1", None)])
    client._ensure_file_node("lonely.py", "third")
    db.collection("relationships").insert_many([
        {"_key": "shop_rel", "_from": "code_entities/s1", "_to": "code_entities/s2", "repo": "shop", "file": "a.py"},
        {"_key": "bare_in_file", "_from": "code_entities/s1", "_to": "symbol_nodes/x", "file": "a.py"},
        {"_key": "bare_no_file", "_from": "code_entities/o1", "_to": "symbol_nodes/y"},
        {"_key": "bare_elsewhere", "_from": "code_entities/o1", "_to": "symbol_nodes/y", "file": "z.py"},
        {"_key": "other_rel", "_from": "code_entities/o1", "_to": "code_entities/s1", "repo": "other"},
    ])
    for name, repo in [("Foo", "shop"), ("Bar", "shop"), ("Baz", None), ("Qux", "other")]:
        client._ensure_symbol_node(name, repo)
    db.collection("commits").insert_many([{"_key": "c1", "repo": "shop"}, {"_key": "c2", "repo": "other"}])
    db.collection("modified_in").insert_many([
        {"_from": "code_entities/s1", "_to": "commits/c1", "repo": "shop"},
        {"_from": "code_entities/o1", "_to": "commits/c2", "repo": "other"},
        {"_from": "code_entities/o1", "_to": "commits/c1"},
    ])
    db.collection("commit_touches").insert_many([
        {"_from": "commits/c1", "_to": "files/shop__a_py", "repo": "shop"},
        {"_from": "commits/c2", "_to": "files/other__a_py", "repo": "other"},
        {"_from": "commits/c1", "_to": "files/other__a_py"},
    ])
    db.collection("repos").insert({
        "_key": "shop", "name": "shop", "path": "/src/shop", "last_lock_token": 9, "last_lock_owner_id": "o",
        "lock_fenced_at": "2024-01-01T00:00:00.000Z", "last_commit_sha": "c1", "last_embedded_commit_sha": "c1",
        "last_summarized_commit_sha": "c1"})
    db.collection("file_baselines").insert_many([
        {"repo": "shop", "file": "a.py"}, {"repo": "shop", "file": "b.py"}, {"repo": "other", "file": "a.py"}])
    for name in ("change_detection_state", "merkle_tree", "repo_metadata"):
        db.create_collection(name)
    db.create_collection("repo_dependencies", edge=True)
    db.collection("change_detection_state").insert_many([{"_key": "shop", "repo": "shop"}, {"_key": "other"}])
    db.collection("merkle_tree").insert_many([{"repo": "shop"}, {"repo": "shop"}, {"repo": "other"}])
    db.collection("repo_metadata").insert_many([{"_key": "shop"}, {"_key": "other"}, {"_key": "third"}])
    db.collection("repo_dependencies").insert_many([
        {"_key": "out", "_from": "repo_metadata/shop", "_to": "repo_metadata/other"},
        {"_key": "in", "_from": "repo_metadata/other", "_to": "repo_metadata/shop"},
        {"_key": "unrelated", "_from": "repo_metadata/other", "_to": "repo_metadata/third"},
    ])
    return client


class TestRepositoryClear:
    def test_default_clear(self, two_repos, db):
        report = two_repos.clear_repo_index_data("shop")
        assert report == {"entities": 3, "relationships": 2, "symbol_nodes": 2, "commits": 1, "file_baselines": 2,
                          "change_detection_state": 1}
        assert list(report) == list(FIVE_ZEROS) + ["change_detection_state"]
        assert keys(db, "code_entities") == ["n1", "o1"]
        # an edge without repo or file, and other repositories' edges into shop, survive
        assert keys(db, "relationships") == ["bare_elsewhere", "bare_no_file", "other_rel"]
        assert edges(db, "file_contains") == [("files/other__a_py", "code_entities/o1")]
        assert edges(db, "modified_in") == [("code_entities/o1", "commits/c2")]
        assert edges(db, "commit_touches") == [("commits/c2", "files/other__a_py")]
        assert keys(db, "commits") == ["c2"]
        # the sweep also took the bare vertex of shop's file and the third repository's lonely one
        assert keys(db, "files") == ["other__a_py"]
        assert keys(db, "symbol_nodes") == ["global__symbol__Baz", "other__symbol__Qux"]
        assert [m["repo"] for m in all_docs(db, "merkle_tree")] == ["other"]
        assert [b["repo"] for b in all_docs(db, "file_baselines")] == ["other"]
        assert keys(db, "change_detection_state") == ["other"]
        assert keys(db, "repo_metadata") == ["other", "shop", "third"]
        assert db.collection("repo_dependencies").count() == 3
        config = db.collection("repos").get("shop")
        assert (config["path"], config["last_lock_token"], config["last_lock_owner_id"]) == ("/src/shop", 9, "o")
        assert [config[k] for k in ("last_commit_sha", "last_embedded_commit_sha", "last_summarized_commit_sha")] == [
            None, None, None]

    def test_keeping_commits_still_drops_their_edges(self, two_repos, db):
        report = two_repos.clear_repo_index_data("shop", False)
        assert report["commits"] == 0
        assert keys(db, "commits") == ["c1", "c2"]
        assert db.collection("repos").get("shop")["last_commit_sha"] == "c1"
        assert edges(db, "modified_in") == [("code_entities/o1", "commits/c2")]
        assert edges(db, "commit_touches") == [("commits/c2", "files/other__a_py")]

    def test_clearing_metadata_too(self, two_repos, db):
        two_repos.clear_repo_index_data("shop", clear_repo_metadata=True)
        assert keys(db, "repo_metadata") == ["other", "third"]
        assert keys(db, "repo_dependencies") == ["unrelated"]

    def test_a_stale_writer_is_still_refused_after_the_clear(self, two_repos):
        two_repos.clear_repo_index_data("shop")
        with pytest.raises(StaleFenceTokenError):
            two_repos.upsert_entities_with_fencing("shop", [{"id": "s9"}], 8, "o")

    def test_empty_repository_still_sweeps_orphan_files(self, two_repos, db):
        assert two_repos.clear_repo_index_data("nothing", clear_repo_metadata=True) == FIVE_ZEROS
        assert "third__lonely_py" not in keys(db, "files")
        assert db.collection("code_entities").count() == 5

    def test_missing_optional_collections_are_skipped(self, client):
        client.upsert_entity({"id": "s1", "repo": "shop", "file": "a.py"})
        report = client.clear_repo_index_data("shop", True, True)
        assert report == {**FIVE_ZEROS, "entities": 1}

    def test_a_failing_merkle_tree_removal_changes_nothing(self, two_repos, faults, db):
        faults(query=lambda text: "merkle_tree" in text)
        report = two_repos.clear_repo_index_data("shop")
        assert report["file_baselines"] == 2 and report["change_detection_state"] == 1
        assert db.collection("merkle_tree").count() == 3

    def test_other_errors_propagate(self, two_repos, faults):
        faults(query=lambda text: text.startswith("FOR s IN symbol_nodes"))
        with pytest.raises(Exception, match="injected"):
            two_repos.clear_repo_index_data("shop")

    def test_a_repository_name_that_is_no_key_addresses_no_metadata(self, two_repos, db):
        db.collection("repo_metadata").insert({"_key": "a"})
        two_repos.clear_repo_index_data("a?b", clear_repo_metadata=True)
        two_repos.clear_repo_index_data("../repo_metadata/a", clear_repo_metadata=True)
        assert db.collection("repo_metadata").has("a")


class TestDependencyEdges:
    @pytest.mark.parametrize("include_incoming, removed, left", [
        (True, 2, ["unrelated"]),
        (False, 1, ["in", "unrelated"]),
    ])
    def test_outgoing_always_incoming_when_asked(self, two_repos, db, include_incoming, removed, left):
        assert two_repos.clear_repo_dependency_edges("shop", include_incoming=include_incoming) == removed
        assert keys(db, "repo_dependencies") == left
        assert db.collection("repo_metadata").has("shop")

    def test_without_the_collection(self, client):
        assert client.clear_repo_dependency_edges("shop") == 0


def test_clear_file_baselines(two_repos, db):
    assert two_repos.clear_file_baselines("shop") == 2
    assert two_repos.clear_file_baselines(repo="shop") == 0
    assert db.collection("file_baselines").count() == 1


class TestGlobalClear:
    def test_reports_sizes_and_empties_the_index(self, two_repos, db):
        report = two_repos.clear_all_index_data()
        assert list(report) == TWELVE
        assert report == {"entities": 5, "relationships": 5, "symbol_nodes": 4, "files": 5, "commits": 2,
                          "embedding_cache": 0, "file_baselines": 3, "indexing_checkpoints": 0,
                          "change_detection_state": 2, "repos": 1, "repo_metadata": 3, "repo_dependencies": 3}
        for name in ("code_entities", "relationships", "symbol_nodes", "files", "commits", "file_baselines",
                     "change_detection_state", "repos", "repo_metadata", "repo_dependencies", "merkle_tree"):
            assert db.collection(name).count() == 0, name
        # edges outside the table stay, pointing at documents that are gone
        assert db.collection("file_contains").count() == 4
        assert db.collection("modified_in").count() == 3
        assert db.collection("commit_touches").count() == 3

    def test_fresh_database(self, client, db):
        db.create_collection("merkle_tree").insert({"repo": "x"})
        assert client.clear_all_index_data() == dict.fromkeys(TWELVE, 0)
        assert db.collection("merkle_tree").count() == 0

    def test_the_fence_is_forgotten(self, two_repos):
        two_repos.clear_all_index_data()
        assert two_repos.upsert_entities_with_fencing("shop", [{"id": "s9"}], 0, "new") == 1

    def test_failed_count_keeps_the_collection(self, two_repos, faults, db):
        faults(collection=lambda name, method: name == "symbol_nodes" and method == "count")
        report = two_repos.clear_all_index_data()
        assert report["symbol_nodes"] == 0 and report["entities"] == 5
        assert db.collection("symbol_nodes").count() == 4

    def test_failed_truncation_falls_back_to_a_query(self, two_repos, faults, db):
        faults(collection=lambda name, method: method == "truncate" and name in ("files", "merkle_tree"))
        report = two_repos.clear_all_index_data()
        assert report["files"] == 5
        assert db.collection("files").count() == 0
        assert db.collection("merkle_tree").count() == 3  # its failure is only discarded
