"""Fixtures of the native core tests."""
from __future__ import annotations

import pytest

from native_core_fixtures import Git, build_history, scan_config


@pytest.fixture(scope="session")
def history_repo(tmp_path_factory) -> Git:
    return build_history(tmp_path_factory.mktemp("history") / "repo")


@pytest.fixture
def make_scan_config():
    return scan_config


@pytest.fixture
def new_git(tmp_path):
    """A fresh, initialised repository under the test's temporary folder."""
    def make(name: str = "repo") -> Git:
        g = Git(tmp_path / name)
        g("init", "-q", "-b", "main")
        return g
    return make
