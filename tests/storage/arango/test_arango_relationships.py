"""Adding relationship edges: the single write with metadata and the batch write."""
import pytest
from graph_docs import all_docs

BATCH_FAILED = "Failed to batch upsert relationship edges: "
PREPARE_FAILED = "Failed to prepare relationship edge: "


def stored(db):
    return {doc["_key"]: {k: v for k, v in doc.items() if k not in ("_id", "_rev")}
            for doc in all_docs(db, "relationships")}


@pytest.fixture
def entities(db):
    collection = db.collection("code_entities")

    def add(key, name, file, start_line=1, repo="svc"):
        collection.insert({"_key": key, "name": name, "file": file, "repo": repo, "start_line": start_line})
    return add


class TestBatch:
    @pytest.mark.parametrize("relationships", [None, [], ()])
    def test_nothing_to_write_sends_nothing(self, client, faults, relationships):
        faults(query=lambda text: True, collection=lambda name, method: True)
        assert client.add_relationships_batch(relationships, "svc") == 0

    def test_endpoints_of_every_kind(self, client, db, entities):
        entities("run", "Runner.run", "src/run.py", 10)
        entities("helper0", "helper[0]", "src/util.py", 1)
        entities("helper1", "helper[1]", "src/util.py", 9)
        written = client.add_relationships_batch([
            {"type": "calls", "file": "src/run.py", "line": 12, "from_entity": "Runner.run", "to_entity": "helper"},
            {"type": "imports", "file": "src/run.py", "line": 1, "from_entity": "module", "to_entity": "os.path"},
            {"type": "calls", "file": "src/run.py", "line": 13, "from_entity": "Runner.run", "to_entity": "print",
             "to_vertex_id": "builtins/print", "repo": "ignored"},
        ], repo="svc")
        assert written == 3
        assert stored(db) == {
            "svc__src_run_py__12__Runner_run__calls__helper": {
                "_key": "svc__src_run_py__12__Runner_run__calls__helper", "_from": "code_entities/run",
                "_to": "code_entities/helper0", "from_name": "Runner.run", "to_name": "helper", "type": "calls",
                "from_kind": "code_entity", "to_kind": "code_entity",
                "resolution_status": "calls:code_entity_to_code_entity", "repo": "svc", "file": "src/run.py",
                "line": 12},
            "svc__src_run_py__1__src_run_py__imports__os_path": {
                "_key": "svc__src_run_py__1__src_run_py__imports__os_path", "_from": "files/svc__src_run_py",
                "_to": "symbol_nodes/svc__module__os_path", "from_name": "src/run.py", "to_name": "os.path",
                "type": "imports", "from_kind": "file", "to_kind": "symbol",
                "resolution_status": "imports:file_to_symbol", "repo": "svc", "file": "src/run.py", "line": 1},
            "svc__src_run_py__13__Runner_run__calls__print": {
                "_key": "svc__src_run_py__13__Runner_run__calls__print", "_from": "code_entities/run",
                "_to": "builtins/print", "from_name": "Runner.run", "to_name": "print", "type": "calls",
                "from_kind": "code_entity", "to_kind": "custom", "resolution_status": "calls:code_entity_to_custom",
                "repo": "svc", "file": "src/run.py", "line": 13},
        }
        assert db.collection("files").get("svc__src_run_py")["path"] == "src/run.py"
        assert db.collection("symbol_nodes").get("svc__module__os_path")["kind"] == "module"

    @pytest.mark.parametrize("repo, prefix, stored_repo", [(None, "global__", None), ("", "global__", None),
                                                           ("svc", "svc__", "svc")])
    def test_repository_argument(self, client, db, repo, prefix, stored_repo):
        assert client.add_relationships_batch([{"type": "calls", "from_entity": "a", "to_entity": "b"}], repo) == 1
        [(key, edge)] = stored(db).items()
        assert key == prefix + "unknown__0__a__calls__b"
        assert edge.get("repo") == stored_repo
        assert "file" not in edge and "line" not in edge
        assert edge["_from"] == f"symbol_nodes/{prefix}symbol__a"

    def test_missing_type_and_line(self, client, db):
        assert client.add_relationships_batch([{"from_entity": "a", "to_entity": "b", "line": 0}]) == 1
        [edge] = stored(db).values()
        assert edge["_key"] == "global__unknown__0__a____b"
        assert edge["resolution_status"] == ":symbol_to_symbol"

    @pytest.mark.parametrize("bad", ["not a map", {"line": "x"}, {"from_vertex_id": "noslash"},
                                     {"to_vertex_id": 7}, {"to_vertex_id": "coll/bad key"}])
    def test_an_item_that_cannot_be_prepared_is_skipped(self, client, db, debug_log, bad):
        items = [{"type": "calls", "from_entity": "a", "to_entity": "b", "line": 1},
                 bad if not isinstance(bad, dict) else {"type": "calls", "from_entity": "c", "to_entity": "d", **bad},
                 {"type": "calls", "from_entity": "e", "to_entity": "f", "line": 2}]
        assert client.add_relationships_batch(items) == 2
        assert sorted(edge["from_name"] for edge in stored(db).values()) == ["a", "e"]
        assert [m for _, m in debug_log() if m.startswith(PREPARE_FAILED)] != []

    def test_every_item_failing_runs_no_write(self, client, faults, debug_log):
        faults(query=lambda text: "@edges" in text)
        assert client.add_relationships_batch(["x", {"line": "y"}]) == 0
        assert len([m for _, m in debug_log() if m.startswith(PREPARE_FAILED)]) == 2
        assert not [m for _, m in debug_log() if m.startswith(BATCH_FAILED)]

    def test_a_failed_write_returns_zero_and_keeps_the_vertices(self, client, db, faults, debug_log):
        faults(query=lambda text: "@edges" in text)
        assert client.add_relationships_batch([{"type": "calls", "from_entity": "a", "to_entity": "b"}]) == 0
        assert [level for level, m in debug_log() if m.startswith(BATCH_FAILED)] == ["DEBUG"]
        assert db.collection("symbol_nodes").count() == 2
        assert db.collection("relationships").count() == 0

    def test_a_failed_entity_lookup_skips_the_items_that_needed_it(self, client, db, faults, debug_log):
        faults(query=lambda text: "code_entities" in text)
        items = [{"type": "calls", "from_entity": "a", "to_entity": "b"},
                 {"type": "calls", "from_vertex_id": "x/1", "to_vertex_id": "y/2", "from_entity": "a", "to_entity": "b"}]
        assert client.add_relationships_batch(items) == 1
        assert [edge["_from"] for edge in stored(db).values()] == ["x/1"]
        assert len([m for _, m in debug_log() if m.startswith(PREPARE_FAILED)]) == 1

    def test_not_connected_is_logged(self, database_name, debug_log):
        from quillomar.storage.arango import ArangoClient
        assert ArangoClient().add_relationships_batch([{"type": "calls", "from_entity": "a", "to_entity": "b"}]) == 0
        assert any("ArangoDB not connected" in m for _, m in debug_log())

    def test_an_iterable_that_is_not_iterable_raises(self, client):
        with pytest.raises(TypeError):
            client.add_relationships_batch(5)

    def test_updates_keep_fields_the_batch_omits(self, client, db):
        client.add_relationship("a", "b", "calls", {"repo": "svc", "note": "kept"})
        assert client.add_relationships_batch([{"type": "calls", "from_entity": "a", "to_entity": "b"}], "svc") == 1
        [edge] = stored(db).values()
        assert edge["note"] == "kept"


