"""Indexing checkpoints: the native core's record, the pipeline's state beside it, and the merge of saves."""
from datetime import datetime, timedelta, timezone

import pytest

import quillomar.storage.arango as arango_module

RECORD_FIELDS = ["repo", "stage", "stage_complete", "batch_index", "total_files", "files_completed", "batch_files",
                 "stage_completed_files", "created_at", "updated_at", "generation_id"]


@pytest.fixture
def checkpoints(db):
    return db.collection("indexing_checkpoints")


def parse_time(text):
    stamp = datetime.fromisoformat(text)
    assert stamp.utcoffset() == timedelta(0) and text.endswith("+00:00")
    return stamp


def record(**fields):
    return {"repo": "r", "stage": "embed", "stage_complete": False, "total_batches": 4, "total_files": 40,
            "files_completed": 12, "batch_files": ["a.py"], "stage_completed_files": [],
            "created_at": "2024-01-01T00:00:00+00:00", "version_stamp": {"core": "1"}, "correlation_id": "run-1",
            **fields}


class TestDefaultDocument:
    def test_save_and_read(self, client, checkpoints):
        before = datetime.now(timezone.utc)
        client.save_indexing_checkpoint("my repo", 2, ["a.py", "b.py"], {"files": 2}, tree_hash="t1", head_sha="h1")
        stored = checkpoints.get("my_repo_checkpoint")
        assert list(stored)[:1] == ["_key"]
        assert {k: stored[k] for k in ("repo", "stage", "stage_complete", "batch_index", "total_files",
                                       "files_completed", "batch_files", "stage_completed_files", "generation_id")} == {
            "repo": "my repo", "stage": "parse", "stage_complete": False, "batch_index": 2, "total_files": 2,
            "files_completed": 2, "batch_files": [], "stage_completed_files": [], "generation_id": 0}
        assert stored["created_at"] == stored["updated_at"]
        assert before - timedelta(seconds=1) <= parse_time(stored["created_at"]) <= datetime.now(timezone.utc)
        assert stored["_pipeline_state"] == {"completed_file_paths": ["a.py", "b.py"], "stats": {"files": 2},
                                             "tree_hash": "t1", "head_sha": "h1"}

        view = client.get_indexing_checkpoint("my repo")
        assert "_pipeline_state" not in view
        assert view["files_completed"] == ["a.py", "b.py"]
        assert (view["stats"], view["tree_hash"], view["head_sha"]) == ({"files": 2}, "t1", "h1")
        assert list(view["rust_checkpoint"]) == RECORD_FIELDS
        assert view["rust_checkpoint"]["files_completed"] == 2
        assert view["_id"] == "indexing_checkpoints/my_repo_checkpoint"

    @pytest.mark.parametrize("generation_id, stored", [(None, 0), (0, 0), (5, 5)])
    def test_generation_id(self, client, checkpoints, generation_id, stored):
        client.save_indexing_checkpoint("r", 0, [], {}, generation_id=generation_id)
        assert checkpoints.get("r_checkpoint")["generation_id"] == stored

    def test_an_empty_record_builds_the_default_document(self, client, checkpoints):
        client.save_indexing_checkpoint("r", 1, ["a.py"], {}, rust_checkpoint={})
        assert checkpoints.get("r_checkpoint")["stage"] == "parse"

    def test_completed_files_without_a_length_write_nothing(self, client, checkpoints):
        with pytest.raises(TypeError):
            client.save_indexing_checkpoint("r", 1, None, {})
        assert checkpoints.count() == 0


class TestRecord:
    def test_record_fields_are_stored_at_the_top_level(self, client, checkpoints):
        given = record(repo="other", generation_id=3, custom="kept", _key="ignored")
        client.save_indexing_checkpoint("r", 7, ["a.py"], {"n": 1}, rust_checkpoint=given, generation_id=9)
        assert given["_key"] == "ignored" and "_pipeline_state" not in given  # the caller's map is untouched
        stored = checkpoints.get("r_checkpoint")
        assert stored["_key"] == "r_checkpoint"
        assert (stored["repo"], stored["batch_index"], stored["generation_id"]) == ("other", 7, 3)
        assert stored["created_at"] == "2024-01-01T00:00:00+00:00"
        assert stored["updated_at"] != stored["created_at"]
        view = client.get_indexing_checkpoint("r")
        assert view["custom"] == "kept" and "custom" not in view["rust_checkpoint"]
        assert view["rust_checkpoint"]["correlation_id"] == "run-1"
        assert view["files_completed"] == ["a.py"]

    def test_generation_id_argument_fills_a_record_without_one(self, client, checkpoints):
        client.save_indexing_checkpoint("r", 0, [], {}, rust_checkpoint=record(), generation_id=9)
        assert checkpoints.get("r_checkpoint")["generation_id"] == 9

    def test_a_later_default_save_merges_into_the_record(self, client, checkpoints):
        client.save_indexing_checkpoint("r", 1, ["a.py"], {"parsed": 1, "embedded": 0},
                                        rust_checkpoint=record())
        client.save_indexing_checkpoint("r", 2, ["a.py", "b.py"], {"parsed": 2})
        stored = checkpoints.get("r_checkpoint")
        assert (stored["stage"], stored["batch_index"], stored["files_completed"]) == ("parse", 2, 2)
        assert (stored["total_batches"], stored["correlation_id"]) == (4, "run-1")
        assert stored["version_stamp"] == {"core": "1"}
        assert stored["_pipeline_state"]["stats"] == {"parsed": 2, "embedded": 0}
        assert stored["_pipeline_state"]["completed_file_paths"] == ["a.py", "b.py"]


class TestReadAndDelete:
    @pytest.mark.parametrize("pipeline_state", [None, {}, "absent"])
    def test_without_pipeline_state_the_stored_count_stays(self, client, checkpoints, pipeline_state):
        doc = {"_key": "r_checkpoint", "stage": "parse", "files_completed": 3}
        if pipeline_state != "absent":
            doc["_pipeline_state"] = pipeline_state
        checkpoints.insert(doc)
        view = client.get_indexing_checkpoint("r")
        assert view["files_completed"] == 3
        assert not {"stats", "tree_hash", "head_sha", "_pipeline_state"} & set(view)
        assert view["rust_checkpoint"] == {"stage": "parse", "files_completed": 3}

    def test_without_stage_there_is_no_record_view_and_a_stored_one_is_kept(self, client, checkpoints):
        checkpoints.insert({"_key": "a_checkpoint", "files_completed": 1, "_pipeline_state": {"stats": {"x": 1}}})
        checkpoints.insert({"_key": "b_checkpoint", "stage": "parse", "rust_checkpoint": {"own": True}})
        view = client.get_indexing_checkpoint("a")
        assert "rust_checkpoint" not in view
        assert (view["files_completed"], view["stats"], view["tree_hash"]) == ([], {"x": 1}, None)
        assert client.get_indexing_checkpoint("b")["rust_checkpoint"] == {"own": True}

    def test_delete(self, client):
        client.save_indexing_checkpoint("r", 0, [], {})
        client.delete_indexing_checkpoint("r")
        assert client.get_indexing_checkpoint("r") is None
        client.delete_indexing_checkpoint("r")  # nothing stored: nothing happens

    def test_without_a_connection(self):
        unconnected = arango_module.ArangoClient()
        for call in (lambda: unconnected.get_indexing_checkpoint("r"),
                     lambda: unconnected.save_indexing_checkpoint("r", 0, [], {}),
                     lambda: unconnected.delete_indexing_checkpoint("r")):
            with pytest.raises(RuntimeError, match="ArangoDB not connected"):
                call()
