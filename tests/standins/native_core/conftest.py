"""Fixtures of the native core tests."""
from __future__ import annotations

import pytest

from git_repos import GitRepo
from native_core_fixtures import build_history, scan_config


@pytest.fixture(scope="session")
def history_repo(tmp_path_factory) -> GitRepo:
    return build_history(tmp_path_factory.mktemp("history") / "repo")


@pytest.fixture
def make_scan_config():
    return scan_config


@pytest.fixture
def new_git(tmp_path):
    """A fresh, initialised repository under the test's temporary folder."""
    def make(name: str = "repo") -> GitRepo:
        return GitRepo(tmp_path / name, start=1_600_000_000)
    return make