class TestSingle:
    @pytest.mark.parametrize("item", [
        {"type": "calls", "file": "m.py", "line": 4, "from_entity": "A", "to_entity": "B"},
        {"type": "calls", "file": "other.py", "line": 4, "from_entity": "A[1]", "to_entity": "A"},
        {"type": "imports", "file": "m.py", "line": 1, "from_entity": "<module>", "to_entity": "A"},
        {"type": "imports", "from_entity": "pkg.mod", "to_entity": "os"},
        {"type": "calls", "from_entity": "A", "to_entity": "x", "from_vertex_id": "files/f", "to_vertex_id": "commits/c"},
    ])
    def test_both_writes_store_the_same_edge(self, client, db, entities, item):
        entities("a", "A", "m.py")
        metadata = {"repo": "svc", **{k: item[k] for k in ("file", "line") if k in item}}
        client.add_relationship(item["from_entity"], item["to_entity"], item["type"], metadata,
                                item.get("from_vertex_id"), item.get("to_vertex_id"))
        single = stored(db)
        db.collection("relationships").truncate()
        assert client.add_relationships_batch([item], "svc") == 1
        assert stored(db) == single
        client.add_relationship(item["from_entity"], item["to_entity"], item["type"], metadata,
                                item.get("from_vertex_id"), item.get("to_vertex_id"))
        assert stored(db) == single

    def test_metadata_is_stored_unchanged(self, client, db):
        metadata = {"line": "7", "weight": 0.5, "type": "uses", "from_vertex_id": "files/x", "to_vertex_id": "files/y",
                    "_rev": "r"}
        client.add_relationship("a", "b", "calls", metadata)
        assert len(metadata) == 6
        [edge] = stored(db).values()
        assert edge["_key"] == "global__unknown__7__a__calls__b"
        assert edge["line"] == "7" and edge["weight"] == 0.5 and edge["type"] == "uses"
        assert edge["resolution_status"] == "calls:symbol_to_symbol"
        assert edge["_from"] == "symbol_nodes/global__symbol__a"
        assert "from_vertex_id" not in edge and "to_vertex_id" not in edge

    def test_metadata_cannot_redirect_the_write(self, client, db):
        client.add_relationship("t", "u", "calls")
        target = stored(db)
        client.add_relationship("a", "b", "calls", {"_id": "relationships/global__unknown__0__t__calls__u",
                                                    "_rev": "stale"})
        client.add_relationship("a", "b", "calls", {"note": 1, "_rev": "stale"})
        edges = stored(db)
        assert edges["global__unknown__0__t__calls__u"] == target["global__unknown__0__t__calls__u"]
        assert edges["global__unknown__0__a__calls__b"]["note"] == 1

    def test_a_line_that_does_not_convert_writes_nothing(self, client, db):
        with pytest.raises(ValueError):
            client.add_relationship("a", "b", "calls", {"line": "x"})
        assert db.collection("relationships").count() == 0

    def test_a_type_that_is_not_text_raises_after_resolution(self, client, db):
        with pytest.raises(TypeError):
            client.add_relationship("a", "b", 5)
        assert db.collection("relationships").count() == 0
        assert db.collection("symbol_nodes").count() == 2

    def test_a_refused_write_is_logged(self, client, db, debug_log):
        client.add_relationship("a", "b", "calls", from_vertex_id="noslash")
        key = "global__unknown__0__a__calls__b"
        assert [level for level, m in debug_log() if m.startswith(f"Failed to upsert relationship edge {key}: ")] == [
            "DEBUG"]
        assert db.collection("relationships").count() == 0

    def test_explicit_ids_and_caller_map(self, client, db):
        metadata = {"repo": "svc"}
        client.add_relationship("a", "b", "calls", metadata, from_vertex_id="files/x", to_vertex_id="commits/c")
        assert metadata == {"repo": "svc"}
        [edge] = stored(db).values()
        assert (edge["_from"], edge["_to"], edge["from_kind"], edge["to_kind"]) == (
            "files/x", "commits/c", "file", "custom")

    def test_not_connected(self, database_name):
        from quillomar.storage.arango import ArangoClient
        with pytest.raises(RuntimeError, match="ArangoDB not connected. Call connect\\(\\) first."):
            ArangoClient().add_relationship("a", "b", "calls")
