"""Endpoint reconciliation, full and scoped: which edges are selected, what is rewritten, what is reported."""
import pytest

FAILED = "Failed to reconcile relationship edge "


@pytest.fixture
def edges(db):
    return db.collection("relationships")


@pytest.fixture
def entities(db):
    collection = db.collection("code_entities")

    def add(key, name, file, repo="svc", start_line=1):
        collection.insert({"_key": key, "name": name, "file": file, "repo": repo, "start_line": start_line})
        return f"code_entities/{key}"
    return add


def edge(key, source, target, rel_type="calls", from_name="a", to_name="b", repo="svc", file="m.py",
         status=True, **fields):
    doc = {"_key": key, "_from": source, "_to": target, "from_name": from_name, "to_name": to_name, "type": rel_type,
           "repo": repo, "file": file, **fields}
    if status and "from_kind" in doc and "to_kind" in doc:
        doc["resolution_status"] = f"{rel_type}:{doc['from_kind']}_to_{doc['to_kind']}"
    return doc


@pytest.fixture
def symbol(client):
    return lambda name, kind="symbol", repo="svc": client._ensure_symbol_node(name, repo, kind)


class TestFull:
    def test_a_symbol_target_turns_into_the_entity_that_now_exists(self, client, edges, entities, symbol):
        source = entities("a", "a", "m.py")
        fallback = symbol("b")
        edges.insert(edge("e1", source, fallback, from_kind="code_entity", to_kind="symbol"))
        assert client.reconcile_relationship_endpoints("svc") == 0
        assert client.reconcile_relationship_endpoints("svc") == 0  # still a fallback, selected every run
        target = entities("b", "b", "n.py")
        assert client.reconcile_relationship_endpoints("svc") == 1
        stored = edges.get("e1")
        assert (stored["_from"], stored["_to"], stored["to_kind"], stored["resolution_status"]) == (
            source, target, "code_entity", "calls:code_entity_to_code_entity")
        assert stored["from_name"] == "a" and stored["repo"] == "svc" and stored["file"] == "m.py"
        assert client.reconcile_relationship_endpoints("svc") == 0

    @pytest.mark.parametrize("doc", [
        edge("e1", "code_entities/a", "code_entities/b", from_kind="code_entity", to_kind="code_entity",
             status=False),
        edge("e1", "files/svc__m_py", "symbol_nodes/svc__module__b", "imports", "m.py", from_kind="file",
             to_kind="symbol"),
    ])
    def test_edges_that_do_not_qualify(self, client, edges, entities, doc, faults):
        entities("a", "a", "m.py")
        entities("b", "b", "m.py", start_line=5)
        client._ensure_file_node("m.py", "svc")
        client._ensure_symbol_node("b", "svc", "module")
        edges.insert(doc)
        updates = []
        faults(query=lambda text: updates.append(text) and False)
        assert client.reconcile_relationship_endpoints() == 0
        assert not any("UPDATE" in text for text in updates)

    def test_deleted_source_and_missing_kinds(self, client, db, edges, entities):
        target = entities("b", "b", "n.py")
        edges.insert(edge("gone", "code_entities/deleted", target, from_name="z", from_kind="code_entity",
                          to_kind="code_entity"))
        edges.insert(edge("unmarked", entities("a", "a", "m.py"), target))
        assert client.reconcile_relationship_endpoints() == 2
        assert edges.get("gone")["_from"] == "symbol_nodes/svc__symbol__z"
        assert edges.get("gone")["from_kind"] == "symbol"
        assert edges.get("unmarked")["resolution_status"] == "calls:code_entity_to_code_entity"

    def test_an_empty_repository_finds_no_named_entities(self, client, edges, entities):
        entities("a", "a", "m.py")
        edges.insert(edge("e1", "code_entities/gone", "code_entities/gone2", repo=""))
        assert client.reconcile_relationship_endpoints("") == 1
        stored = edges.get("e1")
        assert (stored["_from"], stored["_to"]) == ("symbol_nodes/global__symbol__a", "symbol_nodes/global__symbol__b")
        assert client.reconcile_relationship_endpoints("other") == 0

    @pytest.mark.parametrize("limit", [0, -3, 1])
    def test_limit(self, client, edges, limit):
        for i in range(3):
            edges.insert(edge(f"e{i}", "code_entities/x", "code_entities/y", from_name=f"a{i}"))
        assert client.reconcile_relationship_endpoints(limit=limit) == 1

    def test_an_edge_removed_after_the_selection_is_logged_and_not_counted(self, client, edges, faults, debug_log):
        for key in ("e1", "e2"):
            edges.insert(edge(key, "code_entities/x", "code_entities/y", from_name=key))

        def remove_e1_before_the_updates(text):
            if "@updates" in text:
                edges.delete("e1")
            return False
        faults(query=remove_e1_before_the_updates)
        assert client.reconcile_relationship_endpoints() == 1
        assert [m for _, m in debug_log() if m.startswith(FAILED)] == [f"{FAILED}e1: document not found"]

    def test_a_failed_write_of_updates_is_logged_per_edge(self, client, edges, faults, debug_log):
        for key in ("e1", "e2"):
            edges.insert(edge(key, "code_entities/x", "code_entities/y", from_name=key))
        faults(query=lambda text: "@updates" in text)
        assert client.reconcile_relationship_endpoints() == 0
        assert sorted(m.split(":")[0] for _, m in debug_log() if m.startswith(FAILED)) == [
            f"{FAILED}e1", f"{FAILED}e2"]

    def test_not_connected(self, database_name):
        from quillomar.storage.arango import ArangoClient
        with pytest.raises(RuntimeError, match="not connected"):
            ArangoClient().reconcile_relationship_endpoints()


