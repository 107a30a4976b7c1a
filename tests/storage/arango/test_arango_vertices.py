"""File and symbol vertices, the orphan symbol sweep and file containment edges."""
import pytest
from graph_docs import all_docs


def fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


@pytest.fixture
def files(db):
    return db.collection("files")


@pytest.fixture
def symbols(db):
    return db.collection("symbol_nodes")


@pytest.fixture
def contains(db):
    return db.collection("file_contains")


class TestFileVertices:
    def test_ensure_creates_once(self, client, files):
        assert client._ensure_file_node("src/app/main.py", "shop") == "files/shop__src_app_main_py"
        assert client._ensure_file_node("src/app/main.py", repo="shop") == "files/shop__src_app_main_py"
        assert files.count() == 1
        assert fields(files.get("shop__src_app_main_py")) == {
            "_key": "shop__src_app_main_py", "path": "src/app/main.py", "repo": "shop"}

    @pytest.mark.parametrize("repo", [None, ""])
    def test_without_repository_there_is_no_repo_field(self, client, files, repo):
        assert client._ensure_file_node("src/app/main.py", repo) == "files/src_app_main_py"
        assert fields(files.get("src_app_main_py")) == {"_key": "src_app_main_py", "path": "src/app/main.py"}

    def test_absolute_path_gets_the_prefix(self, client):
        assert client._ensure_file_node("/abs/x.py") == "files/e_abs_x_py"

    def test_paths_sharing_a_key_share_the_first_vertex(self, client, files):
        first = client._ensure_file_node("src/a b.py", "r")
        assert client._ensure_file_node("src/a_b.py", "r") == first
        assert files.get("r__src_a_b_py")["path"] == "src/a b.py"
        assert client.get_indexed_file_paths("r") == ["src/a b.py"]

    def test_a_refused_insert_is_logged_and_the_id_still_returned(self, client, debug_log):
        assert client._ensure_file_node("") == "files/"
        assert [level for level, message in debug_log() if message.startswith("Failed to upsert file node : ")] == [
            "DEBUG"]

    def test_indexed_paths_by_repository(self, client):
        for path, repo in [("a.py", "r1"), ("b.py", "r1"), ("c.py", "r2"), ("d.py", None)]:
            client._ensure_file_node(path, repo)
        assert sorted(client.get_indexed_file_paths("r1")) == ["a.py", "b.py"]
        assert client.get_indexed_file_paths(repo=None) == ["d.py"]
        assert client.get_indexed_file_paths("r3") == []

    def test_indexed_paths_without_the_collection(self, client, db):
        db.delete_graph("code_graph")
        db.delete_collection("files")
        assert client.get_indexed_file_paths("r1") == []


class TestSymbolVertices:
    def test_chunks_meet_at_one_symbol(self, client, symbols):
        assert client._ensure_symbol_node("Foo[2]", "shop") == "symbol_nodes/shop__symbol__Foo"
        assert client._ensure_symbol_node("Foo", repo="shop") == "symbol_nodes/shop__symbol__Foo"
        assert symbols.count() == 1
        assert fields(symbols.get("shop__symbol__Foo")) == {
            "_key": "shop__symbol__Foo", "name": "Foo", "kind": "symbol", "repo": "shop"}

    def test_module_symbol_without_repository(self, client, symbols):
        assert client._ensure_symbol_node("os.path", None, "module") == "symbol_nodes/global__module__os_path"
        assert fields(symbols.get("global__module__os_path")) == {
            "_key": "global__module__os_path", "name": "os.path", "kind": "module"}

    def test_the_latest_call_rewrites_the_vertex(self, client, symbols):
        client._ensure_symbol_node("Foo[0][1]", "shop")
        assert symbols.get("shop__symbol__Foo")["name"] == "Foo[0]"
        client._ensure_symbol_node("Foo[0]", "shop")
        assert symbols.get("shop__symbol__Foo")["name"] == "Foo"

    @pytest.mark.parametrize("method", ["has", "insert"])
    def test_failures_are_logged_and_the_id_returned(self, faults, debug_log, method):
        client = faults(collection=lambda name, called: name == "symbol_nodes" and called == method)
        assert client._ensure_symbol_node("Foo", "shop") == "symbol_nodes/shop__symbol__Foo"
        assert [message for _, message in debug_log()] == [
            f"Failed to upsert symbol node shop__symbol__Foo: injected failure of symbol_nodes.{method}"]


