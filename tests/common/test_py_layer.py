"""The helpers every module uses to call Python as the host does, and the settings stand-in."""
from __future__ import annotations

import subprocess
import sys

import pytest

import _quillomar_coro_probe as probe


class Falsy:
    def __bool__(self):
        return False


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("value, expected", [
    (None, False), (0, False), ("", False), ([], False), ({}, False), (Falsy(), False),
    (1, True), ("x", True), ([0], True), ({"a": None}, True), (object(), True),
])
def test_truthy_is_python_truth(value, expected):
    assert probe.truthy(value) is expected


def test_truthy_propagates_errors():
    with pytest.raises(ZeroDivisionError):
        probe.truthy(BadBool())


@pytest.mark.parametrize("value, expected", [
    ("42", 42), (" -7 ", -7), (3.9, 3), (True, 1), (10**12, 10**12),
])
def test_to_int_is_python_int(value, expected):
    assert probe.to_int(value) == expected


@pytest.mark.parametrize("value, error", [("4x", ValueError), ("", ValueError), (None, TypeError)])
def test_to_int_rejects_what_int_rejects(value, error):
    with pytest.raises(error):
        probe.to_int(value)


@pytest.mark.parametrize("value, expected", [(None, "None"), (1.5, "1.5"), ("é", "é"), ([1], "[1]")])
def test_to_str_is_python_str(value, expected):
    assert probe.to_str(value) == expected


def test_exception_class_has_base_doc_and_module():
    error = probe.ProbeError
    assert issubclass(error, RuntimeError)
    assert error.__module__ == "_quillomar_coro_probe"
    assert "module errors" in error.__doc__
    with pytest.raises(RuntimeError, match="boom"):
        raise error("boom")


def run_python(code: str, **env: str) -> str:
    import os
    environment = {k: v for k, v in os.environ.items() if not k.startswith("QUILLOMAR_")}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], env=environment, check=True,
                          capture_output=True, text=True).stdout.strip()


def test_settings_read_the_environment_and_hide_the_password():
    code = ("from quillomar.config import settings as s;"
            "print(s.redis_url, s.lock_ttl, s.extra_ignore_patterns, s.arango_password == 'pw');"
            "print('pw' in repr(s) or 'pw' in str(s))")
    out = run_python(code, QUILLOMAR_REDIS_URL="redis://h:1/2", QUILLOMAR_LOCK_TTL="9",
                     QUILLOMAR_EXTRA_IGNORE_PATTERNS='["*.tmp"]', QUILLOMAR_ARANGO_PASSWORD="pw")
    assert out.splitlines() == ["redis://h:1/2 9 ['*.tmp'] True", "False"]


def test_settings_defaults_point_at_embedded_services():
    out = run_python("from quillomar.config import settings as s;"
                     "print(s.qdrant_url, s.arango_url.startswith('http://127.0.0.1'), s.lock_enforcement)")
    assert out == ":memory: True strict"


@pytest.mark.parametrize("text, char, start, expected", [
    ("a/b/c", "/", 0, 1), ("a/b/c", "/", 2, 3), ("a/b/c", "/", 4, -1), ("abc", "/", 0, -1),
    ("", "/", 0, -1), ("a/b", "/", 10, -1), ("€/x/€", "/", 2, 3), ("é/ü/😀/", "/", 4, 5),
])
def test_text_find_reads_code_points_in_place(text, char, start, expected):
    assert probe.text_find(text, char, start) == expected == (text.find(char, start) if start <= len(text) else -1)


@pytest.mark.parametrize("text, char, end, expected", [
    ("a/b/c", "/", 5, 3), ("a/b/c", "/", 3, 1), ("a/b/c", "/", 1, -1), ("a/b", "/", 99, 1), ("😀[1]", "[", 4, 1),
])
def test_text_rfind_looks_before_the_end(text, char, end, expected):
    assert probe.text_rfind(text, char, end) == expected == text.rfind(char, 0, end)


@pytest.mark.parametrize("text, expected", [("", True), (" \t\n\u3000", True), (" x ", False), ("\u00a0", True)])
def test_is_blank_is_str_isspace_or_empty(text, expected):
    assert probe.is_blank(text) is expected


class Ratio:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2.0], None), ([1.0, float("nan")], 1), ((float("-inf"), 1), 0), ([10**400, float("inf")], 1),
    ([object(), Ratio(float("inf"))], 1), ("inf", None), (42, None), ([], None),
])
def test_first_non_finite_names_the_position_float_reads_as_infinite_or_nan(values, expected):
    assert probe.first_non_finite(values) == expected


@pytest.mark.parametrize("value, expected", [(0, 0), (-(2**63), -(2**63)), (2**63 - 1, 2**63 - 1), (2**63, None),
                                             (-(2**63) - 1, None), (True, 1)])
def test_int_value_is_nothing_past_a_long_long(value, expected):
    assert probe.int_value(value) == expected


@pytest.mark.parametrize("text", ["plain", "é😀", "lone \ud800 surrogate"])
def test_utf8_with_surrogates_passes_lone_surrogates(text):
    assert probe.utf8_with_surrogates(text) == text.encode("utf-8", "surrogatepass")
