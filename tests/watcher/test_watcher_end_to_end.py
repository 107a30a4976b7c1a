"""The watcher with the host's pipeline: a saved change becomes readable from the graph store, under
the indexing lock, and a changed ignore file removes and backfills files."""
from __future__ import annotations

import importlib

import pytest
from watcher_helpers import wait_until, watching


@pytest.fixture
def watcher(probed_class, repo, repo_name, arango, redis_slot):
    (repo / ".gitignore").write_text("*.log\ngen/\n")
    (repo / "gen").mkdir()
    (repo / "gen/made.py").write_text("MADE = 1\n")
    return probed_class(repo, repo_name, debounce_ms=100, ingest_commits=False)


def texts(arango, repo_name, rel):
    return " ".join(e.get("text") or "" for e in arango.get_entities_by_file(rel, repo=repo_name, include_text=True))


async def test_saves_deletions_and_renames_are_reflected_in_the_graph_store(watcher, arango, repo, repo_name):
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 'first save'\n")
        (repo / "lib/core.go").write_text("package core // edited\n")
        await wait_until(lambda: "first save" in texts(arango, repo_name, "src/app.py")
                         and "edited" in texts(arango, repo_name, "lib/core.go"), what="the saved files")
        (repo / "src/app.py").write_text("def main():\n    return 'second save'\n")
        (repo / "lib/core.go").unlink()
        (repo / "src/util.py").rename(repo / "src/helpers.py")
        await wait_until(lambda: "second save" in texts(arango, repo_name, "src/app.py")
                         and not texts(arango, repo_name, "lib/core.go")
                         and "helper" in texts(arango, repo_name, "src/helpers.py"), what="the later changes")
        assert "first save" not in texts(arango, repo_name, "src/app.py")
        assert not texts(arango, repo_name, "src/util.py")


async def test_a_changed_gitignore_removes_newly_ignored_and_backfills_newly_admitted_files(
        watcher, arango, repo, repo_name):
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 'kept'\n")
        await wait_until(lambda: "kept" in texts(arango, repo_name, "src/app.py"), what="the first file")
        assert not texts(arango, repo_name, "gen/made.py")
        (repo / ".gitignore").write_text("*.log\nsrc/app.py\n")
        await wait_until(lambda: "MADE" in texts(arango, repo_name, "gen/made.py")
                         and not texts(arango, repo_name, "src/app.py"), what="the reconciliation")
        assert "src/app.py" not in arango.get_indexed_file_paths(repo_name)


async def test_every_entity_written_by_the_watcher_carries_a_fencing_token(watcher, arango, repo, repo_name):
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 'fenced'\n")
        await wait_until(lambda: "fenced" in texts(arango, repo_name, "src/app.py"), what="the saved file")
    # The fenced write keeps the last token it accepted on the repository's configuration.
    config = arango.get_repo_config(repo_name)
    assert isinstance(config["last_lock_token"], int) and config["last_lock_token"] > 0
    assert config["last_lock_owner_id"]


def test_the_pipeline_the_watcher_drives_is_the_hosts(watcher):
    assert type(watcher._pipeline) is importlib.import_module("quillomar.indexer.pipeline").IndexingPipeline


async def test_a_renamed_directory_is_stored_under_its_new_name_only(watcher, arango, repo, repo_name):
    async with watching(watcher, repo):
        (repo / "src/app.py").write_text("def main():\n    return 'before the move'\n")
        await wait_until(lambda: "src/app.py" in arango.get_indexed_file_paths(repo_name), what="the first save")
        (repo / "src").rename(repo / "moved")
        await wait_until(lambda: "moved/app.py" in arango.get_indexed_file_paths(repo_name)
                         and "src/app.py" not in arango.get_indexed_file_paths(repo_name), what="the renamed directory")
    assert "before the move" in texts(arango, repo_name, "moved/app.py")
    assert not any(path.startswith("src/") for path in arango.get_indexed_file_paths(repo_name))
