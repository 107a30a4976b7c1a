"""Change-detection state: whole-document saves, best-effort loads, and failures that never escape."""
import pytest

import quillomar.storage.arango as arango_module

FAILED_SAVE = "Failed to save change detection state for r"


def fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


class TestSaveAndLoad:
    def test_name_alone_stores_nulls_and_empty_texts(self, client, db):
        client.save_change_detection_state("my repo")
        assert db.has_collection("change_detection_state")
        assert fields(db.collection("change_detection_state").get("my_repo")) == {
            "_key": "my_repo", "repo": "my repo", "stat_cache": None, "trie": None, "root_hash": "",
            "scan_config_fingerprint": ""}
        assert client.load_change_detection_state("my repo") == {
            "stat_cache": None, "trie": None, "root_hash": "", "scan_config_fingerprint": ""}

    @pytest.mark.parametrize("stat_cache, trie", [
        ({"a.py": [1, 2.5, "x"], "nested": {"deep": [None, True]}}, [["src", "h1"], ["lib", "h2"]]),
        ("opaque text", 0),
        ([], {}),
    ])
    def test_values_come_back_as_saved(self, client, stat_cache, trie):
        client.save_change_detection_state("r", stat_cache=stat_cache, trie=trie, root_hash="h",
                                           scan_config_fingerprint="fp")
        loaded = client.load_change_detection_state("r")
        assert list(loaded) == ["stat_cache", "trie", "root_hash", "scan_config_fingerprint"]
        assert loaded == {"stat_cache": stat_cache, "trie": trie, "root_hash": "h", "scan_config_fingerprint": "fp"}

    def test_a_later_save_replaces_every_field(self, client, db):
        client.save_change_detection_state("r", stat_cache={"a": 1}, trie=[1], root_hash="h1",
                                           scan_config_fingerprint="fp1")
        db.collection("change_detection_state").update({"_key": "r", "extra": "from elsewhere"})
        client.save_change_detection_state("r", root_hash="h2")
        assert fields(db.collection("change_detection_state").get("r")) == {
            "_key": "r", "repo": "r", "stat_cache": None, "trie": None, "root_hash": "h2",
            "scan_config_fingerprint": ""}

    def test_options_are_keyword_only(self, client):
        with pytest.raises(TypeError):
            client.save_change_detection_state("r", {"a": 1})

    def test_nothing_stored_loads_as_none(self, client, db):
        assert client.load_change_detection_state("r") is None  # no collection yet
        client.save_change_detection_state("other")
        assert client.load_change_detection_state("r") is None

    def test_a_document_without_fingerprint_loads_it_as_empty_text(self, client, db):
        db.create_collection("change_detection_state")
        db.collection("change_detection_state").insert({"_key": "r", "root_hash": "h"})
        assert client.load_change_detection_state("r") == {
            "stat_cache": None, "trie": None, "root_hash": "h", "scan_config_fingerprint": ""}

    def test_the_repository_clear_removes_the_state(self, client):
        client.save_change_detection_state("r", root_hash="h")
        client.save_change_detection_state("keep", root_hash="k")
        assert client.clear_repo_index_data("r")["change_detection_state"] == 1
        assert client.load_change_detection_state("r") is None
        assert client.load_change_detection_state("keep")["root_hash"] == "k"


class TestFailures:
    def test_without_a_connection(self, caplog, debug_log):
        unconnected = arango_module.ArangoClient()
        unconnected.save_change_detection_state("r", root_hash="h")
        assert debug_log() == [("DEBUG", FAILED_SAVE)]
        assert caplog.records[-1].exc_info is not None  # the traceback comes with the record
        assert unconnected.load_change_detection_state("r") is None

    def test_a_failed_write_keeps_the_previous_state(self, client, faults, debug_log):
        client.save_change_detection_state("r", root_hash="h1")
        faults(collection=lambda name, method: name == "change_detection_state" and method == "replace")
        client.save_change_detection_state("r", root_hash="h2")
        assert debug_log() == [("DEBUG", FAILED_SAVE)]
        faults(collection=lambda name, method: name == "change_detection_state" and method == "get")
        assert client.load_change_detection_state("r") is None
        faults()
        assert client.load_change_detection_state("r")["root_hash"] == "h1"

    def test_a_name_that_is_not_text(self, client, debug_log):
        client.save_change_detection_state(7)
        assert debug_log() == [("DEBUG", "Failed to save change detection state for 7")]
        assert client.load_change_detection_state(7) is None
