"""File baseline records: key rule, single and batch writes, reads and deletes by key with a fallback
query, moves, and the repository clear."""
import pytest
from arango.exceptions import DocumentInsertError

import quillomar.storage.arango as arango_module

FAILED_BATCH = "Failed to batch upsert file baselines: "


def baseline(repo="core", file="src/app/main.py", **fields):
    return {"repo": repo, "file": file, "content_hash": f"h-{file}", "line_count": 3, "language": "python",
            "content_zlib_b64": "eJzLSM3JyQcABiwCFQ==", "indexed_at": "2024-01-01T00:00:00Z", **fields}


def fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


@pytest.fixture
def baselines(db):
    return db.collection("file_baselines")


class TestWrites:
    def test_key_rule(self, client):
        assert client._file_baseline_key("core", "src/app/main.py") == "core__src_app_main_py"
        assert client._file_baseline_key(repo="_x", file_path="a.b.py") == "e_x__a_b_py"

    def test_single_write_stores_a_keyed_copy(self, client, baselines):
        given = baseline(extra={"kept": True})
        assert client.upsert_file_baseline(given) == "core__src_app_main_py"
        assert "_key" not in given
        assert fields(baselines.get("core__src_app_main_py")) == {**given, "_key": "core__src_app_main_py"}

    def test_a_second_write_keeps_fields_it_lacks(self, client, baselines):
        client.upsert_file_baseline(baseline(language="python"))
        assert client.upsert_file_baseline({"repo": "core", "file": "src/app/main.py", "line_count": 9}) == (
            "core__src_app_main_py")
        stored = baselines.get("core__src_app_main_py")
        assert (stored["line_count"], stored["language"]) == (9, "python")

    @pytest.mark.parametrize("document", [
        {"file": "a.py"}, {"repo": None, "file": "a.py"}, {"repo": "", "file": "a.py"}, {"repo": 0, "file": "a.py"},
        {"repo": "core"}, {"repo": "core", "file": ""},
    ])
    def test_single_write_needs_repo_and_file(self, client, baselines, document):
        with pytest.raises(ValueError, match="^file baseline requires non-empty repo and file$"):
            client.upsert_file_baseline(document)
        assert baselines.count() == 0

    def test_batch_skips_incomplete_maps(self, client, baselines):
        given = [baseline(file="a.py"), baseline(file=""), baseline(file="b.py")]
        assert client.upsert_file_baselines_batch(given) == 2
        assert client.upsert_file_baselines_batch(given) == 2
        assert sorted(d["_key"] for d in baselines.all()) == ["core__a_py", "core__b_py"]
        assert all("_key" not in d for d in given)

    @pytest.mark.parametrize("documents", [[], None, [{"file": "a.py"}]])
    def test_batch_with_nothing_to_write(self, client, documents, debug_log):
        assert client.upsert_file_baselines_batch(documents) == 0
        assert debug_log() == []

    def test_batch_failure_is_logged_and_counts_zero(self, client, baselines, debug_log):
        baselines.insert({"_key": "foreign", "repo": "core", "file": "a.py"})
        assert client.upsert_file_baselines_batch([baseline(file="a.py")]) == 0  # unique [repo, file] index
        assert [m[:len(FAILED_BATCH)] for _, m in debug_log()] == [FAILED_BATCH]

    def test_batch_without_a_connection(self, debug_log):
        assert arango_module.ArangoClient().upsert_file_baselines_batch([baseline()]) == 0
        assert debug_log() == [("DEBUG", FAILED_BATCH + "ArangoDB not connected. Call connect() first.")]

    def test_batch_element_that_is_not_a_map_writes_nothing(self, client, baselines):
        with pytest.raises(TypeError):
            client.upsert_file_baselines_batch([baseline(), "a.py"])
        assert baselines.count() == 0

    def test_single_write_over_a_foreign_record_of_the_path_raises(self, client, baselines):
        baselines.insert({"_key": "foreign", "repo": "core", "file": "a.py"})
        with pytest.raises(DocumentInsertError):
            client.upsert_file_baseline(baseline(file="a.py"))


