"""Real git repositories for the commit history tests, made with the git command."""
from __future__ import annotations

from pathlib import Path

from git_repos import GitRepo


def linear(root: Path, count: int) -> GitRepo:
    """`count` commits, each changing its own file and a shared one."""
    repo = GitRepo(root)
    for i in range(count):
        repo.commit(f"change {i}\n\nbody of change {i}\n", {f"src/file{i}.py": f"value = {i}\n", "shared.txt": f"{i}\n"})
    return repo


def with_merge_and_rename(root: Path) -> GitRepo:
    """A feature branch merged back, and a file renamed after the merge."""
    repo = GitRepo(root)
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
