"""Real git repositories for the commit history tests, made with the git command."""
from __future__ import annotations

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


class Repo:
    """One repository whose clock advances a minute per commit, so commit order is unambiguous."""

    def __init__(self, root: Path, start: int = 1_700_000_000):
        self.root = root
        self.clock = start
        root.mkdir(parents=True, exist_ok=True)
        self.git("init", "-q", "-b", "main")

    def git(self, *args: str, check: bool = True) -> str:
        env = {**GIT_ENV, "GIT_AUTHOR_DATE": f"@{self.clock} +0000", "GIT_COMMITTER_DATE": f"@{self.clock} +0000"}
        return subprocess.run(["git", *args], cwd=self.root, env=env, capture_output=True, text=True,
                              check=check).stdout

    def write(self, relative: str, text: str) -> None:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def commit(self, message: str, files: dict[str, str] | None = None) -> str:
        for relative, text in (files or {}).items():
            self.write(relative, text)
        self.clock += 60
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", message)
        return self.head()

    def head(self) -> str:
        return self.git("rev-parse", "HEAD").strip()

    def merge(self, branch: str, message: str) -> str:
        self.clock += 60
        self.git("merge", "-q", "--no-ff", "-m", message, branch)
        return self.head()

    def history(self) -> list[str]:
        """Commit ids newest first, as git log lists them."""
        return self.git("log", "--format=%H").split()


def linear(root: Path, count: int) -> Repo:
    """`count` commits, each changing its own file and a shared one."""
    repo = Repo(root)
    for i in range(count):
        repo.commit(f"change {i}\n\nbody of change {i}\n", {f"src/file{i}.py": f"value = {i}\n", "shared.txt": f"{i}\n"})
    return repo


def with_merge_and_rename(root: Path) -> Repo:
    """A feature branch merged back, and a file renamed after the merge."""
    repo = Repo(root)
    repo.commit("initial import", {"app/main.py": "print('hi')\n", "README.md": "# demo\n"})
    repo.git("checkout", "-q", "-b", "feature")
    repo.commit("feature work", {"app/feature.py": "FEATURE = 1\n"})
    repo.git("checkout", "-q", "main")
    repo.commit("main work", {"app/main.py": "print('hello')\n"})
    repo.merge("feature", "merge feature")
    repo.clock += 60
    repo.git("mv", "app/feature.py", "app/extra.py")
    repo.git("commit", "-q", "-m", "rename feature to extra")
    return repo
