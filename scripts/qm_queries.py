"""The graph store's query texts, read from the files the module embeds at build time, so that
benchmarks and tests sending a statement through the bare driver send the module's own text."""
from __future__ import annotations

from pathlib import Path

GRAPH_QUERIES = Path(__file__).resolve().parent.parent / "src" / "quillomar" / "storage" / "arango" / "queries"


def graph_query(name: str) -> str:
    """The text of queries/<name>.aql, byte for byte."""
    return (GRAPH_QUERIES / f"{name}.aql").read_text(encoding="utf-8")
