"""Code entities: single writes, reads and the key rules for caller-supplied keys."""
import pytest

import quillomar.storage.arango as arango_module
from qm_queries import graph_query


def entity(key, name, start, file="src/app.py", repo="r1", type="function", **extra):
    return {"id": key, "name": name, "type": type, "file": file, "start_line": start,
            "end_line": start + 5, "text": f"def {name}(): pass", "language": "python",
            "repo": repo, **extra}


@pytest.fixture
def stored(client):
    """Stores the given entities with the single write and returns the client."""
    def store(*entities):
        for item in entities:
            client.upsert_entity(item)
        return client
    return store


class TestSingleWrite:
    def test_numeric_id_becomes_the_key_and_the_callers_map_gets_it(self, client):
        item = {"id": 42, "name": "f"}
        assert client.upsert_entity(item) == "42"
        assert item["_key"] == "42"
        assert client.get_entity("42")["name"] == "f"

    def test_update_merges_into_the_stored_document(self, client):
        client.upsert_entity({"id": 42, "name": "f"})
        client.upsert_entity({"id": 42, "type": "function"})
        stored = client.get_entity("42")
        assert (stored["name"], stored["type"], stored["_key"]) == ("f", "function", "42")

    def test_id_wins_over_key(self, client):
        item = {"id": "a", "_key": "b", "name": "x"}
        assert client.upsert_entity(item) == "a"
        assert item["_key"] == "a"
        assert client.get_entity("a")["name"] == "x"
        assert client.get_entity("b") is None

    def test_key_is_used_when_there_is_no_id(self, client):
        assert client.upsert_entity({"_key": "k1", "name": "x"}) == "k1"
        assert client.get_entity("k1")["name"] == "x"

    def test_get_of_an_absent_key_is_none(self, client):
        assert client.get_entity("nothing-here") is None

    def test_not_connected(self):
        with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
            arango_module.ArangoClient().upsert_entity({"id": "a"})


# Keys the server could never store: each would otherwise travel unencoded into the request path.
UNSTORABLE_KEYS = [
    "a?b",                        # query string: would address "a"
    "a#b",                        # fragment: would address "a"
    "x/../../repos/victim",       # path traversal into another collection
    "code_entities/../repos/victim",
    "a b",
    "é",
    "",
    "a" * 255,                    # one over the limit
    ".",
    "..",
]


class TestCallerKeysAddressOnlyTheirDocument:
    @pytest.fixture
    def neighbours(self, client, db):
        client.upsert_entity({"id": "a", "name": "neighbour"})
        db.collection("repos").insert({"_key": "victim", "name": "victim"})
        return client

    @pytest.mark.parametrize("key", UNSTORABLE_KEYS)
    def test_read_of_an_unstorable_key_is_absent(self, neighbours, key):
        assert neighbours.get_entity(key) is None

    @pytest.mark.parametrize("key", UNSTORABLE_KEYS)
    def test_write_of_an_unstorable_key_is_refused_before_any_change(self, neighbours, db, key):
        item = {"id": key, "name": "intruder"}
        with pytest.raises(ValueError, match="not a valid document key"):
            neighbours.upsert_entity(item)
        assert "_key" not in item
        assert neighbours.get_entity("a")["name"] == "neighbour"
        victim = db.collection("repos").get("victim")
        assert set(victim) == {"_key", "_id", "_rev", "name"} and victim["name"] == "victim"
        assert neighbours.count_entities() == 1

    # A map read back from the store carries `_id`; a stray one must not choose the updated document.
    @pytest.mark.parametrize("stray_id", ["code_entities/../repos/victim", "repos/victim", "code_entities/a",
                                          "code_entities/target"])
    def test_a_document_id_in_the_map_cannot_redirect_the_update(self, neighbours, db, stray_id):
        neighbours.upsert_entity({"id": "target", "name": "first"})
        neighbours.upsert_entity({"id": "target", "_id": stray_id, "name": "second"})
        assert neighbours.get_entity("target")["name"] == "second"
        assert neighbours.get_entity("a")["name"] == "neighbour"
        assert db.collection("repos").get("victim")["name"] == "victim"

    def test_missing_id_and_key_is_refused(self, client):
        item = {"name": "nameless"}
        with pytest.raises(ValueError):
            client.upsert_entity(item)
        assert item == {"name": "nameless"}

    def test_longest_storable_key_round_trips(self, client):
        key = "k" * 254
        client.upsert_entity({"id": key, "name": "long"})
        assert client.get_entity(key)["_key"] == key

    # Storable keys whose characters mean something in a URL: the escape "%41" must not reach "A".
    @pytest.mark.parametrize("key", ["a%41b", "a%3Fb", "100%", "a+b:c@d", "x(1)=y;z,$!*'", "v1.2.3"])
    def test_storable_keys_with_url_characters_address_their_own_document(self, client, db, key):
        db.collection("code_entities").insert({"_key": "aAb", "name": "decoded twin"})
        client.upsert_entity({"id": key, "name": "first"})
        client.upsert_entity({"id": key, "type": "function"})
        stored = client.get_entity(key)
        assert (stored["_key"], stored["name"], stored["type"]) == (key, "first", "function")
        assert client.get_entity("aAb")["name"] == "decoded twin"
        assert "type" not in client.get_entity("aAb")

    def test_non_text_id_for_a_read_is_a_type_error(self, client):
        with pytest.raises(TypeError):
            client.get_entity(42)


