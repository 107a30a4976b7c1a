"""Points of the hybrid search tests, written as the host's pipeline writes them; importable
under a name of their own, since `from conftest import` finds whichever conftest came first."""
from __future__ import annotations

import importlib

from qdrant_client import models


async def index(store, rows, repo="r1", profile="v1"):
    embedder = importlib.import_module("quillomar.embeddings").get_embedding_service()
    sparse = importlib.import_module("quillomar.sparse").get_sparse_service()
    entities = [{"id": point_id, "name": name, "type": "function", "file": path, "start_line": 1, "end_line": 3,
                 "text": text, "language": "python", "repo": repo, "indexed_at": "2026-01-01T00:00:00Z",
                 "sparse_profile": profile} for point_id, name, path, text in rows]
    dense = [await embedder.encode_single_async(entity["text"]) for entity in entities]
    sparse_vectors = [models.SparseVector(indices=r.indices, values=r.values)
                      for r in sparse.embed_batch([entity["text"] for entity in entities])]
    await store.upsert_hybrid(entities, dense, sparse_vectors)
