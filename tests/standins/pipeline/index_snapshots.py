"""What a repository's index holds, read back from every store with the repository's name and
its entity ids taken out, so that two repositories holding the same tree compare equal."""
from __future__ import annotations

import json
import re

VOLATILE = {"_id", "_rev", "indexed_at", "lock_token", "lock_owner_id", "updated_at", "created_at",
            "last_indexed", "baseline_updated_at", "timestamp", "fenced_at"}


class Normaliser:
    """Documents of one repository, with the repository's name and its entity ids replaced by
    what they stand for, so two repositories holding the same tree read alike."""

    def __init__(self, graph, repo: str):
        from quillomar.storage.arango import ArangoClient

        self.repo = repo
        self.key_prefix = ArangoClient._sanitize_key(repo + "__")
        self.ids = {key: f"<{file}::{qualified}>" for key, file, qualified in graph._aql_list(
            "FOR e IN code_entities FILTER e.repo == @repo RETURN [e._key, e.file, e.qualified_name]", {"repo": repo})}
        self.pattern = re.compile("|".join(re.escape(text) for text in sorted(
            [*self.ids, self.key_prefix, repo], key=len, reverse=True)))

    def text(self, value: str) -> str:
        return self.pattern.sub(lambda match: self.ids.get(match.group(0), "<repo>"), value)

    def value(self, value):
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, dict):
            return {self.text(key): self.value(item) for key, item in value.items() if key not in VOLATILE}
        if isinstance(value, (list, tuple)):
            return [self.value(item) for item in value]
        if isinstance(value, float):
            return round(value, 5)
        if hasattr(value, "model_dump"):   # a sparse vector
            return self.value(value.model_dump())
        return value

    def rows(self, documents) -> list[str]:
        return sorted(json.dumps(self.value(document), sort_keys=True) for document in documents)


def state_view(graph, repo: str) -> dict:
    state = graph.load_change_detection_state(repo) or {}
    files = {}
    for line in (state.get("stat_cache") or "").splitlines():
        digest, _size, _mtime, path = line.split(" ", 3)
        files[path] = digest
    return {"root_hash": state.get("root_hash"), "files": files}


def relationship_rows(graph, repo: str) -> list[str]:
    return Normaliser(graph, repo).rows(graph._aql_list(
        "FOR r IN relationships FILTER r.repo == @repo RETURN r", {"repo": repo}))


async def stored(graph, vectors, repo: str) -> dict:
    from qdrant_client import models
    from quillomar.search.hybrid import hybrid_search

    norm = Normaliser(graph, repo)
    by_repo = lambda collection: graph._aql_list(   # noqa: E731
        "FOR d IN @@c FILTER d.repo == @repo RETURN d", {"@c": collection, "repo": repo})
    entity_ids = [f"code_entities/{key}" for key in norm.ids]
    contains = graph._aql_list("FOR c IN file_contains FILTER c._to IN @ids RETURN c", {"ids": entity_ids})
    vertices = graph._aql_list("FOR f IN files FILTER STARTS_WITH(f._key, @prefix) RETURN f",
                               {"prefix": norm.key_prefix})
    points, _ = await vectors.client.scroll(
        vectors._collection, limit=10_000, with_payload=True, with_vectors=True,
        scroll_filter=models.Filter(must=[models.FieldCondition(key="repo", match=models.MatchValue(value=repo))]))
    searches = {}
    for query in ("load the store", "render the view", "parse and clean text"):
        # What is found, not its order: equal scores are ordered by point id, and ids differ
        # from one repository name to another.
        hits = await hybrid_search(query, 100, {"repo": repo})
        searches[query] = norm.rows([{"file": hit.get("file"), "name": hit.get("name")} for hit in hits])
    return {
        "entities": norm.rows(by_repo("code_entities")),
        "relationships": norm.rows(by_repo("relationships")),
        "file vertices": norm.rows(vertices),
        "symbols": norm.rows(by_repo("symbol_nodes")),
        "containment": norm.rows(contains),
        # A baseline is found by its repository and path; of two paths sharing a key, the one
        # written first holds it, so the keys tell the order of writes, not the index.
        "baselines": norm.rows([{k: v for k, v in d.items() if k != "_key"} for d in by_repo("file_baselines")]),
        "points": norm.rows([{"id": str(point.id), "payload": point.payload, "vector": point.vector}
                             for point in points]),
        "state": state_view(graph, repo),
        "searches": searches,
    }


def difference(have, want) -> dict:
    if isinstance(have, list) and isinstance(want, list):
        return {"only incremental": sorted(set(have) - set(want)), "only fresh": sorted(set(want) - set(have))}
    return {"incremental": have, "fresh": want}


def scan(repo, state=None) -> dict:
    import quillomar_core_py as core
    from quillomar.brisquel import build_scan_config

    state = state or {}
    return json.loads(core.detect_changes_from_repo(json.dumps(
        {"repo": "probe", "repo_path": str(repo), "scan_config": build_scan_config(str(repo)),
         "previous_root_hash": state.get("root_hash"), "previous_stat_cache": state.get("stat_cache")})))


def tree_root_hash(repo) -> str:
    return scan(repo)["root_hash"]


def state_lag(graph, repo, name: str) -> dict:
    """What the stored state has not caught up with."""
    return scan(repo, graph.load_change_detection_state(name))["diff"]