class TestOrphanSymbolSweep:
    @pytest.fixture
    def graph(self, client, db):
        for name, repo in [("Used", "r"), ("Target", "r"), ("Lonely", "r"), ("Alone", "r"), ("Shared", None),
                           ("Other", "r2")]:
            client._ensure_symbol_node(name, repo)
        db.collection("relationships").insert_many([
            {"_from": "symbol_nodes/r__symbol__Used", "_to": "code_entities/x", "type": "calls"},
            {"_from": "code_entities/x", "_to": "symbol_nodes/r__symbol__Target", "type": "calls"},
        ])
        return client

    def remaining(self, db):
        return sorted(doc["_key"] for doc in all_docs(db, "symbol_nodes"))

    def test_sweep_of_one_repository(self, graph, db):
        assert graph.cleanup_orphan_symbol_nodes("r") == 2
        assert self.remaining(db) == ["global__symbol__Shared", "r2__symbol__Other", "r__symbol__Target",
                                      "r__symbol__Used"]

    def test_sweep_everywhere_in_steps(self, graph, db):
        assert graph.cleanup_orphan_symbol_nodes(limit=0) == 1
        assert graph.cleanup_orphan_symbol_nodes(None, 2) == 2
        assert graph.cleanup_orphan_symbol_nodes() == 1
        assert graph.cleanup_orphan_symbol_nodes() == 0
        assert self.remaining(db) == ["r__symbol__Target", "r__symbol__Used"]

    def test_empty_repository_name_matches_nothing_ensured(self, graph):
        assert graph.cleanup_orphan_symbol_nodes("") == 0


