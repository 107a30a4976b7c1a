"""The database layout ensured by connect(): collections, indexes and the code graph."""
import pytest
from arango import ArangoClient as DriverClient

from quillomar.config import settings
from quillomar.storage.arango import ArangoClient

DOCUMENT_COLLECTIONS = ["code_entities", "symbol_nodes", "commits", "files", "embedding_cache",
                        "file_baselines", "indexing_checkpoints", "repos"]
EDGE_COLLECTIONS = ["relationships", "modified_in", "file_contains", "commit_touches"]

INDEXES = {
    "code_entities": {(("file",), False), (("name",), False), (("repo",), False), (("file_name", "repo"), False)},
    "commits": {(("commit_sha",), False), (("repo", "commit_sha"), True), (("repo",), False)},
    "symbol_nodes": {(("repo",), False), (("name",), False), (("repo", "kind", "name"), False)},
    "relationships": {(("repo",), False), (("from_name",), False), (("to_name",), False),
                      (("repo", "from_name"), False), (("repo", "to_name"), False), (("repo", "file"), False),
                      (("_from", "repo", "type"), False), (("_to", "repo", "type"), False)},
    "file_baselines": {(("repo",), False), (("repo", "file"), True)},
}

ALL_VERTICES = ["code_entities", "files", "symbol_nodes"]
GRAPH = {
    "relationships": (ALL_VERTICES, ALL_VERTICES),
    "modified_in": (["code_entities"], ["commits"]),
    "file_contains": (["files"], ["code_entities"]),
    "commit_touches": (["commits"], ["files"]),
}


def secondary_indexes(db, name):
    return [(tuple(index["fields"]), bool(index.get("unique")))
            for index in db.collection(name).indexes() if index["type"] not in ("primary", "edge")]


def graph_definitions(db):
    return {d["edge_collection"]: (d["from_vertex_collections"], d["to_vertex_collections"])
            for d in db.graph("code_graph").edge_definitions()}


@pytest.fixture
def fresh_db(database_name, system_db):
    """The test database created empty, before any connect(), for arranging a stored layout."""
    system_db.create_database(database_name)
    driver = DriverClient(hosts=settings.arango_url)
    yield driver.db(database_name, username=settings.arango_user, password=settings.arango_password)
    driver.close()


def test_fresh_database_gets_the_whole_layout(client, db):
    kinds = {c["name"]: c["type"] for c in db.collections() if not c["system"]}
    assert kinds == {**{n: "document" for n in DOCUMENT_COLLECTIONS}, **{n: "edge" for n in EDGE_COLLECTIONS}}
    for name, wanted in INDEXES.items():
        assert sorted(secondary_indexes(db, name)) == sorted(wanted)
    for name in set(kinds) - set(INDEXES):
        assert secondary_indexes(db, name) == []
    assert {k: (sorted(f), sorted(t)) for k, (f, t) in graph_definitions(db).items()} == {
        k: (sorted(f), sorted(t)) for k, (f, t) in GRAPH.items()}


def test_connect_again_changes_nothing(client, db):
    client.upsert_entity({"id": "kept", "name": "x"})
    before = {name: secondary_indexes(db, name) for name in INDEXES}
    client.connect()
    assert {name: secondary_indexes(db, name) for name in INDEXES} == before
    assert client.get_entity("kept")["name"] == "x"


def test_existing_graph_definitions_are_brought_into_line(fresh_db):
    for name in DOCUMENT_COLLECTIONS + ["extra_vertices"]:
        fresh_db.create_collection(name)
    for name in EDGE_COLLECTIONS + ["extra_edges"]:
        fresh_db.create_collection(name, edge=True)
    fresh_db.create_graph("code_graph", edge_definitions=[
        # same collections in another order: left as stored
        {"edge_collection": "relationships", "from_vertex_collections": ["symbol_nodes", "code_entities", "files"],
         "to_vertex_collections": ["files", "symbol_nodes", "code_entities"]},
        # a missing vertex collection: replaced
        {"edge_collection": "file_contains", "from_vertex_collections": ["files"],
         "to_vertex_collections": ["symbol_nodes"]},
        # not ours: untouched
        {"edge_collection": "extra_edges", "from_vertex_collections": ["extra_vertices"],
         "to_vertex_collections": ["files"]},
        # modified_in and commit_touches are absent: created
    ])
    ArangoClient().connect()
    definitions = graph_definitions(fresh_db)
    assert definitions["relationships"] == (["symbol_nodes", "code_entities", "files"],
                                            ["files", "symbol_nodes", "code_entities"])
    assert definitions["file_contains"] == (["files"], ["code_entities"])
    assert definitions["extra_edges"] == (["extra_vertices"], ["files"])
    assert definitions["modified_in"] == (["code_entities"], ["commits"])
    assert definitions["commit_touches"] == (["commits"], ["files"])


def test_a_refused_index_is_logged_and_the_rest_still_ensured(fresh_db, debug_log):
    commits = fresh_db.create_collection("commits")
    commits.insert_many([{"repo": "r", "commit_sha": "abc"}, {"repo": "r", "commit_sha": "abc"}])
    ArangoClient().connect()
    logged = debug_log()
    refusals = [message for level, message in logged if message.startswith("Unable to ensure index on ")]
    assert len(refusals) == 1 and refusals[0].startswith("Unable to ensure index on commits: ")
    assert all(level == "DEBUG" for level, _ in logged)
    assert (("repo", "commit_sha"), True) not in secondary_indexes(fresh_db, "commits")
    assert sorted(secondary_indexes(fresh_db, "file_baselines")) == sorted(INDEXES["file_baselines"])
