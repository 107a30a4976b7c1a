"""Relationship upkeep: deletion by line ranges, the import-source backfill, dependency lookup, diagnostics."""
import pytest


@pytest.fixture
def edges(db):
    return db.collection("relationships")


def keys(edges):
    return sorted(doc["_key"] for doc in edges.all())


class TestLineRanges:
    @pytest.fixture(autouse=True)
    def recorded(self, edges):
        for key, file, line, repo in [("l1", "a.py", 1, "r"), ("l3", "a.py", 3, "r"), ("l10", "a.py", 10, "r"),
                                      ("l0", "a.py", 0, "r"), ("none", "a.py", None, "r"), ("noline", "a.py", "", "r"),
                                      ("other", "b.py", 3, "r"), ("empty", "a.py", 3, ""), ("bare", "a.py", 10, None)]:
            doc = {"_key": key, "_from": "x/1", "_to": "y/2", "file": file}
            if line != "":
                doc["line"] = line
            if repo is not None:
                doc["repo"] = repo
            edges.insert(doc)

    @pytest.mark.parametrize("ranges, repo, removed", [
        ([(0, 0)], "r", ["l1"]),
        ([(-5, 0)], "r", ["l1"]),
        ([(10, 4)], "r", ["l10"]),
        ([(3.9, 3.2)], "r", ["l3"]),
        ([(2, 3), [3, 3]], "r", ["l3"]),
        ([(1, 100)], "", ["empty"]),
        ([(10, 10)], None, ["bare", "l10"]),
    ])
    def test_removed_edges(self, client, edges, ranges, repo, removed):
        before = set(keys(edges))
        assert client.delete_relationships_by_file_and_line_ranges("a.py", ranges, repo) == len(removed)
        assert sorted(before - set(keys(edges))) == removed

    def test_exact_path(self, client):
        assert client.delete_relationships_by_file_and_line_ranges("./a.py", [(1, 100)]) == 0
        assert client.delete_relationships_by_file_and_line_ranges("A.py", [(1, 100)]) == 0

    def test_no_ranges_sends_nothing(self, client, faults):
        faults(query=lambda text: True)
        assert client.delete_relationships_by_file_and_line_ranges("a.py", []) == 0

    @pytest.mark.parametrize("ranges, error", [([(1, 2, 3)], ValueError), ([(1,)], ValueError), ([("x", 2)], ValueError),
                                               ([(1, None)], TypeError)])
    def test_bad_ranges_remove_nothing(self, client, edges, ranges, error):
        with pytest.raises(error):
            client.delete_relationships_by_file_and_line_ranges("a.py", [(1, 100)] + ranges)
        assert len(keys(edges)) == 9


