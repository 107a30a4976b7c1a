"""Real git repositories for the tests, made with the git command in a clean environment: no
global or system configuration, one fixed author, and a clock that advances a minute per commit."""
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


class GitRepo:
    """One new repository on branch main whose clock advances a minute per commit, so that commit
    order by time is unambiguous."""

    def __init__(self, root: Path, start: int = 1_700_000_000):
        self.root = root
        self.clock = start
        root.mkdir(parents=True, exist_ok=True)
        self.git("init", "-q", "-b", "main")

    def git(self, *args: str, check: bool = True, input: str | None = None) -> str:
        env = {**GIT_ENV, "GIT_AUTHOR_DATE": f"@{self.clock} +0000", "GIT_COMMITTER_DATE": f"@{self.clock} +0000"}
        return subprocess.run(["git", *args], cwd=self.root, env=env, input=input, capture_output=True, text=True,
                              check=check).stdout

    def write(self, relative: str, text: str) -> None:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def commit(self, message: str, files: dict[str, str] | None = None) -> str:
        """Writes `files`, then commits everything in the tree; returns the new commit's id."""
        for relative, text in (files or {}).items():
            self.write(relative, text)
        self.clock += 60
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", message)
        return self.head()

    def head(self) -> str:
        return self.git("rev-parse", "HEAD").strip()

    def merge(self, branch: str, message: str, check: bool = True) -> str:
        """A merge commit (`check=False` leaves a conflicting merge for the caller to resolve)."""
        self.clock += 60
        self.git("merge", "-q", "--no-ff", "-m", message, branch, check=check)
        return self.head()

    def history(self) -> list[str]:
        """Commit ids newest first, as git log lists them."""
        return self.git("log", "--format=%H").split()
