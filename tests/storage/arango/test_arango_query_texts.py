"""Each query text of the graph store exists once, as its file under queries/: the module embeds
the files at build time, and the benchmarks and the stand-in's test table read the same files."""
from __future__ import annotations

import re
from pathlib import Path

import pytest
from qm_queries import GRAPH_QUERIES

ROOT = Path(__file__).resolve().parents[3]
MODULE_SOURCES = ROOT / "src" / "quillomar"
READERS = sorted(ROOT.glob("bench/*.py")) + [ROOT / "standins" / "arangodb" / "tests" / "system_queries_test.cpp"]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".py", ".cmake", ".txt", ".md", ".toml"}
SKIPPED_FOLDERS = {".git", ".venv", "build", "__pycache__", ".services"}

QUERY_FILES = sorted(GRAPH_QUERIES.glob("*.aql"))


def squeezed(text: str) -> str:
    """The text without layout: blanks, line breaks (also as escapes) and the quotes that split
    a literal over lines, so a copy is found however it is wrapped."""
    return re.sub(r"""\\n|[\s"'\\]""", "", text)


def project_sources() -> list[Path]:
    return [path for path in ROOT.rglob("*")
            if path.suffix in SOURCE_SUFFIXES and path.is_file()
            and not SKIPPED_FOLDERS.intersection(path.relative_to(ROOT).parts)]


@pytest.fixture(scope="module")
def squeezed_sources() -> dict[Path, str]:
    return {path: squeezed(path.read_text(encoding="utf-8", errors="replace")) for path in project_sources()}


def test_the_query_folder_holds_the_graph_store_queries():
    assert {"fenced_upsert", "entities_by_file", "file_entity_keys"} <= {path.stem for path in QUERY_FILES}


@pytest.mark.parametrize("query_file", QUERY_FILES, ids=lambda path: path.stem)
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
