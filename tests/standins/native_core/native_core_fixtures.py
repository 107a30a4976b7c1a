"""Real git repositories for the native core tests; the git command also serves as the reference
the core is checked against."""
from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

GIT_ENV = {
    **{k: v for k, v in os.environ.items() if not k.startswith("GIT_")},
    "GIT_CONFIG_GLOBAL": "/dev/null",
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_AUTHOR_NAME": "Ada Zoë",
    "GIT_AUTHOR_EMAIL": "ada@example.org",
    "GIT_COMMITTER_NAME": "Ada Zoë",
    "GIT_COMMITTER_EMAIL": "ada@example.org",
}


class Git:
    """Drives git in one repository with a clock that advances one minute per commit, so that
    commit order by time is unambiguous."""

    def __init__(self, root: Path, start: int = 1_600_000_000):
        self.root = root
        self.clock = start
        root.mkdir(parents=True, exist_ok=True)

    def __call__(self, *args: str, check: bool = True, input: str | None = None) -> str:
        env = {**GIT_ENV, "GIT_AUTHOR_DATE": f"@{self.clock} +0000", "GIT_COMMITTER_DATE": f"@{self.clock} +0000"}
        result = subprocess.run(["git", *args], cwd=self.root, env=env, input=input,
                                capture_output=True, text=True, check=check)
        return result.stdout

    def write(self, relative: str, text: str) -> None:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def commit(self, message: str, *paths: str) -> str:
        self.clock += 60
        self("add", "-A", *paths)
        self("commit", "-q", "--allow-empty", "-m", message)
        return self("rev-parse", "HEAD").strip()

    def merge(self, branch: str, message: str) -> None:
        self.clock += 60
        self("merge", "-q", "--no-ff", "-m", message, branch, check=False)


def build_history(root: Path) -> Git:
    """A history with interleaved branches, a clean merge, a merge whose resolution differs from
    both sides, exact and inexact renames, a deletion, a mode change and non-ASCII text."""
    g = Git(root)
    g("init", "-q", "-b", "main")
    g.write("README.md", "# demo\n")
    for i in range(4):
        g.write(f"src/mod{i}.py", "".join(f"line {n} of module {i}\n" for n in range(20)))
    g.write("lib/util.py", "".join(f"def helper_{n}():\n    return {n}\n" for n in range(12)))
    g.write("run.sh", "echo run\n")
    g.commit("initial import\n\nwith a body\n")
    for i in range(8):
        g.write(f"src/mod{i % 4}.py", (root / f"src/mod{i % 4}.py").read_text() + f"change {i}\n")
        g.commit(f"tweak module {i % 4} ({i})")
    g("checkout", "-q", "-b", "feature")
    for i in range(4):
        g.write("lib/feature.py", f"feature step {i}\n")
        g.commit(f"feature step {i}")
        g("checkout", "-q", "main")
        g.write("src/mod1.py", (root / "src/mod1.py").read_text() + f"main step {i}\n")
        g.commit(f"main step {i}")
        g("checkout", "-q", "feature")
    g("checkout", "-q", "main")
    g.merge("feature", "merge feature")
    g("mv", "src/mod0.py", "src/renamed0.py")
    g.commit("rename module 0")
    g("mv", "lib/util.py", "lib/helpers.py")
    g.write("lib/helpers.py", (root / "lib/helpers.py").read_text() + "# moved\n")
    g.commit("move util to helpers")
    g("rm", "-q", "src/mod3.py")
    g.commit("drop module 3")
    (root / "run.sh").chmod(0o755)
    g.commit("make run.sh executable")
    g("checkout", "-q", "-b", "conflict")
    g.write("README.md", "# demo\nfrom the branch\n")
    g.commit("branch edits readme")
    g("checkout", "-q", "main")
    g.write("README.md", "# demo\nfrom main\n")
    g.commit("main edits readme")
    g.merge("conflict", "merge conflict")
    g.write("README.md", "# demo\nresolved by hand\n")
    g.write("src/mod2.py", "rewritten during the merge\n")
    g.clock += 60
    g("add", "-A")
    g("commit", "-q", "--no-edit")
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
