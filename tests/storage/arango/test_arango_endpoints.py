"""Endpoint resolution: entity candidates, the choice among them, and the four ways an end resolves."""
import pytest


@pytest.fixture
def entities(db):
    collection = db.collection("code_entities")

    def add(key, name, file, start_line=None, repo="r"):
        doc = {"_key": key, "name": name, "file": file, "repo": repo, "type": "function"}
        if start_line is not None:
            doc["start_line"] = start_line
        collection.insert(doc)
        return f"code_entities/{key}"
    return add


class TestCandidates:
    def test_chunks_match_but_longer_names_do_not(self, client, entities):
        for key, name, line in [("a", "Foo", 1), ("b", "Foo[0]", 2), ("c", "Foo[1]", 3), ("d", "Foobar", 4),
                                ("e", "Foo[1]x", 5)]:
            entities(key, name, "f.py", line)
        rows = client._entity_candidates("Foo[3]")
        assert [row["name"] for row in rows] == ["Foo", "Foo[0]", "Foo[1]"]
        assert rows[0] == {"id": "code_entities/a", "name": "Foo", "file": "f.py"}

    @pytest.mark.parametrize("limit, count", [(0, 1), (-4, 1), (2, 2), (10, 3)])
    def test_limit(self, client, entities, limit, count):
        for key in "abc":
            entities(key, "Foo", "f.py")
        assert len(client._entity_candidates("Foo", limit=limit)) == count

    def test_repository_and_file_filters(self, client, entities):
        entities("a", "Foo", "a.py", repo="r")
        entities("b", "Foo", "b.py", repo="")
        entities("c", "Foo", "b.py", repo="s")
        assert {row["id"] for row in client._entity_candidates("Foo")} == {
            "code_entities/a", "code_entities/b", "code_entities/c"}
        assert [row["id"] for row in client._entity_candidates("Foo", repo="")] == ["code_entities/b"]
        assert [row["id"] for row in client._entity_candidates("Foo", "s", "b.py")] == ["code_entities/c"]

    def test_blank_name_runs_no_query(self, client, faults):
        faults(query=lambda text: True)
        assert client._entity_candidates("  ") == []


class TestEntityChoice:
    def test_hinted_file_wins(self, client, entities):
        entities("a", "Foo", "a.py", 1)
        wanted = entities("b", "Foo", "b.py", 9)
        assert client._resolve_entity_vertex("Foo", "r", "b.py") == wanted

    def test_chunks_of_one_file_resolve_to_the_first(self, client, entities):
        entities("c2", "Exec[2]", "x.py", 30)
        first = entities("c0", "Exec[0]", "x.py", 10)
        entities("c1", "Exec[1]", "x.py", 20)
        assert client._resolve_entity_vertex("Exec") == first

    def test_matches_in_two_files_are_ambiguous(self, client, entities):
        entities("a", "Foo", "a.py", 1)
        entities("b", "Foo", "b.py", 2)
        assert client._resolve_entity_vertex("Foo", "r") is None
        assert client._resolve_entity_vertex("Foo", "r", "c.py") is None

    def test_only_the_six_first_matches_are_judged(self, client, entities):
        first = entities("m0", "Foo", "a.py", 0)
        for i in range(1, 6):
            entities(f"m{i}", "Foo", "a.py", i)
        entities("m6", "Foo", "b.py", 6)
        assert client._resolve_entity_vertex("Foo") == first

    def test_an_entity_without_start_line_comes_first(self, client, entities):
        entities("a", "Foo", "a.py", 1)
        lineless = entities("b", "Foo", "a.py")
        assert client._resolve_entity_vertex("Foo", file_hint="a.py") == lineless

    @pytest.mark.parametrize("name", [None, ""])
    def test_no_name_no_entity(self, client, faults, name):
        faults(query=lambda text: True)
        assert client._resolve_entity_vertex(name) is None


class TestEndpoint:
    def resolve(self, client, endpoint="to", name="Foo", rel_type="calls", repo="r", file_path=None, explicit=None):
        return client._resolve_relationship_endpoint(endpoint=endpoint, entity_name=name, rel_type=rel_type,
                                                     repo=repo, file_path=file_path, explicit_vertex_id=explicit)

    @pytest.mark.parametrize("explicit, kind", [
        ("code_entities/missing", "code_entity"), ("files/x", "file"), ("symbol_nodes/s", "symbol"),
        ("commits/abc", "custom"), ("noslash", "custom"),
    ])
    def test_explicit_ids_are_taken_unchanged(self, client, faults, explicit, kind):
        faults(query=lambda text: True, collection=lambda name, method: True)
        assert self.resolve(client, explicit=explicit) == (explicit, kind)

    def test_explicit_id_must_be_text(self, client):
        with pytest.raises(AttributeError):
            self.resolve(client, explicit=7)

    @pytest.mark.parametrize("name, file_path, vertex", [
        ("scope", "src/a.py", "files/r__src_a_py"),
        ("pkg.mod", None, "files/r__pkg_mod"),
        ("", None, "symbol_nodes/r__module__"),
    ])
    def test_import_source_is_a_file(self, client, db, name, file_path, vertex):
        vertex_id, kind = self.resolve(client, "from", name, "imports", file_path=file_path)
        assert vertex_id == vertex
        assert kind == ("symbol" if vertex.startswith("symbol_nodes/") else "file")
        assert db.collection(vertex.split("/")[0]).has(vertex.split("/")[1])

    def test_found_entity(self, client, entities):
        wanted = entities("a", "Foo[0]", "a.py", 1)
        assert self.resolve(client, name="Foo[1]", file_path="a.py") == (wanted, "code_entity")

    @pytest.mark.parametrize("rel_type, vertex", [
        ("imports", "symbol_nodes/r__module__os_path"), ("calls", "symbol_nodes/r__symbol__os_path")])
    def test_unknown_names_fall_back_to_symbols(self, client, db, rel_type, vertex):
        assert self.resolve(client, name="os.path", rel_type=rel_type) == (vertex, "symbol")
        assert db.collection("symbol_nodes").get(vertex.split("/")[1])["name"] == "os.path"
