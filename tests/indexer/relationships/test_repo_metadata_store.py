"""Repository metadata: the native core's scan stored as one document per repository, the
accessor, and what happens without the core."""
from __future__ import annotations

import json
import sys
from datetime import datetime
from pathlib import Path

import pytest
import quillomar_core_py
from repo_trees import python_library, web_app, write_tree

import quillomar.brisquel
import quillomar.indexer.relationships as relationships
from quillomar.indexer.relationships import RelationshipDetector, get_relationship_detector

LOGGER = "quillomar.indexer.relationships"


@pytest.fixture
def log(module_log):
    return module_log(LOGGER)


@pytest.fixture
def metadata(db):
    return lambda key: db.collection("repo_metadata").get(key)


@pytest.fixture
def scan_reply(monkeypatch):
    """scan_reply(reply) makes the core's scan answer `reply` (a map turned into JSON text)."""
    def answer(reply):
        monkeypatch.setattr(quillomar_core_py, "scan_repo_metadata", lambda request: json.dumps(reply))
    return answer


def test_store_writes_the_scan_as_one_document(arango, tmp_path, metadata, log):
    root = web_app(tmp_path / "web", "api-core")
    assert get_relationship_detector().store_repo_metadata("web", str(root)) is None
    doc = metadata("web")
    assert [k for k in doc if k not in ("_id", "_rev")] == [
        "_key", "name", "path", "package_names", "package_types", "language_types", "language_counts",
        "declared_dependencies", "metadata_schema_version", "metadata_updated_at"]
    assert (doc["_key"], doc["name"], doc["path"]) == ("web", "web", str(root))
    assert sorted(doc["package_names"]) == ["web-app", "web-ui"]
    assert doc["language_counts"]["typescript"] == 2
    assert doc["language_types"][0] == "typescript"
    assert [d["name"] for d in doc["declared_dependencies"]] == ["api-core"]
    assert doc["metadata_schema_version"] == 2
    assert datetime.fromisoformat(doc["metadata_updated_at"]).utcoffset().total_seconds() == 0
    assert ("INFO", f"Stored metadata for web: 1 dependencies, {len(doc['language_types'])} language types") in log()


def test_a_second_store_updates_and_counts_are_replaced_whole(arango, db, tmp_path, metadata):
    root = write_tree(tmp_path / "mixed", {"a.py": "x\n", "b.go": "package b\n"})
    detector = RelationshipDetector()
    detector.store_repo_metadata("mixed", root)
    first = metadata("mixed")
    db.collection("repo_metadata").update({"_key": "mixed", "owner_note": "kept"})
    (root / "b.go").unlink()
    detector.store_repo_metadata(repo_name="mixed", repo_path=root)
    second = metadata("mixed")
    assert db.collection("repo_metadata").count() == 1
    assert second["language_counts"] == {"python": 1}  # the vanished language leaves no stale count
    assert second["owner_note"] == "kept"
    assert second["metadata_updated_at"] >= first["metadata_updated_at"]


def test_a_reply_without_the_five_keys_stores_empty_values(arango, tmp_path, metadata, scan_reply, log):
    scan_reply({"something_else": 1})
    RelationshipDetector().store_repo_metadata("bare", tmp_path)
    doc = metadata("bare")
    assert (doc["package_names"], doc["package_types"], doc["language_types"], doc["language_counts"],
            doc["declared_dependencies"]) == ([], [], [], {}, [])
    assert ("INFO", "Stored metadata for bare: 0 dependencies, 0 language types") in log()


def test_null_reply_values_are_stored_as_null(arango, tmp_path, metadata, scan_reply):
    scan_reply({"package_names": None, "language_types": [], "dependencies": []})
    RelationshipDetector().store_repo_metadata("nulls", tmp_path)
    assert metadata("nulls")["package_names"] is None


def test_a_path_object_is_stored_as_text_and_handed_to_the_scan_configuration(
        arango, tmp_path, metadata, monkeypatch):
    seen = []
    real = quillomar.brisquel.build_scan_config
    monkeypatch.setattr(quillomar.brisquel, "build_scan_config", lambda path: seen.append(path) or real(path))
    root = python_library(tmp_path / "lib", "api-core")
    RelationshipDetector().store_repo_metadata("lib", root)
    assert seen == [root] and isinstance(seen[0], Path)
    assert metadata("lib")["path"] == str(root)


@pytest.mark.parametrize("missing", ["module", "scan", "attribute_error_in_scan_config"])
def test_without_the_native_core_nothing_is_stored(arango, db, tmp_path, monkeypatch, log, missing):
    if missing == "module":
        monkeypatch.setitem(sys.modules, "quillomar_core_py", None)
    elif missing == "scan":
        monkeypatch.delattr(quillomar_core_py, "scan_repo_metadata")
    else:
        def broken(path):
            raise AttributeError("no such thing")
        monkeypatch.setattr(quillomar.brisquel, "build_scan_config", broken)
    assert RelationshipDetector().store_repo_metadata("web", tmp_path) is None
    assert not db.has_collection("repo_metadata")
    assert ("WARNING", "C++ scan_repo_metadata unavailable, skipping metadata update") in log()


def test_other_scan_errors_reach_the_caller(arango, db, tmp_path, monkeypatch):
    monkeypatch.setattr(quillomar_core_py, "scan_repo_metadata", lambda request: "not json")
    with pytest.raises(json.JSONDecodeError):
        RelationshipDetector().store_repo_metadata("web", tmp_path)
    assert not db.has_collection("repo_metadata")


@pytest.mark.parametrize("name", ["team/app", "..", "", "a b", "x" * 255, "ü"])
def test_a_name_that_cannot_be_a_key_is_refused_and_addresses_nothing(arango, db, tmp_path, metadata, name):
    detector = RelationshipDetector()
    detector.store_repo_metadata("app", tmp_path)
    before = metadata("app")
    with pytest.raises(ValueError, match="not a valid document key"):
        detector.store_repo_metadata(name, tmp_path)
    assert db.collection("repo_metadata").count() == 1
    assert metadata("app")["_rev"] == before["_rev"]


def test_the_scan_request_carries_the_path_text_and_the_scan_configuration(tmp_path):
    requests = []

    class Core:
        @staticmethod
        def scan_repo_metadata(text):
            requests.append(text)
            return '{"package_names": ["p"]}'

    assert RelationshipDetector._scan_metadata(Core, tmp_path) == {"package_names": ["p"]}
    request = json.loads(requests[0])
    assert list(request) == ["repo_path", "scan_config"]
    assert request["repo_path"] == str(tmp_path)
    assert request["scan_config"] == quillomar.brisquel.build_scan_config(tmp_path)
    assert requests[0].startswith('{"repo_path": ')  # the host's default JSON formatting


def test_the_detector_accessor_keeps_one_detector(monkeypatch):
    monkeypatch.setattr(relationships, "_relationship_detector", None)
    first = relationships.get_relationship_detector()
    assert relationships.get_relationship_detector() is first
    assert relationships._relationship_detector is first
    assert relationships.REPO_METADATA_SCHEMA_VERSION == 2
