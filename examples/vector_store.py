"""The process-wide vector store, as the example host opens it."""
from __future__ import annotations

import logging
import sqlite3

logger = logging.getLogger("examples.vector_store")


async def open_vector_store():
    """`get_qdrant()`, with the in-process store's files set for bulk writes.

    The in-process store commits every point to its SQLite file on its own, and each commit waits
    for the disk: a few thousand points take minutes. In write-ahead-log mode with normal syncing
    a commit waits for nothing, and the file stays consistent; what a power cut can lose is the
    last writes, which the next index run writes again. A Qdrant server needs none of this."""
    from quillomar.storage.qdrant import get_qdrant

    store = await get_qdrant()
    local = getattr(store.client, "_client", None)
    for collection in (getattr(local, "collections", None) or {}).values():
        connection = getattr(getattr(collection, "storage", None), "storage", None)
        if connection is None:
            continue
        try:
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
        except sqlite3.Error as error:
            logger.debug("vector store files left as they are: %s", error)
    return store