class TestImportBackfill:
    def legacy(self, edges, key, from_name, file="src/a.py", to_name="os", repo=None, line=3):
        doc = {"_key": key, "_from": "files/legacy", "_to": "symbol_nodes/global__module__os",
               "from_name": from_name, "to_name": to_name, "type": "imports", "file": file, "line": line}
        if repo is not None:
            doc["repo"] = repo
        edges.insert(doc)

    def test_a_legacy_edge_is_rewritten_under_its_canonical_key(self, client, edges):
        self.legacy(edges, "old", "/home/me/src/a.py")
        assert client.backfill_import_relationship_sources() == {
            "candidates": 1, "rewritten": 1, "deleted_old_keys": 1, "skipped": 0, "errors": 0}
        canonical = "global__src_a_py__3__src_a_py__imports__os"
        assert keys(edges) == [canonical]
        stored = edges.get(canonical)
        assert (stored["from_name"], stored["_from"], stored["repo"], stored["line"]) == (
            "src/a.py", "files/src_a_py", "", 3)
        assert client.backfill_import_relationship_sources() == {
            "candidates": 0, "rewritten": 0, "deleted_old_keys": 0, "skipped": 0, "errors": 0}

    def test_selection_and_skips(self, client, edges):
        self.legacy(edges, "win", "C:\\work\\src\\a.py", repo="r")
        self.legacy(edges, "notarget", "/abs/a.py", to_name=None)
        self.legacy(edges, "absfile", "/abs/a.py", file="/abs/a.py")
        self.legacy(edges, "drivefile", "/abs/a.py", file="d:/a.py")
        self.legacy(edges, "relative", "src/a.py")
        self.legacy(edges, "r__src_a_py__3__src_a_py__imports__os", "/abs/src/a.py", repo="r", line=3)
        report = client.backfill_import_relationship_sources()
        assert report == {"candidates": 3, "rewritten": 1, "deleted_old_keys": 1, "skipped": 2, "errors": 0}
        assert edges.get("r__src_a_py__3__src_a_py__imports__os")["from_name"] == "src/a.py"
        assert edges.get("notarget") is not None

    def test_the_old_edge_stays_when_the_rewrite_is_not_stored(self, client, edges, faults, debug_log):
        self.legacy(edges, "old", "/abs/src/a.py")
        faults(collection=lambda name, method: name == "relationships" and method == "insert")
        report = client.backfill_import_relationship_sources()
        assert (report["rewritten"], report["errors"], report["deleted_old_keys"]) == (0, 1, 0)
        assert keys(edges) == ["old"]
        assert any(m.startswith("Failed to backfill import relationship edge old: ") for _, m in debug_log())

    @pytest.mark.parametrize("limit", [0, -5])
    def test_limit(self, client, edges, limit):
        for i in range(3):
            self.legacy(edges, f"old{i}", f"/abs/{i}.py", line=i + 1)
        assert client.backfill_import_relationship_sources(limit=limit)["candidates"] == 1


class TestDependencies:
    @pytest.fixture(autouse=True)
    def graph(self, edges):
        for key, source, target, rel_type, repo in [
                ("ab", "A", "B", "calls", "r"), ("ab2", "A", "B", "inherits", "r"), ("bc", "B", "C", "calls", "r"),
                ("ca", "C", "A", "calls", None), ("dd", "D", "D", "calls", ""), ("ax", "A", "X", "calls", "s")]:
            doc = {"_key": key, "_from": "x/1", "_to": "y/2", "from_name": source, "to_name": target,
                   "type": rel_type, "file": f"{key}.py"}
            if repo is not None:
                doc["repo"] = repo
            edges.insert(doc)

    def test_outbound(self, client):
        assert client.find_dependencies("A", 1, "OUTBOUND", "r") == [
            {"name": "B", "relationship": "calls", "file": "ab.py", "path_length": 1}]

    def test_inbound_everywhere(self, client):
        assert client.find_dependencies("A", 1, "INBOUND") == [
            {"name": "C", "relationship": "calls", "file": "ca.py", "path_length": 1}]

    def test_two_hops_any(self, client):
        rows = client.find_dependencies("B", 2, "any", "r")
        assert [(row["name"], row["direction"], row["path_length"]) for row in rows] == [
            ("A", "inbound", 1), ("C", "outbound", 1), ("B", "outbound", 2)]
        rows = client.find_dependencies("A", 7, repo="r")
        assert [(row["name"], row["direction"], row["path_length"]) for row in rows] == [
            ("B", "outbound", 1), ("A", "inbound", 2), ("C", "outbound", 2)]

    def test_self_reference_and_empty_repository(self, client):
        assert client.find_dependencies("D", 1, repo="") == [
            {"name": "D", "relationship": "calls", "file": "dd.py", "direction": "outbound", "path_length": 1}]
        assert client.find_dependencies("D", 1, repo="r") == []

    def test_depth_and_expansion_come_from_the_settings(self, client, settings, monkeypatch):
        monkeypatch.setattr(settings, "graph_results_limit", 0)
        assert [row["name"] for row in client.find_dependencies("A", repo="r")] == ["B"]
        monkeypatch.setattr(settings, "graph_results_limit", 2)
        monkeypatch.setattr(settings, "graph_depth_limit", 1)
        assert [row["name"] for row in client.find_dependencies("A", repo="r")] == ["B"]

    @pytest.mark.parametrize("failing_query", [1, 2, 3])
    def test_any_error_gives_nothing(self, client, faults, failing_query):
        sent = []
        faults(query=lambda text: sent.append(text) or len(sent) == failing_query)
        assert client.find_dependencies("A", 2, repo="r") == []

    def test_unknown_name_and_bad_depth(self, client):
        assert client.find_dependencies("nobody") == []
        assert client.find_dependencies("A", "deep") == []