class TestReadAndDelete:
    def test_read_by_key(self, client):
        client.upsert_file_baseline(baseline())
        stored = client.get_file_baseline("core", "src/app/main.py")
        assert stored["_id"] == "file_baselines/core__src_app_main_py" and stored["content_hash"] == (
            "h-src/app/main.py")
        assert client.get_file_baseline("core", "other.py") is None

    def test_a_record_under_another_key_is_found_and_deleted_by_query(self, client, baselines):
        baselines.insert({"_key": "foreign", "repo": "core", "file": "a.py", "content_hash": "x"})
        assert client.get_file_baseline("core", "a.py")["_key"] == "foreign"
        assert client.delete_file_baseline("core", "a.py") == 1
        assert baselines.count() == 0
        assert client.delete_file_baseline("core", "a.py") == 0

    def test_delete_by_key(self, client, baselines):
        client.upsert_file_baseline(baseline(file="a.py"))
        client.upsert_file_baseline(baseline(file="b.py"))
        assert client.delete_file_baseline("core", "a.py") == 1
        assert [d["file"] for d in baselines.all()] == ["b.py"]

    def test_paths_sharing_a_key_never_read_each_others_record(self, client):
        client.upsert_file_baseline(baseline(file="a.b.py"))
        assert client.get_file_baseline("core", "a_b.py") is None
        assert client.get_file_baseline("core", "a.b.py")["file"] == "a.b.py"

    def test_a_failing_key_read_falls_back_to_the_query(self, client, faults):
        client.upsert_file_baseline(baseline(file="a.py"))
        faults(collection=lambda name, method: name == "file_baselines" and method in ("get", "has", "delete"))
        assert client.get_file_baseline("core", "a.py")["file"] == "a.py"
        assert client.delete_file_baseline("core", "a.py") == 1

    def test_without_a_connection(self):
        unconnected = arango_module.ArangoClient()
        for call in (lambda: unconnected.get_file_baseline("core", "a.py"),
                     lambda: unconnected.delete_file_baseline("core", "a.py"),
                     lambda: unconnected.move_file_baseline("core", "a.py", "b.py"),
                     lambda: unconnected.upsert_file_baseline(baseline()),
                     lambda: unconnected.clear_file_baselines("core")):
            with pytest.raises(RuntimeError, match="ArangoDB not connected"):
                call()


class TestMoveAndClear:
    def test_move_to_a_new_path(self, client, baselines):
        client.upsert_file_baseline(baseline(file="old.py"))
        old = baselines.get("core__old_py")
        assert client.move_file_baseline("core", "old.py", "new/place.py") is True
        assert baselines.get("core__old_py") is None
        moved = baselines.get("core__new_place_py")
        assert fields(moved) == {**fields(old), "_key": "core__new_place_py", "file": "new/place.py"}
        assert moved["_rev"] != old["_rev"]

    def test_move_onto_an_existing_record_replaces_its_fields(self, client, baselines):
        client.upsert_file_baseline(baseline(file="old.py", line_count=1))
        client.upsert_file_baseline(baseline(file="new.py", line_count=2, only_new="stays"))
        assert client.move_file_baseline("core", "old.py", "new.py") is True
        assert baselines.count() == 1
        moved = baselines.get("core__new_py")
        assert (moved["line_count"], moved["content_hash"], moved["only_new"]) == (1, "h-old.py", "stays")

    @pytest.mark.parametrize("old_path, new_path", [("a.b.py", "a_b.py"), ("a.py", "a.py")])
    def test_move_within_one_key_updates_in_place(self, client, baselines, old_path, new_path):
        client.upsert_file_baseline(baseline(file=old_path))
        assert client.move_file_baseline("core", old_path, new_path) is True
        assert [d["file"] for d in baselines.all()] == [new_path]

    def test_moving_an_absent_path_writes_nothing(self, client, baselines):
        assert client.move_file_baseline("core", "missing.py", "new.py") is False
        assert baselines.count() == 0

    def test_a_refused_write_leaves_the_old_record(self, client, baselines):
        client.upsert_file_baseline(baseline(file="old.py"))
        baselines.insert({"_key": "foreign", "repo": "core", "file": "new.py"})
        assert client.move_file_baseline("core", "old.py", "new.py") is False
        assert client.get_file_baseline("core", "old.py") is not None

    def test_clear_removes_one_repository(self, client, baselines):
        client.upsert_file_baselines_batch([baseline(file="a.py"), baseline(file="b.py"),
                                            baseline(repo="other", file="a.py")])
        assert client.clear_file_baselines("core") == 2
        assert [d["repo"] for d in baselines.all()] == ["other"]
        assert client.clear_file_baselines("core") == 0
