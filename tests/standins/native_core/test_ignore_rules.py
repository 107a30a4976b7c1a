"""Ignore decisions of the native core, checked against git check-ignore on the same trees."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import quillomar_core_py as core
from git_repos import GIT_ENV

ROOT_IGNORE = """\
# build output and logs
*.log
!important.log
build/
/root_only.txt
docs/**/*.tmp
**/cache
temp?
[Dd]ist/
\\#literal
trailing   \n\
keep/*
!keep/wanted.txt
a/**/z.txt
"""
NESTED = {
    "sub/.gitignore": "!*.log\n/local/\nnested/deep.txt\n!build/\n",
    "sub/inner/.gitignore": "*.txt\n!allowed.txt\n",
}
FILES = [
    "app.log", "important.log", "src/debug.log", "sub/app.log", "sub/inner/app.log",
    "build/out.o", "build/keep.txt", "src/build/x.c", "sub/build/y.c", "buildx/z.c",
    "root_only.txt", "src/root_only.txt", "docs/a.tmp", "docs/x/y/b.tmp", "src/docs/c.tmp",
    "cache/data", "src/deep/cache/data", "cachex/data", "temp1", "temp12", "src/tempA",
    "dist/a.js", "Dist/b.js", "src/dist/c.js", "#literal", "literal", "trailing",
    "keep/other.txt", "keep/wanted.txt", "a/z.txt", "a/b/c/z.txt", "b/a/z.txt",
    "sub/local/x.py", "sub/x/local/y.py", "sub/nested/deep.txt", "sub/x/nested/deep.txt",
    "sub/inner/a.txt", "sub/inner/allowed.txt", "sub/inner/deeper/b.txt", "sub/inner/c.py",
    "src/main.py", "README.md",
]


def build_tree(root: Path, ignore_name: str = ".gitignore") -> None:
    root.mkdir(parents=True, exist_ok=True)
    (root / ignore_name).write_text(ROOT_IGNORE)
    for relative, text in NESTED.items():
        path = root / relative.replace(".gitignore", ignore_name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for relative in FILES:
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("x\n")


def all_paths(root: Path) -> list[tuple[str, bool]]:
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != ".git"]
        base = Path(dirpath).relative_to(root)
        found += [((base / d).as_posix(), True) for d in dirnames]
        found += [((base / f).as_posix(), False) for f in filenames]
    return sorted(found)


def git_ignored(root: Path, paths: list[str]) -> set[str]:
    result = subprocess.run(["git", "check-ignore", "--no-index", "--stdin"], cwd=root, env=GIT_ENV,
                            input="\n".join(paths) + "\n", capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr
    return set(result.stdout.splitlines())


def core_ignored(config: dict, root: Path, paths: list[tuple[str, bool]]) -> set[str]:
    return {p for p, is_dir in paths
            if not core.should_index_path(json.dumps({"scan_config": config, "path": str(root / p), "is_dir": is_dir}))}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "repo"
    build_tree(root)
    subprocess.run(["git", "init", "-q"], cwd=root, env=GIT_ENV, check=True)
    yield root
    core.invalidate_ignore_cache(str(root))


def test_gitignore_decisions_match_git(tree, make_scan_config):
    paths = all_paths(tree)
    expected = git_ignored(tree, [p for p, _ in paths])
    assert {"build/keep.txt", "sub/inner/a.txt", "keep/other.txt"} <= expected
    assert core_ignored(make_scan_config(tree), tree, paths) == expected


def test_quillomarignore_has_the_same_syntax(tree, tmp_path, make_scan_config):
    twin = tmp_path / "twin"
    build_tree(twin, ".quillomarignore")
    paths = all_paths(tree)
    expected = git_ignored(tree, [p for p, _ in paths])
    config = make_scan_config(twin, use_gitignore=False)
    twin_paths = [(p.replace(".gitignore", ".quillomarignore"), d) for p, d in paths]
    found = {p.replace(".quillomarignore", ".gitignore") for p in core_ignored(config, twin, twin_paths)}
    assert found == expected


def decide(config, root, relative, is_dir=False):
    return core.should_index_path(json.dumps({"scan_config": config, "path": str(root / relative), "is_dir": is_dir}))


def test_sources_of_patterns_and_their_precedence(tmp_path, make_scan_config):
    root = tmp_path / "p"
    root.mkdir()
    (root / ".gitignore").write_text("*.log\n*.gen\n")
    (root / ".quillomarignore").write_text("!debug.log\n")
    cases = [
        # (config overrides, path, passes)
        ({}, "debug.log", True),               # .quillomarignore beats .gitignore in one directory
        ({}, "other.log", False),
        ({"use_quillomarignore": False}, "debug.log", False),
        ({"use_gitignore": False}, "other.log", True),
        ({"ignore_mode": "quillomar-only", "use_gitignore": False}, "other.log", True),
        ({"extra_patterns": ["debug.log"]}, "debug.log", False),    # configured extras have the last word
        ({"extra_patterns": ["!*.gen"]}, "x.gen", True),
        ({"builtin_patterns": ["*.py"]}, "a.py", False),
        ({"builtin_patterns": ["*.log"]}, "debug.log", True),       # repository files override built-ins
        ({}, "lib.so", True),                                      # replaced: the core's own list is off
        ({"replace_builtin_patterns": False}, "lib.so", False),    # not replaced: the core's list applies
        ({"replace_builtin_patterns": False}, "node_modules", False),
        ({"replace_builtin_patterns": False, "builtin_patterns": ["*.md"]}, "README.md", False),
        ({}, ".git", False),                                       # never content, whatever the rules say
        ({"extra_patterns": ["!.git"]}, ".git/config", False),
    ]
    for overrides, relative, passes in cases:
        config = make_scan_config(root, **overrides)
        is_dir = relative in (".git", "node_modules")
        assert decide(config, root, relative, is_dir) is passes, (overrides, relative)


def test_cache_holds_until_invalidated(tmp_path, make_scan_config):
    root = tmp_path / "c"
    (root / "sub").mkdir(parents=True)
    (root / "sub/.gitignore").write_text("*.tmp\n")
    config = make_scan_config(root)
    assert decide(config, root, "sub/a.tmp") is False
    (root / "sub/.gitignore").write_text("")
    assert decide(config, root, "sub/a.tmp") is False
    core.invalidate_ignore_cache(str(root) + "/")
    assert decide(config, root, "sub/a.tmp") is True


def test_relative_root_and_paths_follow_the_working_directory(tmp_path, monkeypatch, make_scan_config):
    root = tmp_path / "rel"
    root.mkdir()
    (root / ".gitignore").write_text("*.tmp\n")
    monkeypatch.chdir(tmp_path)
    config = make_scan_config("rel")
    request = lambda path: json.dumps({"scan_config": config, "path": path, "is_dir": False})  # noqa: E731
    assert core.should_index_path(request("rel/a.tmp")) is False
    assert core.should_index_path(request("rel/a.py")) is True
    assert core.should_index_path(request(str(root / "a.py"))) is True


@pytest.mark.parametrize("path", ["/etc/passwd", "{root}/../outside.py", "{root}x/a.py", ""])
def test_paths_outside_the_root_are_refused(tmp_path, make_scan_config, path):
    root = tmp_path / "r"
    root.mkdir()
    request = {"scan_config": make_scan_config(root), "path": path.format(root=root), "is_dir": False}
    with pytest.raises(ValueError):
        core.should_index_path(json.dumps(request))


@pytest.mark.parametrize("request_text", [
    "[]", "{}", '{"scan_config": {}, "path": "/x"}', '{"scan_config": {"repo_root": "/"}, "path": 3}',
    '{"scan_config": {"repo_root": "/", "builtin_patterns": "*.py"}, "path": "/x"}',
    '{"scan_config": {"repo_root": "/", "use_gitignore": "yes"}, "path": "/x"}',
])
def test_malformed_requests_are_value_errors(request_text):
    with pytest.raises(ValueError):
        core.should_index_path(request_text)


def test_repository_patterns_with_many_double_stars_are_decided(tmp_path, make_scan_config):
    # Decided at once; left exponential, one such line in a repository would hold the scan for hours.
    root = tmp_path / "stars"
    root.mkdir()
    (root / ".gitignore").write_text("**/" * 30 + "z\n" + "***/" * 30 + "x\n")
    deep = "d/" * 40
    config = make_scan_config(root)
    assert [decide(config, root, deep + name) for name in "zxy"] == [False, False, True]
    core.invalidate_ignore_cache(str(root))


def test_paths_thousands_of_levels_deep_are_decided_like_git(tmp_path, make_scan_config):
    root = tmp_path / "deep"
    (root / "d" / "d").mkdir(parents=True)
    (root / ".gitignore").write_text("*.log\n**/cache/\ndocs/**/*.bak\nd/d/keep/\n**/d/d/d/last/*.c\n")
    (root / "d" / "d" / ".gitignore").write_text("!*.log\nstop/\n")
    subprocess.run(["git", "init", "-q"], cwd=root, env=GIT_ENV, check=True)
    deep = "d/" * 2000
    paths = [deep + "x.py", deep + "x.log", "x.log", deep + "cache/y.py", "docs/" + deep + "a.bak",
             deep + "a.bak", deep + "stop/z.py", "d/d/keep/" + deep + "k.py", deep + "last/m.c", deep + "last/m.h"]
    expected = git_ignored(root, paths)
    assert expected == {"x.log", deep + "cache/y.py", "docs/" + deep + "a.bak", deep + "stop/z.py",
                        "d/d/keep/" + deep + "k.py", deep + "last/m.c"}
    assert core_ignored(make_scan_config(root), root, [(p, False) for p in paths]) == expected
    core.invalidate_ignore_cache(str(root))


def test_symlinked_ignore_file_is_not_read(tmp_path, make_scan_config):
    root = tmp_path / "s"
    root.mkdir()
    (tmp_path / "elsewhere").write_text("*.py\n")
    (root / ".gitignore").symlink_to(tmp_path / "elsewhere")
    assert decide(make_scan_config(root), root, "a.py") is True
    shutil.rmtree(root)


def test_every_request_form_gets_the_same_answer(tmp_path, make_scan_config):
    # Requests repeat their configuration; however they are written, the answer must not depend
    # on what was asked before.
    root = tmp_path / "forms"
    root.mkdir()
    (root / ".gitignore").write_text("*.log\n")
    logs, quiet = make_scan_config(root), make_scan_config(root, use_gitignore=False)
    a_log, a_py = str(root / "a.log"), str(root / "a.py")
    forms = [
        (json.dumps({"scan_config": logs, "path": a_py, "is_dir": False}), True),
        (json.dumps({"scan_config": logs, "path": a_log, "is_dir": False}), False),
        (json.dumps({"scan_config": logs, "path": a_log}), False),
        (json.dumps({"scan_config": logs, "path": a_log, "is_dir": False}, indent=2), False),
        (json.dumps({"path": a_log, "scan_config": logs}), False),
        (json.dumps({"scan_config": quiet, "path": a_log, "is_dir": False}), True),
        (json.dumps({"scan_config": logs, "path": a_log})[:-1] + f', "scan_config": {json.dumps(quiet)}}}', True),
        (json.dumps({"scan_config": logs, "path": a_log, "is_dir": False}), False),
    ]
    for _ in range(2):
        for text, passes in forms:
            assert core.should_index_path(text) is passes, text
    known = json.dumps({"scan_config": logs, "path": a_py})
    for broken in [known[:known.index(', "path"')] + "}", known.replace(f'"{a_py}"', "5"), known + "x"]:
        with pytest.raises(ValueError):
            core.should_index_path(broken)
    core.invalidate_ignore_cache(str(root))