class TestDiagnostics:
    @pytest.fixture(autouse=True)
    def graph(self, client, db, edges):
        db.collection("code_entities").insert({"_key": "a", "name": "a"})
        db.collection("code_entities").insert({"_key": "b", "name": "b"})

        def add(key, source, target, from_kind, to_kind, repo="r", rel_type="calls", status=None, **fields):
            doc = {"_key": key, "_from": source, "_to": target, "type": rel_type, "file": f"{key}.py", **fields}
            for name, value in (("from_kind", from_kind), ("to_kind", to_kind)):
                if value is not None:
                    doc[name] = value
            doc["resolution_status"] = status if status is not None else f"{rel_type}:{from_kind}_to_{to_kind}"
            if repo is not None:
                doc["repo"] = repo
            edges.insert(doc)
        add("valid", "code_entities/a", "code_entities/b", "code_entity", "code_entity")
        add("custom", "code_entities/a", "commits/c", "code_entity", "custom", file="valid.py")
        add("mismatch", "code_entities/a", "code_entities/b", "code_entity", "symbol", repo=None)
        add("status", "code_entities/a", "code_entities/b", "code_entity", "code_entity", status="imports:x", repo="")
        add("dangling", "code_entities/gone", "code_entities/b", "code_entity", "code_entity", repo="s")
        add("nokinds", "code_entities/a", "code_entities/b", None, None, status="")
        add("abs", "files/x", "code_entities/b", "file", "code_entity", rel_type="imports", from_name="/abs/a.py")
        add("win", "files/x", "code_entities/b", "file", "code_entity", rel_type="imports", from_name="c:\\a.py",
            repo=None)
        add("rel", "files/x", "code_entities/b", "file", "code_entity", rel_type="imports", from_name="src/a.py")

    def test_invalid_metadata(self, client):
        assert client.count_invalid_relationship_metadata() == 4
        assert client.get_invalid_relationship_metadata_counts_by_repo() == {"__missing__": 2, "r": 2}
        assert client.get_invalid_relationship_metadata_counts_by_repo("") == {"__missing__": 1}
        assert client.count_invalid_relationship_metadata("s") == 0

    def test_dangling(self, client):
        assert client.count_dangling_relationships() == 5  # the custom end and files/x are missing too
        assert client.get_dangling_relationship_counts_by_repo("s") == {"s": 1}

    def test_absolute_import_sources(self, client):
        assert client.count_imports_with_absolute_from_name() == 2
        assert client.get_imports_with_absolute_from_name_counts_by_repo() == {"__missing__": 1, "r": 1}

    def test_confidence_by_file(self, client):
        rows = client.get_relationship_confidence_by_file("r")
        assert sorted((row["file"], row["confidence"], row["count"]) for row in rows) == [
            ("abs.py", "medium", 1), ("nokinds.py", "medium", 1), ("rel.py", "medium", 1), ("valid.py", "high", 1),
            ("valid.py", "medium", 1)]
        assert client.get_relationship_confidence_by_file("r", []) == rows
        chosen = client.get_relationship_confidence_by_file("r", {"valid.py", "abs.py"})
        assert sorted(row["file"] for row in chosen) == ["abs.py", "valid.py", "valid.py"]
        assert sorted(row["confidence"] for row in client.get_relationship_confidence_by_file(None)) == [
            "medium", "unresolved"]

    def test_an_empty_collection(self, client, edges):
        edges.truncate()
        assert client.count_dangling_relationships() == 0
        assert client.get_invalid_relationship_metadata_counts_by_repo() == {}

    def test_unsortable_paths_raise_before_any_query(self, client, faults):
        faults(query=lambda text: True)
        with pytest.raises(TypeError):
            client.get_relationship_confidence_by_file("r", ["a", 1])
