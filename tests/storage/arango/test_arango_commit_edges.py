"""Commit edges: commit to changed file with its file vertex, and every entity of the file to the commit."""
import pytest
from graph_docs import all_docs


def fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


def entity(key, file="src/a.py", repo="r"):
    return {"id": key, "name": key, "file": file, "repo": repo}


class TestCommitTouches:
    @pytest.mark.parametrize("repo, vertex, edge", [
        ("r",
         {"_key": "r__src_a_py", "path": "src/a.py", "repo": "r"},
         {"_key": "r__r__abc_src_a_py", "_from": "commits/r__abc", "_to": "files/r__src_a_py",
          "file_path": "src/a.py", "repo": "r"}),
        (None,
         {"_key": "src_a_py", "path": "src/a.py"},
         {"_key": "abc_src_a_py", "_from": "commits/abc", "_to": "files/src_a_py", "file_path": "src/a.py"}),
        ("",
         {"_key": "src_a_py", "path": "src/a.py"},
         {"_key": "abc_src_a_py", "_from": "commits/abc", "_to": "files/src_a_py", "file_path": "src/a.py"}),
    ])
    def test_vertex_and_edge(self, client, db, repo, vertex, edge):
        assert client.add_commit_file_edge("abc", "src/a.py", repo) is None
        client.add_commit_file_edge("abc", "src/a.py", repo)  # a second call rewrites the same documents
        assert [fields(d) for d in all_docs(db, "files")] == [vertex]
        assert [fields(d) for d in all_docs(db, "commit_touches")] == [edge]

    def test_an_existing_vertex_is_left_untouched(self, client, db):
        client._ensure_file_node("src/a b.py", "r")
        client.add_commit_file_edge("abc", "src/a_b.py", "r")
        assert db.collection("files").get("r__src_a_b_py")["path"] == "src/a b.py"
        assert db.collection("commit_touches").get("r__r__abc_src_a_b_py")["file_path"] == "src/a_b.py"

    def test_a_failed_vertex_insert_still_writes_the_edge(self, client, db, faults, debug_log):
        faults(collection=lambda name, method: name == "files" and method == "insert")
        client.add_commit_file_edge("abc", "src/a.py", "r")
        assert [m for _, m in debug_log()] == [
            "Failed to insert file node r__src_a_py: injected failure of files.insert"]
        assert db.collection("files").count() == 0
        assert db.collection("commit_touches").has("r__r__abc_src_a_py")

    def test_a_failed_edge_write_is_logged(self, client, db, faults, debug_log):
        faults(collection=lambda name, method: name == "commit_touches" and method == "insert")
        client.add_commit_file_edge("abc", "src/a.py", "r")
        assert [m for _, m in debug_log()] == [
            "Failed to upsert commit_touches edge r__r__abc_src_a_py: injected failure of commit_touches.insert"]

    def test_the_vertex_survives_the_orphan_sweep_while_the_edge_exists(self, client, db):
        client.add_commit_file_edge("abc", "src/a.py", "r")
        client.clear_repo_index_data("other")
        assert db.collection("files").has("r__src_a_py")


class TestModifiedIn:
    @pytest.fixture
    def entities(self, client):
        for e in [entity("e1"), entity("e2"), entity("o1", repo="other"), entity("n1", repo=""),
                  entity("x1", file="src/b.py")]:
            client.upsert_entity(e)

    @pytest.mark.parametrize("repo, edges", [
        ("r", {("r__e1_r__abc", "code_entities/e1", "commits/r__abc"),
               ("r__e2_r__abc", "code_entities/e2", "commits/r__abc")}),
        (None, {("e1_abc", "code_entities/e1", "commits/abc"), ("e2_abc", "code_entities/e2", "commits/abc"),
                ("o1_abc", "code_entities/o1", "commits/abc"), ("n1_abc", "code_entities/n1", "commits/abc")}),
        # an empty repository selects the entities stored with an empty repo, under unscoped keys
        ("", {("n1_abc", "code_entities/n1", "commits/abc")}),
    ])
    def test_edges_per_entity(self, client, db, entities, repo, edges):
        client.add_modified_in_edges("src/a.py", "abc", repo)
        client.add_modified_in_edges("src/a.py", "abc", repo)
        stored = all_docs(db, "modified_in")
        assert {(e["_key"], e["_from"], e["_to"]) for e in stored} == edges
        assert all(e["type"] == "modified_in" and e.get("repo") == (repo or None) for e in stored)
        assert all(list(fields(e))[:2] == ["_key", "_from"] for e in stored)

    def test_a_file_without_entities(self, client, db, entities, debug_log):
        client.add_modified_in_edges("src/none.py", "abc", "r")
        assert db.collection("modified_in").count() == 0 and debug_log() == []

    def test_a_failed_entity_write_does_not_stop_the_others(self, client, db, entities, faults, debug_log):
        faults(collection=lambda name, method: name == "modified_in" and method == "has")
        client.add_modified_in_edges("src/a.py", "abc", "r")
        messages = sorted(m for _, m in debug_log())
        assert messages == [f"Failed to upsert modified_in edge r__{e}_r__abc: injected failure of modified_in.has"
                            for e in ("e1", "e2")]

    def test_a_failed_query_ends_with_one_record(self, client, db, entities, faults, debug_log):
        faults(query=lambda text: "code_entities" in text)
        client.add_modified_in_edges("src/a.py", "abc", "r")
        assert [m.split(": ")[0] for _, m in debug_log()] == ["Failed to build modified_in edges for src/a.py"]
        assert db.collection("modified_in").count() == 0


@pytest.mark.parametrize("call", [
    lambda c: c.add_commit_file_edge("abc", "src/a.py", "r"),
    lambda c: c.add_modified_in_edges("src/a.py", "abc", "r"),
])
def test_a_missing_edge_collection_is_a_silent_no_op(client, db, debug_log, call):
    db.delete_graph("code_graph")
    db.delete_collection("commit_touches")
    db.delete_collection("modified_in")
    assert call(client) is None
    assert debug_log() == []
    assert not db.has_collection("commit_touches") and not db.has_collection("modified_in")
