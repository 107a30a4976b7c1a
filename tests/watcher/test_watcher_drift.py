"""The warning when a repository's ignore rules changed since its last index run."""
from __future__ import annotations

import importlib
import json

import pytest

DRIFT = ("Scan config fingerprint changed since last index (stored=%s, current=%s). "
         "Reconciliation will occur on next incremental index.")


@pytest.fixture
def watcher(watcher_module, recording_pipeline, repo, arango):
    return watcher_module.FileWatcher(repo, "shop")


@pytest.fixture
def current_fingerprint(repo, settings):
    core = importlib.import_module("quillomar_core_py")
    brisquel = importlib.import_module("quillomar.brisquel")
    return core.scan_config_fingerprint(json.dumps(brisquel.build_scan_config(repo)))


@pytest.mark.parametrize("stored", [None, "", "same", "other"])
def test_only_a_stored_fingerprint_that_differs_warns(watcher, arango, current_fingerprint, records, stored):
    if stored is not None:
        fingerprint = {"same": current_fingerprint, "other": "f" * 40}.get(stored, stored)
        arango.save_change_detection_state("shop", scan_config_fingerprint=fingerprint)
    watcher._check_fingerprint_drift()
    found = records()
    if stored != "other":
        assert found == []
        return
    [record] = found
    assert (record.levelname, record.msg, record.args) == ("WARNING", DRIFT, ("f" * 16, current_fingerprint[:16]))


def test_without_the_capability_nothing_is_built_read_or_logged(watcher_module, watcher, monkeypatch, records):
    velmorra = importlib.import_module("quillomar.velmorra")
    monkeypatch.setattr(velmorra, "_cached_capabilities", {"commit_history"})
    reads = []
    monkeypatch.setattr(watcher_module, "get_arango", lambda: reads.append("get_arango"))
    watcher._check_fingerprint_drift()
    assert reads == [] and records() == []


def test_a_core_without_the_fingerprint_operation_is_silent(watcher, monkeypatch, records):
    core = importlib.import_module("quillomar_core_py")
    monkeypatch.delattr(core, "scan_config_fingerprint")
    watcher._check_fingerprint_drift()
    assert records() == []


def test_a_failing_fingerprint_call_is_logged_at_debug_with_its_traceback(watcher, monkeypatch, records):
    core = importlib.import_module("quillomar_core_py")

    def broken(text):
        raise RuntimeError("fingerprint failed")

    monkeypatch.setattr(core, "scan_config_fingerprint", broken)
    watcher._check_fingerprint_drift()
    [record] = records()
    assert (record.levelname, record.getMessage()) == ("DEBUG", "Fingerprint check failed")
    assert isinstance(record.exc_info[1], RuntimeError)


async def test_start_runs_the_check_and_still_starts(watcher, arango, redis_slot, records):
    arango.save_change_detection_state("shop", scan_config_fingerprint="e" * 40)
    await watcher.start()
    try:
        assert watcher._task is not None
        assert [r.msg for r in records()][:1] == [DRIFT]
    finally:
        await watcher.stop()
