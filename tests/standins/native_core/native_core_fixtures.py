"""Real git repositories for the native core tests; the git command also serves as the reference
the core is checked against."""
from __future__ import annotations

import json
from pathlib import Path

from git_repos import GitRepo


def build_history(root: Path) -> GitRepo:
    """A history with interleaved branches, a clean merge, a merge whose resolution differs from
    both sides, exact and inexact renames, a deletion, a mode change and non-ASCII text."""
    g = GitRepo(root, start=1_600_000_000)
    g.write("README.md", "# demo\n")
    for i in range(4):
        g.write(f"src/mod{i}.py", "".join(f"line {n} of module {i}\n" for n in range(20)))
    g.write("lib/util.py", "".join(f"def helper_{n}():\n    return {n}\n" for n in range(12)))
    g.write("run.sh", "echo run\n")
    g.commit("initial import\n\nwith a body\n")
    for i in range(8):
        g.write(f"src/mod{i % 4}.py", (root / f"src/mod{i % 4}.py").read_text() + f"change {i}\n")
        g.commit(f"tweak module {i % 4} ({i})")
    g.git("checkout", "-q", "-b", "feature")
    for i in range(4):
        g.write("lib/feature.py", f"feature step {i}\n")
        g.commit(f"feature step {i}")
        g.git("checkout", "-q", "main")
        g.write("src/mod1.py", (root / "src/mod1.py").read_text() + f"main step {i}\n")
        g.commit(f"main step {i}")
        g.git("checkout", "-q", "feature")
    g.git("checkout", "-q", "main")
    g.merge("feature", "merge feature")
    g.git("mv", "src/mod0.py", "src/renamed0.py")
    g.commit("rename module 0")
    g.git("mv", "lib/util.py", "lib/helpers.py")
    g.write("lib/helpers.py", (root / "lib/helpers.py").read_text() + "# moved\n")
    g.commit("move util to helpers")
    g.git("rm", "-q", "src/mod3.py")
    g.commit("drop module 3")
    (root / "run.sh").chmod(0o755)
    g.commit("make run.sh executable")
    g.git("checkout", "-q", "-b", "conflict")
    g.write("README.md", "# demo\nfrom the branch\n")
    g.commit("branch edits readme")
    g.git("checkout", "-q", "main")
    g.write("README.md", "# demo\nfrom main\n")
    g.commit("main edits readme")
    g.merge("conflict", "merge conflict", check=False)
    g.write("README.md", "# demo\nresolved by hand\n")
    g.write("src/mod2.py", "rewritten during the merge\n")
    g.clock += 60
    g.git("add", "-A")
    g.git("commit", "-q", "--no-edit")
    g.write("docs/notes.md", "Überblick: 修正\n")
    g.commit("docs: Überblick 修正")
    for i in range(6):
        g.write("src/renamed0.py", (root / "src/renamed0.py").read_text() + f"late {i}\n")
        g.commit(f"late change {i}")
    return g


def scan_config(root, **overrides) -> dict:
    """A configuration with the given root; by default only the repository's own ignore files count."""
    config = {
        "repo_root": str(root),
        "builtin_patterns": [],
        "extra_patterns": [],
        "ignore_mode": "gitignore",
        "use_gitignore": True,
        "use_quillomarignore": True,
        "replace_builtin_patterns": True,
    }
    config.update(overrides)
    return config