class TestContainmentEdges:
    def test_single_edge_and_its_file_vertex(self, client, contains, files):
        client.add_file_contains_edge("src/app/main.py", "abc123", "shop")
        client.add_file_contains_edge("src/app/main.py", "abc123", repo="shop")
        assert contains.count() == 1
        assert fields(contains.get("shop__src_app_main_py_contains_abc123")) == {
            "_key": "shop__src_app_main_py_contains_abc123", "_from": "files/shop__src_app_main_py",
            "_to": "code_entities/abc123", "type": "contains", "repo": "shop"}
        assert files.has("shop__src_app_main_py")

    @pytest.mark.parametrize("repo", [None, ""])
    def test_single_edge_without_repository(self, client, contains, repo):
        client.add_file_contains_edge("src/app/main.py", 42, repo)
        assert fields(contains.get("src_app_main_py_contains_42")) == {
            "_key": "src_app_main_py_contains_42", "_from": "files/src_app_main_py",
            "_to": "code_entities/42", "type": "contains"}

    def test_batch_ensures_each_file_once_and_writes_every_edge(self, client, db, contains):
        edges = [("src/a.py", "e1", "r1"), ("src/a.py", "e2", "r1"), ["src/a.py", 3, "r1"],
                 ("src/a.py", "e4", "r2"), ("src/b.py", "e5", None)]
        assert client.add_file_contains_edges_batch(edges) == 5
        assert sorted(doc["_key"] for doc in all_docs(db, "files")) == ["r1__src_a_py", "r2__src_a_py", "src_b_py"]
        assert contains.get("r2__src_a_py_contains_e4")["_from"] == "files/r2__src_a_py"
        assert contains.get("r1__src_a_py_contains_3")["_to"] == "code_entities/3"
        assert "repo" not in contains.get("src_b_py_contains_e5")
        assert client.add_file_contains_edges_batch(tuple(edges)) == 5
        assert contains.count() == 5

    def test_batch_costs_two_queries_however_many_files(self, client, files, contains, queries):
        files.insert({"_key": "r__src_kept_py", "path": "src/kept.py", "repo": "r", "note": "stored"})
        edges = [(f"src/m{n // 3}.py", f"e{n}", "r") for n in range(60)] + [("src/kept.py", "k1", "r"),
                                                                             ("src/a b.py", "s1", "r"),
                                                                             ("src/a_b.py", "s2", "r")]
        assert client.add_file_contains_edges_batch(edges) == 63
        assert len(queries) == 2
        assert files.count() == 22
        # A stored vertex stays as it was; paths sharing a key share the vertex the first one names.
        assert fields(files.get("r__src_kept_py"))["note"] == "stored"
        assert files.get("r__src_a_b_py")["path"] == "src/a b.py"
        assert contains.get("r__src_a_b_py_contains_s2")["_from"] == "files/r__src_a_b_py"

    def test_batch_logs_a_refused_vertex_and_writes_the_rest(self, client, files, contains, debug_log):
        assert client.add_file_contains_edges_batch([("", "e1", None), ("src/a.py", "e2", None)]) == 0
        assert files.count() == 1 and contains.count() == 0
        assert [message for _, message in debug_log()][0] == "Failed to upsert file node : the server refused it"

    def test_batch_logs_only_the_vertex_the_server_refuses(self, client, files, debug_log):
        files.insert({"_key": "src_kept_py", "path": "src/kept.py"})
        client.add_file_contains_edges_batch([("src/kept.py", "e1", None), ("", "e2", None), ("src/new.py", "e3", None)])
        assert [message for _, message in debug_log() if message.startswith("Failed to upsert file node")] == [
            "Failed to upsert file node : the server refused it"]
        assert sorted(doc["_key"] for doc in files.all()) == ["src_kept_py", "src_new_py"]

    @pytest.mark.parametrize("edges", [None, [], ()])
    def test_empty_batch_needs_no_connection(self, edges):
        from quillomar.storage.arango import ArangoClient
        assert ArangoClient().add_file_contains_edges_batch(edges) == 0

    @pytest.mark.parametrize("bad", [("src/a.py", "e1"), ("src/a.py", "e1", "r", "x"), "abc", 5])
    def test_malformed_element_writes_nothing(self, client, contains, files, bad):
        with pytest.raises((ValueError, TypeError)):
            client.add_file_contains_edges_batch([("src/a.py", "e0", "r"), bad])
        assert contains.count() == 0 and files.count() == 0

    def test_failed_batch_query_is_logged_and_reports_zero(self, faults, files, debug_log):
        client = faults(query=lambda text: "file_contains" in text)
        assert client.add_file_contains_edges_batch([("src/a.py", "e1", "r")]) == 0
        assert files.count() == 1  # the vertex ensured before the query stays
        assert [message for _, message in debug_log()] == [
            "Failed to batch upsert file_contains edges: injected failure of ['FOR', 'doc', 'IN']"]

    def test_failed_single_write_is_logged(self, faults, contains, debug_log):
        client = faults(collection=lambda name, method: name == "file_contains" and method == "insert")
        assert client.add_file_contains_edge("src/a.py", "e1", "r") is None
        assert contains.count() == 0
        assert [message for _, message in debug_log()] == [
            "Failed to upsert file_contains edge r__src_a_py_contains_e1: injected failure of file_contains.insert"]

    def test_without_the_edge_collection_nothing_is_written(self, client, db, files):
        db.delete_graph("code_graph")
        db.delete_collection("file_contains")
        assert client.add_file_contains_edge("src/a.py", "e1", "r") is None
        assert client.add_file_contains_edges_batch([("src/a.py", "e1", "r")]) == 0
        assert files.count() == 0
