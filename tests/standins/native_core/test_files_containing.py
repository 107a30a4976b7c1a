"""Finding the files of a tree whose text holds any of a set of names."""
from __future__ import annotations

import json
import os

import pytest

import quillomar_core_py as core


def files_containing(root, paths, needles):
    return json.loads(core.files_containing(json.dumps({"repo_path": str(root), "paths": paths, "needles": needles})))


@pytest.fixture
def tree(tmp_path):
    files = {"a.py": "helper(1)\n", "b.py": "other()\n", "sub/c.ts": "run(helper)\n", "d.go": "Helper()\n",
             "e.py": "naïve_call()\n"}
    for relative, text in files.items():
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text(text, encoding="utf-8")
    (tmp_path / "outside.py").write_text("helper()\n")
    (tmp_path / "link.py").symlink_to(tmp_path / "a.py")
    (tmp_path / "dir.py").mkdir()
    return tmp_path


@pytest.mark.parametrize("paths, needles, expected", [
    (["a.py", "b.py", "sub/c.ts", "d.go"], ["helper"], ["a.py", "sub/c.ts"]),       # case matters
    (["d.go", "b.py", "a.py"], ["other", "Helper"], ["d.go", "b.py"]),             # the order given
    (["e.py", "a.py"], ["naïve_call"], ["e.py"]),                                  # names beyond ASCII
    (["a.py", "gone.py", "link.py", "dir.py"], ["helper"], ["a.py"]),              # only regular files are read
    (["a.py"], [], []), ([], ["helper"], []), (["a.py"], [""], []),
])
def test_files_containing_lists_the_paths_holding_a_name(tree, paths, needles, expected):
    assert files_containing(tree, paths, needles) == expected


def test_files_containing_reads_many_files_on_threads_in_order(tree):
    names = [f"many/m{i}.py" for i in range(3000)]
    os.makedirs(tree / "many")
    for i, name in enumerate(names):
        (tree / name).write_text("helper()\n" if i % 7 == 0 else "pass\n")
    assert files_containing(tree, names, ["helper"]) == names[::7]


@pytest.mark.parametrize("path", ["../outside.py", "/etc/passwd", ""])
def test_files_containing_refuses_a_path_outside_the_tree(tree, path):
    with pytest.raises(ValueError, match="not a path inside the repository"):
        files_containing(tree / "sub", ["c.ts", path], ["helper"])
