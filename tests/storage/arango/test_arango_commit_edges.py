"""Commit edges: commit to changed file with its file vertex, and every entity of the file to the commit."""
import pytest
from graph_docs import all_docs
from qm_queries import graph_query

EDGE_COLLECTIONS = ("files", "commit_touches", "modified_in")
BULK_WRITE = graph_query("upsert_commit_edges")


def fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


def entity(key, file="src/a.py", repo="r"):
    return {"id": key, "name": key, "file": file, "repo": repo}


def snapshot(db):
    """Every vertex and edge the commit edge operations write, by collection and key."""
    return {name: {d["_key"]: fields(d) for d in all_docs(db, name)} for name in EDGE_COLLECTIONS}


def bulk_write_fails(text):
    return text == BULK_WRITE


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
        revision = db.collection("files").get("r__src_a_b_py")["_rev"]
        client.add_commit_file_edge("abc", "src/a_b.py", "r")
        assert db.collection("files").get("r__src_a_b_py")["_rev"] == revision
        assert db.collection("commit_touches").get("r__r__abc_src_a_b_py")["file_path"] == "src/a_b.py"

    def test_one_request_per_call(self, client, db, requests_sent):
        client.add_commit_file_edge("abc", "src/a.py", "r")
        client.add_commit_file_edge("abc", "src/a.py", "r")
        assert requests_sent == [("POST", "cursor")] * 2

    def test_a_failed_vertex_insert_still_writes_the_edge(self, client, db, faults, debug_log):
        faults(query=bulk_write_fails, collection=lambda name, method: name == "files" and method == "insert")
        client.add_commit_file_edge("abc", "src/a.py", "r")
        assert [m for _, m in debug_log()] == [
            "Failed to insert file node r__src_a_py: injected failure of files.insert"]
        assert db.collection("files").count() == 0
        assert db.collection("commit_touches").has("r__r__abc_src_a_py")

    def test_a_failed_edge_write_is_logged(self, client, db, faults, debug_log):
        faults(query=bulk_write_fails,
               collection=lambda name, method: name == "commit_touches" and method == "insert")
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

    def test_a_query_and_one_write_whatever_the_number_of_entities(self, client, db, requests_sent):
        for i in range(50):
            client.upsert_entity(entity(f"e{i}"))
        requests_sent.clear()
        client.add_modified_in_edges("src/a.py", "abc", "r")
        assert requests_sent == [("POST", "cursor")] * 2
        assert db.collection("modified_in").count() == 50

    def test_a_file_without_entities(self, client, db, entities, debug_log, requests_sent):
        client.add_modified_in_edges("src/none.py", "abc", "r")
        assert requests_sent == [("POST", "cursor")]  # the entity query alone
        assert db.collection("modified_in").count() == 0 and debug_log() == []

    def test_a_failed_entity_write_does_not_stop_the_others(self, client, db, entities, faults, debug_log):
        faults(query=bulk_write_fails, collection=lambda name, method: name == "modified_in" and method == "has")
        client.add_modified_in_edges("src/a.py", "abc", "r")
        messages = sorted(m for _, m in debug_log())
        assert messages == [f"Failed to upsert modified_in edge r__{e}_r__abc: injected failure of modified_in.has"
                            for e in ("e1", "e2")]

    def test_a_failed_query_ends_with_one_record(self, client, db, entities, faults, debug_log):
        faults(query=lambda text: "code_entities" in text)
        client.add_modified_in_edges("src/a.py", "abc", "r")
        assert [m.split(": ")[0] for _, m in debug_log()] == ["Failed to build modified_in edges for src/a.py"]
        assert db.collection("modified_in").count() == 0


def arrange_stored_edges(client):
    """A vertex and two edges stored already, one of them with fields that a rewrite replaces."""
    client._ensure_file_node("src/a b.py", "r")
    client.add_commit_file_edge("abc", "src/b.py", "r")
    client.db.collection("modified_in").insert(
        {"_key": "r__e1_r__abc", "_from": "code_entities/e1", "_to": "commits/r__abc", "type": "old", "kept": 1})


class TestAllEdgesOfACommit:
    """`_add_commit_edges` writes in two requests what the calls file by file would write."""

    FILES = ["src/a.py", "src/b.py", "src/a b.py", "src/a_py", "docs/x.md", "src/a.py", "src/none.py"]

    @pytest.fixture
    def arranged(self, client):
        """Entities of two repositories and of no repository, and some of the edges stored already."""
        for e in [entity("e1"), entity("e2"), entity("e3", file="src/b.py"), entity("e:4", file="src/a_py"),
                  entity("o1", repo="other"), entity("n1", repo=""), entity("n2", file="docs/x.md", repo=None)]:
            client.upsert_entity(e)
        arrange_stored_edges(client)

    @pytest.mark.parametrize("repo", ["r", None, ""])
    def test_the_same_documents_as_file_by_file(self, client, db, arranged, faults, repo):
        faults(query=bulk_write_fails)
        for path in self.FILES:
            client.add_commit_file_edge("abc", path, repo=repo)
            client.add_modified_in_edges(path, "abc", repo=repo)
        one_by_one = snapshot(db)
        faults()
        for name in EDGE_COLLECTIONS:
            db.collection(name).truncate()
        arrange_stored_edges(client)

        assert client._add_commit_edges("abc", self.FILES, repo=repo) is True
        assert snapshot(db) == one_by_one
        assert client._add_commit_edges("abc", iter(self.FILES), repo=repo) is True  # again: the same documents
        assert snapshot(db) == one_by_one

    def test_two_requests_for_the_whole_commit(self, client, db, arranged, requests_sent):
        requests_sent.clear()
        client._add_commit_edges("abc", self.FILES, repo="r")
        assert requests_sent == [("POST", "cursor")] * 2
        assert len(all_docs(db, "modified_in")) == 4  # e1, e2, e3 and e:4 of repository r

    def test_a_failed_bulk_write_writes_nothing_and_says_so(self, client, db, faults, debug_log):
        client.upsert_entity(entity("e1"))
        faults(query=bulk_write_fails)
        assert client._add_commit_edges("abc", ["src/a.py"], repo="r") is False
        assert snapshot(db) == {"files": {}, "commit_touches": {}, "modified_in": {}}
        assert debug_log() == []

    def test_a_path_without_a_key_is_left_to_the_calls_file_by_file(self, client, db, requests_sent):
        assert client._add_commit_edges("abc", ["src/a.py", None]) is False
        assert requests_sent == []
        assert snapshot(db) == {"files": {}, "commit_touches": {}, "modified_in": {}}

    def test_no_files_is_no_request(self, client, requests_sent):
        assert client._add_commit_edges("abc", [], repo="r") is True
        assert requests_sent == []


@pytest.mark.parametrize("call", [
    lambda c: c.add_commit_file_edge("abc", "src/a.py", "r"),
    lambda c: c.add_modified_in_edges("src/a.py", "abc", "r"),
    lambda c: c._add_commit_edges("abc", ["src/a.py"], "r"),
])
def test_a_missing_edge_collection_is_a_silent_no_op(client, db, debug_log, call):
    client.upsert_entity(entity("e1"))
    db.delete_graph("code_graph")
    db.delete_collection("commit_touches")
    db.delete_collection("modified_in")
    assert not call(client)
    assert debug_log() == []
    assert not db.has_collection("commit_touches") and not db.has_collection("modified_in")
    assert db.collection("files").count() == 0
