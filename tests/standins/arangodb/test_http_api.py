"""The stand-in's HTTP interface as python-arango uses it: every call the graph store makes and
the errors the driver must see."""
from __future__ import annotations

import pytest
from arango import ArangoClient
from arango.exceptions import (
    AQLQueryExecuteError,
    CollectionCreateError,
    DocumentGetError,
    DocumentInsertError,
    DocumentReplaceError,
    DocumentRevisionError,
    DocumentUpdateError,
    IndexCreateError,
    ServerConnectionError,
)


@pytest.fixture
def entities(db):
    return db.create_collection("code_entities")


@pytest.fixture
def edges(db):
    return db.create_collection("relationships", edge=True)


def test_databases_listed_created_and_dropped(sys_db):
    assert not sys_db.has_database("standin_extra")
    sys_db.create_database("standin_extra")
    assert sys_db.has_database("standin_extra")
    assert "standin_extra" in sys_db.databases()
    assert sys_db.delete_database("standin_extra")
    assert sys_db.delete_database("standin_extra", ignore_missing=True) is False


def test_collections_have_kinds_counts_and_truncate(db, entities, edges):
    kinds = {c["name"]: c["type"] for c in db.collections()}
    assert kinds == {"code_entities": "document", "relationships": "edge"}
    assert db.has_collection("code_entities") and not db.has_collection("files")
    entities.insert({"_key": "a"})
    entities.insert({"_key": "b"})
    assert entities.count() == 2
    entities.truncate()
    assert entities.count() == 0
    with pytest.raises(CollectionCreateError) as duplicate:
        db.create_collection("code_entities")
    assert duplicate.value.error_code == 1207
    assert db.delete_collection("code_entities")
    assert db.delete_collection("code_entities", ignore_missing=True) is False


def test_document_round_trip(entities):
    meta = entities.insert({"_key": "e1", "name": "f", "nested": {"a": 1, "b": 2}})
    assert set(meta) == {"_id", "_key", "_rev"} and meta["_id"] == "code_entities/e1"
    assert entities.has("e1") and not entities.has("missing")
    assert entities.get("missing") is None
    updated = entities.update({"_key": "e1", "nested": {"b": 3, "c": None}, "gone": None})
    assert updated["_old_rev"] == meta["_rev"] and updated["_rev"] != meta["_rev"]
    doc = entities.get("e1")
    assert doc["nested"] == {"a": 1, "b": 3, "c": None} and doc["gone"] is None
    entities.update({"_key": "e1", "gone": None}, keep_none=False)
    assert "gone" not in entities.get("e1")
    entities.replace({"_key": "e1", "only": True})
    assert {k: v for k, v in entities.get("e1").items() if not k.startswith("_")} == {"only": True}
    assert entities.delete("e1")["_key"] == "e1"
    assert entities.delete("e1", ignore_missing=True) is False


def test_silent_batch_insert_stores_the_documents(entities):
    assert entities.insert_many([{"_key": f"k{i}", "n": i} for i in range(3)], silent=True) is True
    assert entities.get("k2")["n"] == 2
    assert entities.count() == 3


def test_insert_overwrite_modes(entities):
    entities.insert({"_key": "k", "a": 1, "b": {"x": 1}})
    with pytest.raises(DocumentInsertError) as conflict:
        entities.insert({"_key": "k"})
    assert conflict.value.error_code == 1210 and conflict.value.http_code == 409
    result = entities.insert({"_key": "k", "b": {"y": 2}}, overwrite_mode="update", return_new=True)
    assert result["new"]["a"] == 1 and result["new"]["b"] == {"x": 1, "y": 2}
    result = entities.insert({"_key": "k", "c": 3}, overwrite_mode="replace", return_new=True)
    assert "a" not in result["new"] and result["new"]["c"] == 3
    entities.insert({"_key": "k", "d": 4}, overwrite_mode="ignore")
    assert "d" not in entities.get("k")


def test_batch_insert_answers_each_document_in_its_place(entities):
    old_rev = entities.insert({"_key": "kept", "a": 1})["_rev"]
    results = entities.insert_many([{"_key": "kept", "b": 2}, {"_key": "bad key"}, {"_key": "fresh", "c": 3}],
                                   overwrite_mode="update", return_new=True, return_old=True)
    kept, bad, fresh = results
    assert kept["_old_rev"] == old_rev and kept["old"]["a"] == 1 and "b" not in kept["old"]
    assert kept["new"] == entities.get("kept") and kept["new"]["b"] == 2
    assert isinstance(bad, DocumentInsertError) and bad.error_code == 1221
    assert "old" not in fresh and "_old_rev" not in fresh and fresh["new"]["c"] == 3
    assert fresh["_id"] == "code_entities/fresh" and fresh["_rev"] == entities.get("fresh")["_rev"]


