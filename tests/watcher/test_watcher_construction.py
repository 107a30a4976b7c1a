"""A watcher's construction and the commit settings it puts on its pipeline when a watch begins."""
from __future__ import annotations

from pathlib import Path

import pytest


def test_a_watcher_built_from_the_path_alone_has_the_documented_defaults_and_touches_nothing(
        watcher_module, recording_pipeline, tmp_path):
    missing = tmp_path / "not-there"
    watcher = watcher_module.FileWatcher(str(missing))
    assert watcher._repo_path == missing and isinstance(watcher._repo_path, Path)
    assert (watcher._repo_name, watcher._debounce_ms, watcher._ingest_commits) == ("default", 500, None)
    assert isinstance(watcher._pipeline, recording_pipeline) and watcher._pipeline.repo_name == "default"
    assert watcher._pipeline.calls == []
    assert (watcher.is_running, watcher._running, watcher._task) == (False, False, None)
    assert not missing.exists()


def test_the_path_stays_as_given_and_arguments_pass_by_name(watcher_module, recording_pipeline):
    watcher = watcher_module.FileWatcher(repo_path="rel/repo", repo_name="shop", debounce_ms=75, ingest_commits=False)
    assert watcher._repo_path == Path("rel/repo") and not watcher._repo_path.is_absolute()
    assert (watcher._repo_name, watcher._debounce_ms, watcher._ingest_commits) == ("shop", 75, False)
    assert watcher._pipeline.repo_name == "shop"


def _store_config(arango, repo, fields):
    arango.db.collection("repos").insert({"_key": repo, "name": repo, **fields})


@pytest.mark.parametrize("stored, override, expected", [
    # (ingest, embed, limit) as the pipeline gets them; summaries are always off
    (None, None, (True, False, 500)),
    ({"ingest_commits": False}, None, (False, False, 500)),
    ({"ingest_commits": False}, True, (True, False, 500)),
    ({"ingest_commits": True}, False, (False, False, 500)),
    ({"ingest_commits": None}, None, (None, False, 500)),
    ({"commit_limit": 0}, None, (True, False, 500)),
    ({"commit_limit": None}, None, (True, False, 500)),
    ({"commit_limit": 25}, None, (True, False, 25)),
    ({"summarize_commits": True}, None, (True, False, 500)),
    ({"embed_commits": "yes"}, None, (True, True, 500)),
    ({"embed_commits": 0}, None, (True, False, 500)),
])
def test_commit_settings_follow_the_override_then_the_stored_configuration(
        watcher_module, recording_pipeline, arango, stored, override, expected):
    if stored is not None:
        _store_config(arango, "cfgrepo", stored)
    watcher = watcher_module.FileWatcher("/r", "cfgrepo", ingest_commits=override)
    pipeline = watcher._pipeline
    pipeline._summarize_commits = True
    watcher._load_commit_settings()
    assert (pipeline._ingest_commits, pipeline._embed_commits, pipeline._commit_limit) == expected
    assert pipeline._summarize_commits is False


def test_an_unreachable_graph_store_gives_the_defaults_without_a_log_record(
        watcher_module, recording_pipeline, monkeypatch, log):
    def refuse():
        raise ConnectionError("graph store down")

    monkeypatch.setattr(watcher_module, "get_arango", refuse)
    watcher = watcher_module.FileWatcher("/r", "shop", ingest_commits=None)
    watcher._load_commit_settings()
    pipeline = watcher._pipeline
    assert (pipeline._ingest_commits, pipeline._summarize_commits, pipeline._embed_commits,
            pipeline._commit_limit) == (True, False, False, 500)
    assert log() == []


def test_the_host_pipeline_is_built_with_the_repository_name(watcher_module):
    pipeline_class = watcher_module.IndexingPipeline
    watcher = watcher_module.FileWatcher("/r", "shop")
    assert type(watcher._pipeline) is pipeline_class
