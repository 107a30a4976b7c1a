"""Module sources read as their logic: they reach the Python C API only through the common layer.
Built-in exception types are the one exception, named as pybind11 names them (PyExc_ValueError as
a base class, a match target or the type to raise)."""
from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULE_SOURCES = ROOT / "src" / "quillomar"

# Functions, macros and types of the C API: PyDict_Next, PyUnicode_READ, Py_DECREF, PyObject ...
C_API_NAME = re.compile(r"\b(?!PyExc_)(?:Py[A-Z][A-Za-z]*_\w+|Py_[A-Z]\w*|Py(?:Object|TypeObject)\b)")


def test_module_sources_reach_the_c_api_only_through_the_common_layer():
    found = [
        f"{path.relative_to(ROOT)}:{number}: {line.strip()}"
        for path in sorted(MODULE_SOURCES.rglob("*.[ch]pp"))
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if C_API_NAME.search(line)
    ]
    assert not found, "C API outside src/common:\n" + "\n".join(found)
