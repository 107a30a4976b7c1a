"""Language detection with the built-in tables and with process-wide and per-call mappings."""
from __future__ import annotations

import json

import pytest

import quillomar_core_py as core


@pytest.fixture(autouse=True)
def no_installed_mappings():
    core.set_custom_lang_mappings("{}")
    yield
    core.set_custom_lang_mappings("{}")


@pytest.mark.parametrize("path, language", [
    ("src/app.py", "python"), ("/abs/Main.JAVA", "java"), ("web/index.tsx", "typescript"),
    ("lib.rs", "rust"), ("a/b/c.go", "go"), ("x.hpp", "cpp"), ("Dockerfile", "dockerfile"),
    ("deploy/Dockerfile.prod", "dockerfile"), ("Makefile", "makefile"), ("CMakeLists.txt", "cmake"),
    ("notes.md", "markdown"), ("config.yaml", "yaml"),
    ("image.png", None), ("LICENSE", None), (".bashrc", None), ("archive.tar.gz", None), ("", None), ("dir/", None),
])
def test_builtin_tables(path, language):
    assert core.language_for_path(path) == language


def test_mappings_passed_with_the_call_win():
    mappings = json.dumps({".tpl": "jinja", "*.py": "python3", "BUILD.custom": "starlark"})
    assert core.language_for_path_with_mappings("views/page.TPL", mappings) == "jinja"
    assert core.language_for_path_with_mappings("a.py", mappings) == "python3"
    assert core.language_for_path_with_mappings("x/BUILD.custom", mappings) == "starlark"
    assert core.language_for_path_with_mappings("a.rs", mappings) == "rust"
    assert core.language_for_path("views/page.tpl") is None


def test_installed_mappings_apply_process_wide_until_replaced():
    core.set_custom_lang_mappings(json.dumps({".tpl": "jinja", ".py": "cython"}))
    assert core.language_for_path("page.tpl") == "jinja"
    assert core.language_for_path_with_mappings("a.py", json.dumps({".py": "python"})) == "python"
    assert core.language_for_path_with_mappings("page.tpl", "{}") == "jinja"
    core.set_custom_lang_mappings(json.dumps({".tpl": "mustache"}))
    assert core.language_for_path("page.tpl") == "mustache"
    assert core.language_for_path("a.py") == "python"


@pytest.mark.parametrize("mappings", ["[]", "nope", '{".x": 1}', '{".x": ""}', '{".": "x"}', '{"*.": "x"}'])
def test_bad_mappings_are_value_errors(mappings):
    with pytest.raises(ValueError):
        core.set_custom_lang_mappings(mappings)
    with pytest.raises(ValueError):
        core.language_for_path_with_mappings("a.x", mappings)
