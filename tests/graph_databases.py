"""The process-wide graph store client on a database of one test's own, dropped afterwards."""
from __future__ import annotations

import importlib
import uuid

from arango import ArangoClient as DriverClient


def graph_store_on_own_database(monkeypatch, settings, prefix: str):
    """Yields `get_arango()` pointed at a fresh database named `<prefix>_<random>`; use with
    `yield from` inside a fixture."""
    name = f"{prefix}_{uuid.uuid4().hex[:12]}"
    monkeypatch.setattr(settings, "arango_db", name)
    graph = importlib.import_module("quillomar.storage.arango")
    monkeypatch.setattr(graph, "_arango_client", None)
    client = graph.get_arango()
    yield client
    client.close()
    driver = DriverClient(hosts=settings.arango_url)
    system = driver.db("_system", username=settings.arango_user, password=settings.arango_password)
    if system.has_database(name):
        system.delete_database(name)
    driver.close()
