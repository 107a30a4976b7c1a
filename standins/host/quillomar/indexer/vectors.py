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


def entity_texts(entities: list[dict]) -> list[str]:
    """What an entity's vectors are made from: its name, then its text."""
    return [f"{entity['name']}\n{entity['text']}" for entity in entities]


def entity_vectors(entities: list[dict]) -> EntityVectors:
    from quillomar.embeddings import get_embedding_service
    from quillomar.sparse import get_sparse_service

    texts = entity_texts(entities)
    sparse_service = get_sparse_service()
    return EntityVectors(get_embedding_service().encode_array(texts), sparse_service.embed_batch(texts),
                         sparse_service.profile_version)


async def host_entity_vectors(entities: list[dict]) -> EntityVectors:
    """`entity_vectors` through an embedding service a host plugged in, which answers one text at
    a time (`encode_single_async`) and knows no batches."""
    from quillomar.embeddings import get_embedding_service
    from quillomar.sparse import get_sparse_service

    texts = entity_texts(entities)
    dense_service = get_embedding_service()
    dense = np.array([await dense_service.encode_single_async(text) for text in texts], dtype=np.float64)
    sparse_service = get_sparse_service()
    return EntityVectors(dense, sparse_service.embed_batch(texts), sparse_service.profile_version)


def own_services() -> bool:
    """Whether the vectors come from the stand-in's embedding service and the sparse module's
    own: only these embed a batch at once, and in another process."""
    from quillomar import embeddings, sparse

    return type(embeddings.get_embedding_service()) is embeddings.EmbeddingService and \
        type(sparse.get_sparse_service()) is sparse.SparseEmbeddingService


def reader_settings() -> dict | None:
    """The settings under which another process makes the vectors this one would, or None when
    this process embeds with a service other than the stand-in's own, which that process would
    not call."""
    from quillomar import embeddings
    from quillomar.config import settings

    if not own_services():
        return None
    dense_service = embeddings.get_embedding_service()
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