def test_revision_preconditions(entities):
    rev = entities.insert({"_key": "r", "v": 1})["_rev"]
    entities.update({"_key": "r", "_rev": rev, "v": 2}, check_rev=True)
    with pytest.raises(DocumentRevisionError) as stale:
        entities.update({"_key": "r", "_rev": rev, "v": 3}, check_rev=True)
    assert stale.value.http_code == 412 and stale.value.error_code == 1200
    with pytest.raises(DocumentRevisionError):
        entities.get({"_key": "r", "_rev": rev})
    with pytest.raises(DocumentRevisionError):
        entities.replace({"_key": "r", "_rev": rev, "v": 4})
    assert entities.get("r")["v"] == 2


@pytest.mark.parametrize("operation, error, number", [
    (lambda c: c.update({"_key": "absent", "v": 1}), DocumentUpdateError, 1202),
    (lambda c: c.replace({"_key": "absent", "v": 1}), DocumentReplaceError, 1202),
    (lambda c: c.insert({"_key": "bad key"}), DocumentInsertError, 1221),
    (lambda c: c.insert({"_key": "x" * 255}), DocumentInsertError, 1221),
])
def test_document_errors(entities, operation, error, number):
    with pytest.raises(error) as failure:
        operation(entities)
    assert failure.value.error_code == number


def test_missing_collection_is_an_error_not_a_miss(db):
    with pytest.raises(DocumentGetError) as failure:
        db.collection("nowhere").get("k")
    assert failure.value.error_code == 1203


def test_edges_need_valid_endpoints(edges):
    edges.insert({"_key": "e", "_from": "files/a", "_to": "code_entities/b"})
    for bad in ({"_from": "files/a"}, {"_from": "no-slash", "_to": "x/y"}, {"_from": "files/a", "_to": "x/bad key"}):
        with pytest.raises(DocumentInsertError) as failure:
            edges.insert(bad)
        assert failure.value.error_code == 1233


def test_indexes_are_idempotent_and_unique_ones_enforced(db):
    commits = db.create_collection("commits")
    definition = {"type": "hash", "fields": ["repo", "commit_sha"], "unique": True}
    first = commits.add_index(dict(definition))
    again = commits.add_index(dict(definition))
    assert first["id"] == again["id"] and first["isNewlyCreated"] is True and again["isNewlyCreated"] is False
    assert [i["fields"] for i in commits.indexes()] == [["_key"], ["repo", "commit_sha"]]
    commits.insert({"repo": "r", "commit_sha": "1"})
    with pytest.raises(DocumentInsertError) as failure:
        commits.insert({"repo": "r", "commit_sha": "1"})
    assert failure.value.error_code == 1210
    commits.insert({"repo": "r", "commit_sha": "2"})
    other = db.create_collection("other")
    other.insert({"repo": "r"})
    other.insert({"repo": "r"})
    with pytest.raises(IndexCreateError):
        other.add_index({"type": "persistent", "fields": ["repo"], "unique": True})


def test_graph_creation_creates_collections_and_definitions_change(db):
    definitions = [
        {"edge_collection": "relationships", "from_vertex_collections": ["code_entities", "files"],
         "to_vertex_collections": ["code_entities"]},
    ]
    assert not db.has_graph("code_graph")
    db.create_graph("code_graph", edge_definitions=definitions)
    assert db.has_graph("code_graph")
    assert {c["name"] for c in db.collections()} == {"relationships", "code_entities", "files"}
    graph = db.graph("code_graph")
    assert graph.edge_definitions() == definitions
    assert graph.has_edge_definition("relationships") and not graph.has_edge_definition("modified_in")
    graph.create_edge_definition("modified_in", ["code_entities"], ["commits"])
    graph.replace_edge_definition("relationships", ["symbol_nodes"], ["files"])
    assert graph.edge_definitions() == [
        {"edge_collection": "relationships", "from_vertex_collections": ["symbol_nodes"],
         "to_vertex_collections": ["files"]},
        {"edge_collection": "modified_in", "from_vertex_collections": ["code_entities"],
         "to_vertex_collections": ["commits"]},
    ]
    assert db.collection("modified_in").properties()["edge"] is True


def test_cursor_batches_and_count(db, entities):
    for i in range(7):
        entities.insert({"_key": str(i), "n": i})
    cursor = db.aql.execute("FOR e IN code_entities SORT e.n RETURN e.n", count=True, batch_size=2)
    assert cursor.count() == 7
    assert list(cursor) == list(range(7))
    cursor = db.aql.execute("FOR e IN code_entities RETURN e", batch_size=3)
    next(cursor)
    assert cursor.close() is True


