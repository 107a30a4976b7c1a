"""The scan configuration built from the settings, and its use by the native core."""
from __future__ import annotations

import json
from pathlib import Path

import pytest

import quillomar_core_py as core
from quillomar import brisquel, velmorra
from quillomar.config import settings


@pytest.fixture
def capabilities(monkeypatch):
    """Sets the capability set the gate sees."""
    def set_to(names):
        monkeypatch.setattr(velmorra, "_cached_capabilities", set(names))
    return set_to


def test_map_follows_the_settings_in_key_order(monkeypatch):
    monkeypatch.setattr(settings, "builtin_ignore_patterns", ["*.o"])
    monkeypatch.setattr(settings, "extra_ignore_patterns", ["tmp/"])
    monkeypatch.setattr(settings, "ignore_mode", "gitignore")
    monkeypatch.setattr(settings, "builtin_ignore_replace", False)
    config = brisquel.build_scan_config(repo_path="/src/app")
    assert list(config.items()) == [
        ("repo_root", "/src/app"), ("builtin_patterns", ["*.o"]), ("extra_patterns", ["tmp/"]),
        ("ignore_mode", "gitignore"), ("use_gitignore", True), ("use_quillomarignore", True),
        ("replace_builtin_patterns", False),
    ]


@pytest.mark.parametrize("mode, use_gitignore", [("quillomar-only", False), ("gitignore", True), ("", True), ("other", True)])
def test_ignore_mode(monkeypatch, mode, use_gitignore):
    monkeypatch.setattr(settings, "ignore_mode", mode)
    config = brisquel.build_scan_config("/r")
    assert (config["ignore_mode"], config["use_gitignore"], config["use_quillomarignore"]) == (mode, use_gitignore, True)


def test_replacing_builtins_needs_the_capability(monkeypatch, capabilities):
    capabilities([])
    monkeypatch.setattr(settings, "builtin_ignore_replace", False)
    assert brisquel.build_scan_config("/r")["replace_builtin_patterns"] is False
    monkeypatch.setattr(settings, "builtin_ignore_replace", True)
    with pytest.raises(RuntimeError, match="'ignore_builtin_replace' required for builtin_ignore_replace=True"):
        brisquel.build_scan_config("/r")
    capabilities(["ignore_builtin_replace"])
    assert brisquel.build_scan_config("/r")["replace_builtin_patterns"] is True


def test_each_call_builds_new_lists(monkeypatch):
    before = list(settings.builtin_ignore_patterns)
    first = brisquel.build_scan_config("/r")
    first["builtin_patterns"].append("*.new")
    first["extra_patterns"].append("*.new")
    assert settings.builtin_ignore_patterns == before and "*.new" not in settings.extra_ignore_patterns
    second = brisquel.build_scan_config("/r")
    assert second is not first and "*.new" not in second["builtin_patterns"]


def test_repo_root_is_the_text_form_unchanged():
    assert brisquel.build_scan_config(Path("/srv/repo/"))["repo_root"] == "/srv/repo"
    assert brisquel.build_scan_config(Path("rel/repo"))["repo_root"] == "rel/repo"
    assert brisquel.build_scan_config("./x/../y")["repo_root"] == "./x/../y"


def test_settings_errors_reach_the_caller(monkeypatch):
    monkeypatch.setattr(settings, "extra_ignore_patterns", 5)
    with pytest.raises(TypeError):
        brisquel.build_scan_config("/r")


def test_configuration_drives_the_core(tmp_path, monkeypatch):
    (tmp_path / ".gitignore").write_text("*.gen\n")
    monkeypatch.setattr(settings, "extra_ignore_patterns", ["secret/"])
    config = brisquel.build_scan_config(tmp_path)

    def passes(relative, is_dir=False):
        request = {"scan_config": config, "path": str(tmp_path / relative), "is_dir": is_dir}
        return core.should_index_path(json.dumps(request))

    try:
        assert passes("src/main.py")
        assert not passes("node_modules/x/index.js")
        assert not passes("a.gen")
        assert not passes("secret", is_dir=True)
        monkeypatch.setattr(settings, "ignore_mode", "quillomar-only")
        config = brisquel.build_scan_config(tmp_path)
        assert passes("a.gen")
        fingerprint = core.scan_config_fingerprint(json.dumps(config))
        assert fingerprint == core.scan_config_fingerprint(json.dumps(brisquel.build_scan_config(tmp_path)))
    finally:
        core.invalidate_ignore_cache(str(tmp_path))
