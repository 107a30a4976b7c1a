"""Small git repositories for the pipeline tests, importable under a name of their own (every
test folder has a conftest, so `from conftest import` finds whichever was imported first)."""
from __future__ import annotations

import subprocess
import uuid


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), "-c", "user.name=Dev", "-c", "user.email=dev@example.com", *args],
                   check=True, capture_output=True)


def write_tree(root, files: dict[str, str]) -> None:
    for rel_path, text in files.items():
        path = root / rel_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def new_repository(tmp_path, files: dict[str, str]):
    """A git repository under a name of its own, holding `files`."""
    repo = tmp_path / f"shop-{uuid.uuid4().hex[:8]}"
    write_tree(repo, files)
    git(repo, "init", "-q")
    return repo
