"""Each query text exists once, as a file under a queries/ folder: the modules embed theirs at
build time, the host's stand-in and the example read theirs through the project's query loader,
and the benchmarks and the stand-in's test table read the same files."""
from __future__ import annotations

import itertools
import re
from pathlib import Path

import pytest
from qm_queries import EXAMPLE_QUERIES, GRAPH_QUERIES, HOST_QUERIES

ROOT = Path(__file__).resolve().parents[3]
MODULE_SOURCES = ROOT / "src" / "quillomar"
READERS = sorted(ROOT.glob("bench/*.py")) + [ROOT / "standins" / "arangodb" / "tests" / "system_queries_test.cpp"]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".py", ".cmake", ".txt", ".md", ".toml"}
SKIPPED_FOLDERS = {".git", ".venv", "build", "__pycache__", ".services"}

QUERY_FILES = sorted(GRAPH_QUERIES.glob("*.aql"))
# The host's and the example's statements, read by name where they are sent.
SENT_BY = {HOST_QUERIES: (ROOT / "standins" / "host", "host_query"), EXAMPLE_QUERIES: (ROOT / "examples", "example_query")}
OUTER_QUERY_FILES = sorted(path for folder in SENT_BY for path in folder.glob("*.aql"))
ALL_QUERY_FILES = sorted(MODULE_SOURCES.rglob("queries/*.aql")) + OUTER_QUERY_FILES


def squeezed(text: str) -> str:
    """The text without layout: blanks, line breaks (also as escapes) and the quotes that split
    a literal over lines, so a copy is found however it is wrapped."""
    return re.sub(r"""\\n|[\s"'\\]""", "", text)


# The names a statement binds: loop variables, LET, COLLECT and COUNT INTO names.
BOUND_NAME = re.compile(r"\b(?:FOR|LET|COLLECT|COUNT\s+INTO)\s+(\w+)\b")
KEYWORDS = {"WITH", "AGGREGATE"}


def shape(text: str) -> str:
    """The squeezed text with the names it binds and its bind parameters numbered in order, so a
    copy with renamed variables or parameters has the same shape."""
    names = dict.fromkeys(name for name in BOUND_NAME.findall(text) if name not in KEYWORDS)
    for number, name in enumerate(names):
        text = re.sub(rf"(?<![.\w]){re.escape(name)}\b", f"v{number}", text)  # not an attribute name
    parameters = dict.fromkeys(re.findall(r"@(@?\w+)", text))
    for number, parameter in enumerate(parameters):
        text = re.sub(rf"@{re.escape(parameter)}\b", f"@p{number}", text)
    return squeezed(text)


def project_sources() -> list[Path]:
    return [path for path in ROOT.rglob("*")
            if path.suffix in SOURCE_SUFFIXES and path.is_file()
            and not SKIPPED_FOLDERS.intersection(path.relative_to(ROOT).parts)]


@pytest.fixture(scope="module")
def squeezed_sources() -> dict[Path, str]:
    return {path: squeezed(path.read_text(encoding="utf-8", errors="replace")) for path in project_sources()}


def test_the_query_folder_holds_the_graph_store_queries():
    assert {"fenced_upsert", "entities_by_file", "file_entity_keys"} <= {path.stem for path in QUERY_FILES}


@pytest.mark.parametrize("query_file", ALL_QUERY_FILES, ids=lambda path: str(path.relative_to(ROOT)))
def test_no_source_holds_a_copy_of_the_query(query_file, squeezed_sources):
    text = squeezed(query_file.read_text(encoding="utf-8"))
    copies = [str(path.relative_to(ROOT)) for path, source in squeezed_sources.items() if text in source]
    assert copies == []


@pytest.mark.parametrize("query_file", QUERY_FILES, ids=lambda path: path.stem)
def test_the_module_sends_each_query_file(query_file):
    uses = [path for path in (MODULE_SOURCES / "storage" / "arango").rglob("*.cpp")
            if f"queries::{query_file.stem}" in path.read_text(encoding="utf-8")]
    assert uses, f"{query_file.name} is sent by no source of the module"


@pytest.mark.parametrize("reader", READERS, ids=lambda path: path.name)
def test_benchmarks_and_the_standin_table_read_existing_query_files(reader):
    names = re.findall(r'graph_query\("(\w+)"\)', reader.read_text(encoding="utf-8"))
    assert all((GRAPH_QUERIES / f"{name}.aql").is_file() for name in names), names


def test_readers_load_the_queries_they_send_through_the_bare_driver():
    read = {name for reader in READERS for name in re.findall(r'graph_query\("(\w+)"\)', reader.read_text())}
    assert {"fenced_upsert", "entities_by_file", "file_entity_keys"} <= read


# A statement's first words, at the start of a C++ string literal.
STATEMENT_LITERAL = re.compile(r'"\s*(FOR\s+\w+\s+IN|LET\s+\w+\s*=|UPSERT\s*\{|INSERT\s*\{|RETURN\s)')


def test_module_sources_hold_no_query_literal():
    literals = {str(path.relative_to(ROOT)): STATEMENT_LITERAL.findall(path.read_text(encoding="utf-8"))
                for path in MODULE_SOURCES.rglob("*.[ch]pp")}
    assert {path: found for path, found in literals.items() if found} == {}


def test_no_two_query_files_hold_one_statement_under_other_names():
    shapes = {path: shape(path.read_text(encoding="utf-8")) for path in ALL_QUERY_FILES}
    alike = [(str(a.relative_to(ROOT)), str(b.relative_to(ROOT)))
             for a, b in itertools.combinations(ALL_QUERY_FILES, 2) if shapes[a] == shapes[b]]
    assert alike == []


def test_the_shape_sees_a_copy_with_renamed_variables():
    original = "FOR item IN @items FILTER item.size > 2 COLLECT kind = item.kind WITH COUNT INTO n RETURN [kind, n]"
    renamed = "FOR x IN @things\n  FILTER x.size > 2\n  COLLECT k = x.kind WITH COUNT INTO total RETURN [k, total]"
    assert shape(original) == shape(renamed)
    assert shape(original) != shape(original.replace("item.size", "item.length"))


@pytest.mark.parametrize("query_file", OUTER_QUERY_FILES, ids=lambda path: str(path.relative_to(ROOT)))
def test_the_host_and_the_example_send_each_of_their_query_files(query_file):
    folder, loader = SENT_BY[query_file.parent]
    uses = [path for path in folder.rglob("*.py") if f'{loader}("{query_file.stem}")' in path.read_text(encoding="utf-8")]
    assert uses, f"{query_file.name} is read by no source under {folder.relative_to(ROOT)}"


# A statement's first words, at the start of a Python string literal.
PYTHON_STATEMENT_LITERAL = re.compile(r'(?:"""|"|\')\s*(FOR\s+\w+\s+IN|LET\s+\w+\s*=|UPSERT\s*\{|INSERT\s*\{|RETURN\s)')


def test_the_host_and_the_example_hold_no_query_literal():
    sources = sorted((ROOT / "standins" / "host").rglob("*.py")) + sorted((ROOT / "examples").rglob("*.py"))
    literals = {str(path.relative_to(ROOT)): PYTHON_STATEMENT_LITERAL.findall(path.read_text(encoding="utf-8"))
                for path in sources}
    assert {path: found for path, found in literals.items() if found} == {}