@pytest.mark.parametrize("query, bind_vars, number", [
    ("FOR x IN [1] RETURN", None, 1501),
    ("FOR x IN nowhere RETURN x", None, 1203),
    ("RETURN @missing", None, 1551),
    ("RETURN 1", {"unused": 1}, 1552),
    ("FOR x IN @@coll RETURN x", {"@coll": 5}, 1553),
    ("FOR x IN 5 RETURN x", None, 1563),
    ("RETURN NO_SUCH_FUNCTION(1)", None, 1540),
])
def test_query_errors(db, query, bind_vars, number):
    with pytest.raises(AQLQueryExecuteError) as failure:
        db.aql.execute(query, bind_vars=bind_vars)
    assert failure.value.error_code == number


@pytest.mark.parametrize("query, refused_by", [
    ("INSERT {} INTO code_entities FOR e IN code_entities RETURN e", "collection 'code_entities'"),
    ("LET a = (INSERT {} INTO code_entities) RETURN DOCUMENT('code_entities/k')", "function DOCUMENT"),
])
def test_access_after_modification_is_refused(db, entities, query, refused_by):
    with pytest.raises(AQLQueryExecuteError) as failure:
        db.aql.execute(query)
    assert (failure.value.http_code, failure.value.error_code) == (400, 1579)
    assert failure.value.error_message == f"access after data-modification by {refused_by}"
    assert entities.count() == 0


def test_insert_ignoring_a_stored_document_returns_null_and_has_no_old(db, entities):
    entities.insert({"_key": "kept", "n": 1})
    cursor = db.aql.execute("FOR k IN ['kept', 'fresh'] INSERT {_key: k, n: 2} INTO code_entities "
                            "OPTIONS { overwriteMode: 'ignore' } RETURN NEW")
    kept, fresh = cursor
    assert kept is None and fresh["_key"] == "fresh" and entities.get("kept")["n"] == 1
    with pytest.raises(AQLQueryExecuteError) as failure:
        db.aql.execute("INSERT {_key: 'other'} INTO code_entities OPTIONS { overwriteMode: 'ignore' } RETURN OLD")
    assert (failure.value.http_code, failure.value.error_code) == (404, 1203)
    assert not entities.has("other")


def test_query_is_atomic(db, entities):
    entities.add_index({"type": "persistent", "fields": ["name"], "unique": True})
    entities.insert({"_key": "taken", "name": "x"})
    with pytest.raises(AQLQueryExecuteError) as failure:
        db.aql.execute("FOR d IN @docs INSERT d INTO code_entities",
                       bind_vars={"docs": [{"_key": "n1", "name": "a"}, {"_key": "n2", "name": "x"}]})
    assert failure.value.error_code == 1210
    assert entities.count() == 1


def test_wrong_password_is_refused(arango_url):
    client = ArangoClient(hosts=arango_url)
    bad = client.db("_system", username="root", password="wrong")
    with pytest.raises(Exception) as failure:
        bad.collections()
    assert getattr(failure.value, "http_code", None) == 401 and failure.value.error_code == 11
    with pytest.raises(ServerConnectionError):
        client.db("_system", username="root", password="wrong", verify=True)
    client.close()


def test_driver_helpers_built_on_aql(entities):
    results = entities.insert_many([{"_key": "a", "n": 1, "o": {"p": 1}}, {"_key": "a"}, {"_key": "b", "n": 2}])
    assert results[0]["_key"] == "a" and results[1].error_code == 1210 and results[2]["_key"] == "b"
    assert sorted(entities.keys()) == ["a", "b"]
    assert sorted(d["_key"] for d in entities.all()) == ["a", "b"]
    assert [d["_key"] for d in entities.find({"n": 2})] == ["b"]
    assert [d["_key"] for d in entities.find({"o.p": 1})] == ["a"]
    assert len(list(entities.find({}, skip=1, limit=1))) == 1


def test_equality_filters_use_indexes(db, edges):
    edges.insert_many([{"_key": str(i), "_from": f"files/{i % 5}", "_to": f"code_entities/{i}"} for i in range(50)])
    cursor = db.aql.execute("FOR r IN relationships FILTER r._from == @f RETURN r._key", bind_vars={"f": "files/3"})
    assert len(list(cursor)) == 10
    statistics = cursor.statistics()
    assert statistics["scanned_full"] == 0 and statistics["scanned_index"] == 10


def test_runtime_problems_are_warnings_not_errors(db):
    cursor = db.aql.execute("RETURN [1 / 0, MERGE(1, {})]")
    assert list(cursor) == [[None, None]]
    assert [w["code"] for w in cursor.warnings()] == [1562, 1542]
