"""The dense and sparse vectors of code entities, made where their texts are: by the reader
processes of a full pass, which embed beside parsing, else just before they are written."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# What the vectors depend on, handed to the reader processes with the values of this process.
VECTOR_SETTINGS = ("embedding_dimension", "sparse_profile_version", "sparse_max_text_chars", "code_pretokenize")


@dataclass
class EntityVectors:
    dense: np.ndarray   # one row per entity
    sparse: list        # one SparseResult per entity
    profile: str        # the sparse profile that made them


def entity_vectors(entities: list[dict]) -> EntityVectors:
    from quillomar.embeddings import get_embedding_service
    from quillomar.sparse import get_sparse_service

    texts = [f"{entity['name']}\n{entity['text']}" for entity in entities]
    sparse_service = get_sparse_service()
    return EntityVectors(get_embedding_service().encode_array(texts), sparse_service.embed_batch(texts),
                         sparse_service.profile_version)


def reader_settings() -> dict | None:
    """The settings under which another process makes the vectors this one would, or None when
    this process embeds with a service other than the stand-in's own, which that process would
    not call."""
    from quillomar import embeddings, sparse
    from quillomar.config import settings

    dense_service = embeddings.get_embedding_service()
    if type(dense_service) is not embeddings.EmbeddingService or \
            type(sparse.get_sparse_service()) is not sparse.SparseEmbeddingService:
        return None
    # The dimension of the service in use, which may have been made before the setting changed.
    return {name: getattr(settings, name) for name in VECTOR_SETTINGS} | {"embedding_dimension": dense_service.dimension}


def use_settings(values: dict) -> None:
    from quillomar.config import settings

    for name, value in values.items():
        setattr(settings, name, value)


def point_vectors(entities: list[dict], parts: list[EntityVectors]) -> tuple[list, list]:
    """The entities' dense vectors and sparse vector models from `parts`, made for them in order;
    each entity records the sparse profile that made its sparse vector, and whether its text was
    cut for it."""
    from qdrant_client import models

    dense = np.concatenate([part.dense for part in parts]).tolist()
    sparse = []
    made = ((part.profile, result) for part in parts for result in part.sparse)
    for entity, (profile, result) in zip(entities, made, strict=True):
        entity["sparse_profile"] = profile
        if result.truncated:
            entity.update(sparse_truncated=True, sparse_original_chars=result.original_chars,
                          sparse_used_chars=result.used_chars)
        sparse.append(models.SparseVector(indices=result.indices, values=result.values))
    return dense, sparse
