"""Which changes reach the pipeline: the native core's ignore rules and languages judge each path,
and a changed ignore file reconciles the index with the new rules."""
from __future__ import annotations

import os
import sys

import pytest


@pytest.fixture
def watcher(watcher_module, recording_pipeline, repo, settings):
    return watcher_module.FileWatcher(repo, "shop")


@pytest.mark.parametrize("rel, make, expected", [
    ("src/app.py", None, True),
    ("docs/notes.txt", None, False),          # no language
    ("debug.log", "file", False),             # ignored by the repository's .gitignore
    ("node_modules/pkg/index.js", "file", False),  # a built-in ignore pattern
    ("src", None, True),                      # an admitted directory passes without a language test
    ("src/gone.py", None, True),              # a deleted file is judged by its path
    ("gone/deep.txt", None, False),
])
def test_should_watch_asks_the_ignore_rules_then_the_language(watcher, repo, rel, make, expected):
    if make == "file":
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text("x\n")
    assert watcher._should_watch(repo / rel) is expected


def test_extra_language_mappings_admit_a_file_the_core_would_not_know(watcher, repo, settings, monkeypatch):
    assert watcher._should_watch(repo / "docs/notes.txt") is False
    monkeypatch.setattr(settings, "extra_language_mappings", {".txt": "text"})
    assert watcher._should_watch(repo / "docs/notes.txt") is True


def test_filter_keeps_admitted_changes_in_input_order_as_paths(watcher_module, watcher, repo, log):
    change = watcher_module.Change
    batch = [
        (change.modified, str(repo / "src/util.py")),
        (change.added, str(repo / "docs/notes.txt")),
        (change.deleted, str(repo / "src/old.py")),
        (change.modified, str(repo / "src/app.py")),
    ]
    assert watcher._filter_changes(batch) == [
        (change.modified, repo / "src/util.py"),
        (change.deleted, repo / "src/old.py"),
        (change.modified, repo / "src/app.py"),
    ]
    assert log() == []


@pytest.mark.parametrize("item", [(1,), (1, "/r/a.py", "x")])
def test_an_item_that_is_not_a_pair_is_a_value_error(watcher, item):
    with pytest.raises(ValueError):
        watcher._filter_changes([item])


def _index(arango, repo_name, *paths):
    for rel in paths:
        arango._ensure_file_node(rel, repo_name)


def test_a_changed_gitignore_queues_removals_of_newly_ignored_and_additions_of_newly_admitted_files(
        watcher_module, watcher, repo, arango, log):
    change = watcher_module.Change
    (repo / "gen").mkdir()
    (repo / "gen/made.py").write_text("x = 1\n")
    (repo / "src/new.py").write_text("y = 2\n")
    _index(arango, "shop", "src/app.py", "src/util.py", "lib/core.go")
    # The old rules ignored gen/; the new ones ignore src/util.py instead.
    (repo / ".gitignore").write_text("*.log\nsrc/util.py\n")

    result = watcher._filter_changes({(change.modified, str(repo / ".gitignore"))})

    assert result[0] == (change.deleted, repo / "src/util.py")
    assert sorted(result[1:]) == sorted([(change.added, repo / "gen/made.py"), (change.added, repo / "src/new.py")])
    messages = log()
    assert messages[0] == ("INFO", "Ignore cache invalidated due to ignore file change")
    assert ("INFO", "Removing newly-ignored file from index: src/util.py") in messages
    assert {m for m in messages[2:]} == {("INFO", "Backfilling newly-unignored file: gen/made.py"),
                                         ("INFO", "Backfilling newly-unignored file: src/new.py")}


def test_the_new_rules_take_effect_for_the_rest_of_the_watch(watcher_module, watcher, repo, arango):
    change = watcher_module.Change
    assert watcher._should_watch(repo / "src/util.py") is True
    (repo / ".gitignore").write_text("src/\n")
    watcher._filter_changes([(change.modified, str(repo / ".gitignore"))])
    assert watcher._should_watch(repo / "src/util.py") is False


@pytest.mark.parametrize("names, reconciles", [
    ([".gitignore"], True),
    (["lib/.quillomarignore"], True),
    ([".GitIgnore"], False),
    (["gitignore"], False),
    ([".gitignore", "lib/.gitignore", ".quillomarignore"], True),
])
def test_one_reconciliation_per_batch_that_changed_an_ignore_file(
        watcher_module, watcher, repo, arango, log, names, reconciles):
    batch = [(watcher_module.Change.modified, str(repo / name)) for name in names]
    watcher._filter_changes(batch)
    invalidations = [m for m in log() if m[1] == "Ignore cache invalidated due to ignore file change"]
    assert len(invalidations) == (1 if reconciles else 0)