class TestReadsByName:
    @pytest.fixture
    def chunks(self, stored):
        return stored(entity("c1", "Exec[1]", 30), entity("c0", "Exec[0]", 10),
                      entity("cx", "Exec[x", 50), entity("other", "Execute", 70),
                      entity("r2", "Exec[0]", 5, repo="r2", file="lib/other.py"))

    def test_entity_exists_by_name_or_chunk_prefix(self, chunks):
        assert chunks.entity_exists("Exec")
        assert chunks.entity_exists("Exec", repo="r2")
        assert chunks.entity_exists("Exec[0]")
        assert not chunks.entity_exists("Exec[2]")
        assert not chunks.entity_exists("Exec", repo="r3")
        assert not chunks.entity_exists("Exe")

    def test_entity_exists_counts_unclosed_chunk_names(self, stored):
        assert stored(entity("cx", "Exec[x", 1)).entity_exists("Exec")

    def test_by_name_returns_whole_chunks_by_start_line(self, chunks):
        names = [(e["name"], e["repo"]) for e in chunks.get_entity_by_name("Exec")]
        assert names == [("Exec[0]", "r2"), ("Exec[0]", "r1"), ("Exec[1]", "r1")]

    def test_by_name_narrows_by_file_and_repo(self, chunks):
        assert [e["_key"] for e in chunks.get_entity_by_name("Exec", repo="r1")] == ["c0", "c1"]
        assert [e["_key"] for e in chunks.get_entity_by_name("Exec", file="lib/other.py")] == ["r2"]
        assert [e["_key"] for e in chunks.get_entity_by_name("Exec[0]", None, "r1")] == ["c0"]
        assert chunks.get_entity_by_name("Exec", file="", repo="") == chunks.get_entity_by_name("Exec")

    def test_whole_documents_come_back(self, chunks):
        (doc,) = chunks.get_entity_by_name("Exec[1]")
        assert doc["_id"] == "code_entities/c1" and doc["text"] == "def Exec[1](): pass"


class TestReadsByFile:
    @pytest.fixture
    def files(self, stored):
        return stored(
            entity("f3", "third", 30), entity("f1", "first", 10), entity("f2", "second", 20),
            entity("f4", "fourth", 40, type="class"),
            entity("nc", "Dockerfile", 1, type="run_instruction"),
            entity("fl", "file", 0, type="file"),
            entity("deep", "deep", 5, file="lib/src/app.py"),
            entity("bare", "bare", 6, file="app.py"),
            entity("near", "near", 7, file="lib/myapp.py"),
            entity("r2", "elsewhere", 8, repo="r2"),
        )

    def test_file_exists_by_path_or_file_name(self, files):
        assert files.file_exists_in_entities("src/app.py")
        assert files.file_exists_in_entities("other/dir/app.py")
        assert files.file_exists_in_entities("app.py", repo="r2")
        assert not files.file_exists_in_entities("src/app.py", repo="r3")
        assert not files.file_exists_in_entities("pp.py")

    def test_listing_leaves_out_non_code_types_and_matches_file_names(self, files):
        rows = files.get_entities_by_file("src/app.py", repo="r1")
        assert [r["name"] for r in rows] == ["deep", "bare", "first", "second", "third", "fourth"]

    def test_listing_returns_summary_rows_without_text_by_default(self, files):
        row = files.get_entities_by_file("src/app.py", "r2")[0]
        assert list(row) == ["name", "type", "start_line", "end_line", "file", "repo", "language"]
        assert row["repo"] == "r2"

    @pytest.mark.parametrize("types, expected", [
        (["class"], ["fourth"]),
        (["run_instruction", "file"], ["file", "Dockerfile"]),
        ([], ["deep", "bare", "first", "second", "third", "fourth"]),
        (None, ["deep", "bare", "first", "second", "third", "fourth"]),
    ])
    def test_listing_by_chosen_types(self, files, types, expected):
        rows = files.get_entities_by_file("src/app.py", repo="r1", entity_types=types)
        assert [r["name"] for r in rows] == expected

    def test_listing_pages_by_start_line(self, files):
        rows = files.get_entities_by_file("src/app.py", "r1", None, 2, 2)
        assert [r["name"] for r in rows] == ["first", "second"]

    def test_listing_with_text_cuts_it_on_the_server(self, files):
        rows = files.get_entities_by_file("src/app.py", repo="r1", include_text=True, max_text_length=5, limit=1)
        assert list(rows[0])[-1] == "text" and rows[0]["text"] == "def d"

    def test_listing_reads_the_current_non_code_types(self, files, monkeypatch):
        monkeypatch.setattr(arango_module, "NON_CODE_TYPES", ["function"])
        names = {r["name"] for r in files.get_entities_by_file("src/app.py", repo="r1")}
        assert names == {"fourth", "Dockerfile", "file"}

    def test_records_carry_document_ids(self, files):
        rows = files.get_entity_records_by_file("src/app.py", repo="r1")
        assert [r["key"] for r in rows] == ["deep", "bare", "f1", "f2", "f3", "f4"]
        assert all(r["id"] == "code_entities/" + r["key"] for r in rows)
        assert list(rows[0]) == ["id", "key", "name", "type", "start_line", "end_line", "file", "repo", "language"]
        assert len(files.get_entity_records_by_file("src/app.py", limit=1)) == 1

    def test_empty_repo_reads_every_repository(self, files):
        assert len(files.get_entities_by_file("src/app.py", repo="")) == 7

    def test_base_names_need_the_exact_path_and_keep_every_type(self, stored):
        client = stored(entity("a", "Foo[0]", 1), entity("b", "Foo[1]", 2), entity("c", "Bar", 3, type="file"),
                        {"id": "d", "file": "src/app.py", "repo": "r1"},
                        entity("e", "Baz", 4, repo=""), entity("f", "Qux", 5, file="lib/src/app.py"))
        assert client.get_entity_base_names_by_file("src/app.py", "r1") == {"Foo", "Bar"}
        assert client.get_entity_base_names_by_file("src/app.py") == {"Foo", "Bar", "Baz"}
        assert client.get_entity_base_names_by_file("src/app.py", repo="") == {"Baz"}
        assert client.get_entity_base_names_by_file("app.py") == set()


