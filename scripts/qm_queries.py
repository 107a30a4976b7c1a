"""The project's query texts, each read from its own file: the graph store's (which the module
embeds at build time), the host stand-in's and the example's. Benchmarks and tests sending a
statement through the bare driver send the very text the product sends."""
from __future__ import annotations

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GRAPH_QUERIES = ROOT / "src" / "quillomar" / "storage" / "arango" / "queries"
HOST_QUERIES = ROOT / "standins" / "host" / "quillomar" / "indexer" / "queries"
EXAMPLE_QUERIES = ROOT / "examples" / "queries"


def _query(folder: Path, name: str) -> str:
    return (folder / f"{name}.aql").read_text(encoding="utf-8")


def graph_query(name: str) -> str:
    """The text of the graph store's queries/<name>.aql, byte for byte."""
    return _query(GRAPH_QUERIES, name)


def host_query(name: str) -> str:
    """The text of the host pipeline's queries/<name>.aql."""
    return _query(HOST_QUERIES, name)


def example_query(name: str) -> str:
    """The text of the example host's queries/<name>.aql."""
    return _query(EXAMPLE_QUERIES, name)
