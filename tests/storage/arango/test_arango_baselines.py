"""File baseline records: key rule, single and batch writes, reads and deletes by key with a fallback
query, moves, and the repository clear."""
import re
import threading

import pytest
from arango.exceptions import ArangoServerError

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
        with pytest.raises(ArangoServerError) as refused:
            client.upsert_file_baseline(baseline(file="a.py"))
        assert refused.value.error_code == 1210

    def test_concurrent_writes_of_new_paths_all_succeed(self, client, baselines):
        paths = [f"src/new_{n}.py" for n in range(40)]
        failures = []

        def writer(worker):
            for path in paths:
                try:
                    client.upsert_file_baseline(baseline(file=path, writer=worker))
                except Exception as error:
                    failures.append(error)
        threads = [threading.Thread(target=writer, args=(worker,)) for worker in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert baselines.count() == 40
        assert sorted(d["_key"] for d in baselines.all()) == sorted(client._file_baseline_key("core", p) for p in paths)


SURROGATE_PATH = "src/a\udcff.py"
SURROGATE_REFUSED = "file baseline path 'src/a\\udcff.py' holds a lone surrogate, which UTF-8 cannot encode"


@pytest.mark.parametrize("call, refused", [
    pytest.param(lambda c: c.upsert_file_baseline(baseline(file=SURROGATE_PATH)), SURROGATE_REFUSED, id="write"),
    pytest.param(lambda c: c.upsert_file_baselines_batch([baseline(), baseline(file=SURROGATE_PATH)]),
                 SURROGATE_REFUSED, id="batch"),
    pytest.param(lambda c: c.get_file_baseline("core", SURROGATE_PATH), SURROGATE_REFUSED, id="read"),
    pytest.param(lambda c: c.delete_file_baseline("core", SURROGATE_PATH), SURROGATE_REFUSED, id="delete"),
    pytest.param(lambda c: c.move_file_baseline("core", SURROGATE_PATH, "b.py"), SURROGATE_REFUSED, id="move-from"),
    pytest.param(lambda c: c.move_file_baseline("core", "a.py", SURROGATE_PATH), SURROGATE_REFUSED, id="move-to"),
    pytest.param(lambda c: c.upsert_file_baseline(baseline(repo="co\ud800re")),
                 "file baseline repository 'co\\ud800re'", id="write-repository"),
    pytest.param(lambda c: c.clear_file_baselines("co\ud800re"), "file baseline repository 'co\\ud800re'",
                 id="clear-repository"),
])
def test_a_path_utf8_cannot_encode_is_refused_before_any_request(client, requests_sent, call, refused):
    with pytest.raises(ValueError, match="^" + re.escape(refused)):
        call(client)
    assert requests_sent == []


class TestPathsSharingAKey:
    """a.b.py and a_b.py share the key core__a_b_py: the first stored keeps it, the other gets one
    of its own, and neither write, read, delete nor move ever reaches the other path's record."""

    def test_each_path_keeps_its_own_record(self, client, baselines):
        assert client.upsert_file_baseline(baseline(file="a.b.py", line_count=1)) == "core__a_b_py"
        own_key = client.upsert_file_baseline(baseline(file="a_b.py", line_count=2))
        assert own_key.startswith("core__a_b_py_") and len(own_key) == len("core__a_b_py_") + 16
        assert client.upsert_file_baseline(baseline(file="a_b.py", line_count=3)) == own_key
        assert baselines.count() == 2
        assert client.get_file_baseline("core", "a.b.py")["line_count"] == 1
        assert client.get_file_baseline("core", "a_b.py")["line_count"] == 3

        assert client.delete_file_baseline("core", "a_b.py") == 1
        assert client.get_file_baseline("core", "a.b.py")["line_count"] == 1
        assert client.get_file_baseline("core", "a_b.py") is None

    def test_a_path_under_its_own_key_is_found_there_once_the_shared_key_is_free(self, client, baselines):
        client.upsert_file_baseline(baseline(file="a.b.py"))
        own_key = client.upsert_file_baseline(baseline(file="a_b.py", line_count=2))
        client.delete_file_baseline("core", "a.b.py")
        assert client.upsert_file_baseline(baseline(file="a_b.py", line_count=5)) == own_key
        assert [(d["file"], d["line_count"]) for d in baselines.all()] == [("a_b.py", 5)]

    def test_one_batch_stores_both(self, client, baselines):
        given = [baseline(file="a.b.py", line_count=1), baseline(file="a_b.py", line_count=2)]
        assert client.upsert_file_baselines_batch(given) == 2
        assert client.upsert_file_baselines_batch(given) == 2
        assert sorted((d["file"], d["line_count"]) for d in baselines.all()) == [("a.b.py", 1), ("a_b.py", 2)]

    def test_a_move_onto_a_path_sharing_the_key_of_another_leaves_that_one(self, client, baselines):
        client.upsert_file_baseline(baseline(file="m.n.py", line_count=1))
        client.upsert_file_baseline(baseline(file="x.py", line_count=2))
        assert client.move_file_baseline("core", "x.py", "m_n.py") is True
        assert client.get_file_baseline("core", "m.n.py")["line_count"] == 1
        assert client.get_file_baseline("core", "m_n.py")["line_count"] == 2
        assert client.get_file_baseline("core", "x.py") is None
        assert baselines.count() == 2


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
    def test_move_within_one_key_leaves_one_record(self, client, baselines, old_path, new_path):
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