class TestLookupsByFileName:
    """A file is found by its path or by its name in any folder, from an index: the listings read
    only the rows they answer with, whichever way the entities were written."""

    def listing(self, client, path, repo=None):
        return sorted(r["name"] for r in client.get_entities_by_file(path, repo=repo))

    def test_entities_stored_before_the_file_name_field_are_found_after_connecting(self, db, client):
        db.collection("code_entities").insert_many([
            {"_key": "old1", "name": "old", "type": "function", "file": "lib/util.py", "repo": "r1", "start_line": 1},
            {"_key": "old2", "name": "bare", "type": "function", "file": "util.py", "repo": "r1", "start_line": 2},
            {"_key": "old3", "name": "fileless", "type": "function", "file": None, "repo": "r1"},
            {"_key": "old4", "name": "other", "type": "function", "file": "lib/util.pyc", "repo": "r1"},
        ])
        assert self.listing(client, "lib/util.py") == ["old"]  # by its path until the next connect
        reconnected = arango_module.ArangoClient()
        reconnected.connect()
        assert self.listing(reconnected, "src/util.py") == ["bare", "old"]
        assert reconnected.file_exists_in_entities("x/util.py", repo="r1")
        assert [r["key"] for r in reconnected.get_entity_records_by_file("util.py")] == ["old1", "old2"]
        assert db.collection("code_entities").get("old3")["file"] is None
        reconnected.close()

    @pytest.mark.parametrize("write", ["single", "fenced"])
    def test_rewritten_and_moved_entities_are_found_under_their_new_name(self, client, write):
        def store(*entities):
            if write == "single":
                for item in entities:
                    client.upsert_entity(item)
            else:
                client.upsert_entities_with_fencing("r1", list(entities), 1, "owner")

        store(entity("a", "first", 1, file="src/a.py"), entity("b", "second", 2, file="src/a.py"))
        store({"id": "a", "file": "src/c.py"})
        assert self.listing(client, "x/c.py") == ["first"]
        store({"id": "a", "type": "function", "name": "renamed"})  # no file: still found by its name
        assert self.listing(client, "c.py") == ["renamed"]
        assert client.update_entity_path("src/a.py", "lib/d.py", repo="r1") == 1
        assert self.listing(client, "a.py") == []
        assert self.listing(client, "other/d.py", repo="r1") == ["second"]

    def test_the_listing_reads_only_the_matching_rows(self, client, db):
        client.upsert_entities_with_fencing("r1", [entity(f"e{i}", f"n{i}", i, file=f"src/m{i % 40}/f{i % 20}.py")
                                                   for i in range(400)], 1, "owner")
        bind_vars = {"file_path": "src/m3/f3.py", "filename": "f3.py", "entity_types": None, "exclude_types": [],
                     "repo": "r1", "offset": 0, "limit": 100, "include_text": False, "max_text_length": 0}
        cursor = db.aql.execute(graph_query("entities_by_file"), bind_vars=bind_vars)
        rows = list(cursor)
        assert len(rows) == 20 and {r["file"] for r in rows} == {"src/m3/f3.py", "src/m23/f3.py"}
        statistics = cursor.statistics()
        assert statistics["scanned_full"] == 0 and statistics["scanned_index"] <= 2 * len(rows)