class TestScoped:
    def report(self, client, **arguments):
        return client.reconcile_relationship_endpoints_scoped(**{"repo": "svc", **arguments})

    def test_nothing_in_scope(self, client, edges):
        edges.insert(edge("e1", "code_entities/x", "code_entities/y"))
        assert self.report(client, include_dangling=False) == {
            "candidates": 0, "updated": 0, "skipped_noop": 0, "reason_dangling": 0, "reason_missing_metadata": 0,
            "reason_changed_file": 0, "reason_impacted_name": 0}

    def test_repo_is_required(self, client):
        with pytest.raises(TypeError):
            client.reconcile_relationship_endpoints_scoped()

    def test_reasons_outcomes_and_normalised_inputs(self, client, edges, entities, symbol):
        a, b = entities("a", "a", "m.py"), entities("b", "b", "m.py", start_line=9)
        # consistent, found through a changed file: a no-op
        edges.insert(edge("same", a, b, from_kind="code_entity", to_kind="code_entity"))
        # lacks only its marker: incomplete
        edges.insert(edge("unmarked", a, b, file="o.py", from_kind="code_entity", to_kind="code_entity",
                          status=False))
        # target gone, in a changed file
        edges.insert(edge("dangling", a, "code_entities/gone", file="n.py", to_name="c", from_kind="code_entity",
                          to_kind="code_entity"))
        # a label among the impacted names (given as chunks), like the two above
        edges.insert(edge("named", a, symbol("b"), file="p.py", to_name="b", from_kind="code_entity",
                          to_kind="symbol"))
        # a chunk label does not match the base name
        edges.insert(edge("chunk", a, symbol("b[1]"), file="q.py", to_name="b[1]", from_kind="code_entity",
                          to_kind="symbol"))
        report = self.report(client, changed_files=[" m.py ", "m.py", "", "n.py"], impacted_names=["b[2]", "b[1]"])
        assert report == {"candidates": 4, "updated": 3, "skipped_noop": 1, "reason_dangling": 1,
                          "reason_missing_metadata": 1, "reason_changed_file": 2, "reason_impacted_name": 3}
        assert edges.get("named")["_to"] == b
        assert edges.get("chunk")["to_kind"] == "symbol"
        assert edges.get("dangling")["_to"] == "symbol_nodes/svc__symbol__c"

    def test_a_changed_file_selects_without_dangling(self, client, edges, entities):
        edges.insert(edge("e1", entities("a", "a", "m.py"), "code_entities/gone", from_kind="code_entity",
                          to_kind="code_entity"))
        edges.insert(edge("e2", "code_entities/gone", "code_entities/gone", file="other.py"))
        report = self.report(client, changed_files=["m.py"], include_dangling=False)
        assert (report["candidates"], report["reason_changed_file"], report["reason_dangling"]) == (1, 1, 1)

    @pytest.mark.parametrize("limit", [0, -1])
    def test_limit(self, client, edges, limit):
        for i in range(3):
            edges.insert(edge(f"e{i}", "code_entities/x", "code_entities/y", from_name=f"a{i}"))
        assert self.report(client, repo=None, limit=limit)["candidates"] == 1