def test_a_failing_graph_store_during_reconciliation_keeps_the_batch_and_logs_at_debug(
        watcher_module, watcher, repo, monkeypatch, log):
    def refuse():
        raise RuntimeError("ArangoDB not connected. Call connect() first.")

    monkeypatch.setattr(watcher_module, "get_arango", refuse)
    change = watcher_module.Change
    result = watcher._filter_changes([(change.modified, str(repo / "src/app.py")),
                                      (change.modified, str(repo / ".gitignore"))])
    assert result == [(change.modified, repo / "src/app.py")]
    assert log() == [("INFO", "Ignore cache invalidated due to ignore file change"),
                     ("DEBUG", "Failed to reconcile after ignore file change")]


def test_without_the_native_core_every_path_is_rejected_with_a_warning_and_nothing_raises(
        watcher_module, watcher, repo, monkeypatch, log):
    monkeypatch.setitem(sys.modules, "quillomar_core_py", None)
    change = watcher_module.Change
    batch = [(change.modified, str(repo / "src/app.py")), (change.modified, str(repo / ".gitignore"))]
    assert watcher._filter_changes(batch) == []
    messages = log()
    assert [level for level, _ in messages] == ["WARNING", "WARNING"]
    assert str(repo / "src/app.py") in messages[0][1] and str(repo / ".gitignore") in messages[1][1]


def test_a_new_directory_brings_the_files_it_already_holds(watcher_module, watcher, repo):
    change = watcher_module.Change
    new = repo / "new"
    for rel in ["a.py", "deep/b.go", "deep/er/c.py", "deep/notes.txt", "debug.log", "node_modules/pkg/index.js"]:
        (new / rel).parent.mkdir(parents=True, exist_ok=True)
        (new / rel).write_text("x = 1\n")
    (new / "deep/loop").symlink_to("..")
    result = watcher._filter_changes({(change.added, str(new))})
    assert result[0] == (change.added, new)
    assert sorted(result[1:]) == sorted((change.added, new / rel) for rel in ["a.py", "deep/b.go", "deep/er/c.py"])
    # Only a directory that appears is walked: one that changed was watched already.
    assert watcher._filter_changes({(change.modified, str(new))}) == [(change.modified, new)]


def test_stray_paths_are_skipped_with_a_warning_and_the_rest_of_the_batch_is_kept(watcher_module, watcher, repo, log):
    change = watcher_module.Change
    undecodable = os.fsdecode(os.fsencode(repo) + b"/src/bad\xff.py")
    batch = [(change.modified, "/elsewhere/x.py"), (change.modified, str(repo / "src/app.py")),
             (change.added, undecodable), (change.deleted, str(repo.parent / "other/y.py"))]
    assert watcher._filter_changes(batch) == [(change.modified, repo / "src/app.py")]
    assert [level for level, _ in log()] == ["WARNING"] * 3


def test_a_path_through_a_link_loop_is_the_file_under_its_own_path(watcher_module, watcher, repo):
    (repo / "src/back").symlink_to("..")
    (repo / "up").symlink_to("..")  # the root's parent, which holds the root
    change = watcher_module.Change
    batch = [(change.modified, str(repo / "src/back/src/app.py")),
             (change.deleted, str(repo / "src/back/lib/gone.go")),
             (change.modified, str(repo / f"src/back/up/{repo.name}/src/util.py"))]
    assert watcher._filter_changes(batch) == [(change.modified, repo / "src/app.py"),
                                              (change.deleted, repo / "lib/gone.go"),
                                              (change.modified, repo / "src/util.py")]


@pytest.mark.parametrize("moved_to", ["../elsewhere", "lib2"], ids=["out of the tree", "renamed"])
def test_the_indexed_files_of_a_directory_that_went_as_a_whole_are_removed(
        watcher_module, watcher, repo, arango, moved_to):
    change = watcher_module.Change
    (repo / "lib/sub").mkdir()
    (repo / "lib/sub/deep.py").write_text("x = 1\n")
    _index(arango, "shop", "lib/core.go", "lib/sub/deep.py", "src/app.py", "library.py")
    (repo / "lib").rename(repo / moved_to)
    result = watcher._filter_changes({(change.deleted, str(repo / "lib"))})
    assert sorted(result) == [(change.deleted, repo / "lib/core.go"), (change.deleted, repo / "lib/sub/deep.py")]
