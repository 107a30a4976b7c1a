"""Deleting a file's entities and deleting entities by id, with the edges that hang on them."""
import pytest
from graph_docs import all_docs

from quillomar.storage.arango import ArangoClient

PATH = "src/app/main.py"


def keys(db, name):
    return sorted(doc["_key"] for doc in all_docs(db, name))


@pytest.fixture
def shop(client, db):
    """Three entities of src/app/main.py in repository shop with their edges, plus neighbours."""
    for key, file, repo in [("m1", PATH, "shop"), ("m2", PATH, "shop"), ("m3", PATH, "shop"),
                            ("longer", "lib/" + PATH, "shop"), ("theirs", PATH, "other"), ("bare", PATH, None),
                            ("helper", "src/util.py", "shop")]:
        entity = {"id": key, "name": key, "file": file}
        if repo:
            entity["repo"] = repo
        client.upsert_entity(entity)
    client.add_file_contains_edges_batch([(PATH, k, "shop") for k in ("m1", "m2", "m3")] +
                                         [(PATH, "theirs", "other"), (PATH, "bare", None)])
    db.collection("relationships").insert_many([
        {"_key": "inside1", "_from": "code_entities/m1", "_to": "code_entities/m2", "file": PATH, "repo": "shop"},
        {"_key": "inside2", "_from": "code_entities/m2", "_to": "symbol_nodes/x", "file": PATH, "repo": "shop"},
        {"_key": "from_util", "_from": "code_entities/helper", "_to": "code_entities/m3", "file": "src/util.py",
         "repo": "shop"},
        {"_key": "other_repo", "_from": "code_entities/theirs", "_to": "code_entities/theirs", "file": PATH,
         "repo": "other"},
    ])
    db.collection("commits").insert({"_key": "c1", "repo": "shop"})
    db.collection("modified_in").insert_many(
        [{"_from": f"code_entities/{k}", "_to": "commits/c1", "repo": "shop"} for k in ("m1", "m2", "m3", "helper")])
    return client


class TestDeleteByFile:
    def test_removes_the_file_and_what_hangs_on_it(self, shop, db):
        assert shop.delete_entities_by_file(PATH, "shop") == 3
        assert keys(db, "code_entities") == ["bare", "helper", "longer", "theirs"]
        assert keys(db, "relationships") == ["from_util", "other_repo"]
        assert db.collection("relationships").get("from_util")["_to"] == "code_entities/m3"
        assert sorted(e["_to"] for e in all_docs(db, "file_contains")) == [
            "code_entities/bare", "code_entities/theirs"]
        assert [e["_from"] for e in all_docs(db, "modified_in")] == ["code_entities/helper"]
        assert not db.collection("files").has("shop__src_app_main_py")
        assert db.collection("files").has("other__src_app_main_py")

    def test_path_without_entities_still_clears_relationships_edges_and_vertex(self, shop, db):
        for key in ("m1", "m2", "m3"):
            db.collection("code_entities").delete(key)
        assert shop.delete_entities_by_file(PATH, repo="shop") == 0
        assert keys(db, "relationships") == ["from_util", "other_repo"]
        assert not any(e["_from"] == "files/shop__src_app_main_py" for e in all_docs(db, "file_contains"))
        assert not db.collection("files").has("shop__src_app_main_py")
        assert db.collection("modified_in").count() == 4

    def test_null_repo_removes_every_repository_but_only_the_bare_vertex(self, shop, db):
        assert shop.delete_entities_by_file(PATH) == 5
        assert keys(db, "code_entities") == ["helper", "longer"]
        files = db.collection("files")
        assert not files.has("src_app_main_py")
        assert files.has("shop__src_app_main_py") and files.has("other__src_app_main_py")
        assert db.collection("file_contains").count() == 0

    def test_without_optional_collections(self, shop, db):
        db.delete_graph("code_graph")
        for name in ("file_contains", "modified_in", "files"):
            db.delete_collection(name)
        assert shop.delete_entities_by_file(PATH, "shop") == 3
        assert keys(db, "relationships") == ["from_util", "other_repo"]

    def test_not_connected(self):
        with pytest.raises(RuntimeError, match="not connected"):
            ArangoClient().delete_entities_by_file(PATH)


class TestDeleteByIds:
    @pytest.mark.parametrize("ids", [[], None, ["", "  "], ["/"], ["code_entities/"]])
    def test_nothing_to_delete_needs_no_connection(self, ids):
        assert ArangoClient().delete_entities_by_ids(ids) == 0

    def test_one_entity_named_three_ways_counts_once(self, shop, db):
        assert shop.delete_entities_by_ids(["m1", "  m1 ", "code_entities/m1"]) == 1
        assert not db.collection("code_entities").has("m1")

    def test_removes_every_edge_ending_at_the_entities(self, shop, db):
        assert shop.delete_entities_by_ids(entity_ids=("code_entities/m2", "files/m3", "ghost")) == 2
        assert keys(db, "relationships") == ["other_repo"]
        assert sorted(e["_to"] for e in all_docs(db, "file_contains")) == [
            "code_entities/bare", "code_entities/m1", "code_entities/theirs"]
        assert sorted(e["_from"] for e in all_docs(db, "modified_in")) == [
            "code_entities/helper", "code_entities/m1"]
        assert db.collection("files").count() == 3  # vertices stay

    def test_only_the_first_slash_splits(self, shop, db):
        assert shop.delete_entities_by_ids(["code_entities/m1/x", "/m2"]) == 1
        assert keys(db, "code_entities") == ["bare", "helper", "longer", "m1", "m3", "theirs"]

    def test_a_missing_entity_still_loses_its_edges(self, shop, db):
        db.collection("code_entities").delete("m3")
        assert shop.delete_entities_by_ids(["m3"]) == 0
        assert "from_util" not in keys(db, "relationships")

    def test_numbers_name_their_decimal_key(self, client):
        client.upsert_entity({"id": 7, "name": "seven"})
        assert client.delete_entities_by_ids([7]) == 1

    def test_without_edge_collections(self, shop, db):
        db.delete_graph("code_graph")
        for name in ("relationships", "file_contains", "modified_in"):
            db.delete_collection(name)
        assert shop.delete_entities_by_ids(["m1", "m2"]) == 2

    def test_without_entities_collection_the_error_propagates(self, shop, db):
        db.delete_graph("code_graph")
        db.delete_collection("code_entities")
        with pytest.raises(Exception):
            shop.delete_entities_by_ids(["m1"])
