"""The process-wide vector store, as the example host opens it."""
from __future__ import annotations

import logging
import sqlite3

logger = logging.getLogger("examples.vector_store")


def local_sqlite_connections(store) -> list[sqlite3.Connection]:
    """The SQLite connection of each collection of the in-process store; none for a Qdrant server.

    qdrant-client has no public way to reach these, and the setting that matters, `synchronous`,
    belongs to the connection: set on the file through a connection of our own, write-ahead logging
    alone keeps every commit waiting for the disk. So this reads qdrant-client's private layout, and
    only here: the async client's local client (`_client`) maps names to collections (`collections`),
    each of which keeps its persistence object (`storage`), which keeps the connection (`storage`).
    tests/examples/test_vector_store.py fails when any of that moves."""
    local = getattr(store.client, "_client", None)
    connections = []
    for collection in (getattr(local, "collections", None) or {}).values():
        connection = getattr(getattr(collection, "storage", None), "storage", None)
        if isinstance(connection, sqlite3.Connection):
            connections.append(connection)
    return connections


async def open_vector_store():
    """`get_qdrant()`, with the in-process store's files set for bulk writes.

    The in-process store commits every point to its SQLite file on its own, and each commit waits
    for the disk: a few thousand points take minutes. In write-ahead-log mode with normal syncing
    a commit waits for nothing, and the file stays consistent; what a power cut can lose is the
    last writes, which the next index run writes again. A Qdrant server needs none of this."""
    from quillomar.storage.qdrant import get_qdrant

    store = await get_qdrant()
    for connection in local_sqlite_connections(store):
        try:
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
        except sqlite3.Error as error:
            logger.debug("vector store files left as they are: %s", error)
    return store
