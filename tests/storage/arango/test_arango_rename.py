"""Moving a file's entities, relationship metadata and vertex to a new path."""
import pytest

from quillomar.storage.arango import ArangoClient


@pytest.fixture
def moved_file(client, db):
    """Three entities of a/x.py in repository r, its vertex, edges at the vertex, and neighbours."""
    for key, repo in [("e1", "r"), ("e2", "r"), ("e3", "r"), ("o1", "other"), ("n1", None)]:
        entity = {"id": key, "name": key, "file": "a/x.py", "start_line": 1}
        if repo:
            entity["repo"] = repo
        client.upsert_entity(entity)
    client.add_file_contains_edge("a/x.py", "e1", "r")
    db.collection("relationships").insert_many([
        {"_key": "out", "_from": "files/r__a_x_py", "_to": "code_entities/e2", "file": "a/x.py", "repo": "r"},
        {"_key": "in", "_from": "code_entities/o1", "_to": "files/r__a_x_py", "file": "z.py", "repo": "r"},
        {"_key": "meta", "_from": "code_entities/e1", "_to": "code_entities/e2", "file": "a/x.py", "repo": "r"},
        {"_key": "theirs", "_from": "code_entities/o1", "_to": "code_entities/o1", "file": "a/x.py",
         "repo": "other"},
    ])
    return client


def files_of(db, *keys):
    return [db.collection("code_entities").get(key)["file"] for key in keys]


def test_rename_within_a_repository(moved_file, db):
    assert moved_file.update_entity_path("a/x.py", "b/x.py", "r") == 3
    assert files_of(db, "e1", "e2", "e3", "o1", "n1") == ["b/x.py"] * 3 + ["a/x.py"] * 2
    files = db.collection("files")
    assert not files.has("r__a_x_py")
    new_vertex = files.get("r__b_x_py")
    assert (new_vertex["path"], new_vertex["repo"]) == ("b/x.py", "r")
    relationships = db.collection("relationships")
    assert relationships.get("out")["_from"] == "files/r__b_x_py"
    assert relationships.get("in")["_to"] == "files/r__b_x_py"
    assert [relationships.get(k)["file"] for k in ("out", "meta", "theirs")] == ["b/x.py", "b/x.py", "a/x.py"]
    # containment edges stay on the old vertex id
    assert db.collection("file_contains").get("r__a_x_py_contains_e1")["_from"] == "files/r__a_x_py"


def test_rename_without_entities_still_moves_metadata_and_vertex(moved_file, db):
    db.collection("code_entities").truncate()
    assert moved_file.update_entity_path(old_path="a/x.py", new_path="b/x.py", repo="r") == 0
    assert db.collection("relationships").get("meta")["file"] == "b/x.py"
    assert db.collection("files").has("r__b_x_py") and not db.collection("files").has("r__a_x_py")


def test_rename_onto_an_existing_vertex_keeps_it(moved_file, db):
    db.collection("files").insert({"_key": "r__b_x_py", "path": "B/X.PY", "repo": "r", "note": "kept"})
    moved_file.update_entity_path("a/x.py", "b/x.py", "r")
    assert db.collection("files").get("r__b_x_py")["note"] == "kept"
    assert not db.collection("files").has("r__a_x_py")


def test_rename_onto_itself_recreates_a_bare_vertex(moved_file, db):
    db.collection("files").update({"_key": "r__a_x_py", "note": "dropped"})
    assert moved_file.update_entity_path("a/x.py", "a/x.py", "r") == 3
    vertex = db.collection("files").get("r__a_x_py")
    assert {k: v for k, v in vertex.items() if k not in ("_id", "_rev")} == {
        "_key": "r__a_x_py", "path": "a/x.py", "repo": "r"}


def test_rename_with_null_repo_moves_every_repository_but_one_vertex(moved_file, db):
    moved_file._ensure_file_node("a/x.py")
    assert moved_file.update_entity_path("a/x.py", "b/x.py") == 5
    files = db.collection("files")
    assert files.has("r__a_x_py") and not files.has("a_x_py") and files.has("b_x_py")
    assert "repo" not in files.get("b_x_py")


def test_rename_reports_zero_on_failure_and_keeps_earlier_steps(moved_file, faults, db):
    faults(query=lambda text: text.startswith("FOR r IN relationships"))
    assert moved_file.update_entity_path("a/x.py", "b/x.py", "r") == 0
    assert files_of(db, "e1") == ["b/x.py"]
    assert db.collection("files").has("r__a_x_py")


def test_rename_ignores_a_failed_vertex_insert(moved_file, faults, db):
    faults(collection=lambda name, method: name == "files" and method == "insert")
    assert moved_file.update_entity_path("a/x.py", "b/x.py", "r") == 3
    assert db.collection("relationships").get("out")["_from"] == "files/r__b_x_py"


def test_rename_on_an_unconnected_client_is_zero():
    assert ArangoClient().update_entity_path("a", "b") == 0
