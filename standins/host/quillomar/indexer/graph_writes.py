"""The pipeline's graph writes for a batch of files, a handful of requests however many files.

A batch of a hundred files costs one fenced entity write, one query for entities the files no
longer hold, and the graph store's batch of file vertices and containment edges. Keys come from
the graph store's key rules, so the documents are the ones its own operations would write.
"""
from __future__ import annotations

import asyncio
import collections
import itertools
import re
from concurrent.futures import ThreadPoolExecutor

from qm_queries import graph_query, host_query

# The stale-entity and relationship lookups take files one by one, so the server answers from
# its index on the file rather than reading the whole collection.
STALE_ENTITIES_AQL = host_query("stale_entity_keys")
UPSERT_ENTITIES_AQL = host_query("upsert_entities")
ENTITY_FILES_AQL = host_query("entity_files")
REMOVE_FILE_VERTICES_AQL = host_query("remove_file_vertices")
REMOVE_BARE_FILE_VERTICES_AQL = host_query("remove_bare_file_vertices")
REMOVE_RELATIONSHIPS_AQL = host_query("remove_relationships_of_files")
SYMBOL_TARGETS_AQL = host_query("symbol_targets_of_files")
# The graph store's own statement for symbol vertices.
SYMBOL_VERTICES_AQL = graph_query("upsert_symbol_vertices")


# What the graph store takes as a document key: the repository's metadata is keyed by its name.
_STORABLE_KEY = re.compile(r"[A-Za-z0-9_\-:.@()+,=;$!*'%]{1,254}")


def storable_repo_name(name: str) -> bool:
    return bool(_STORABLE_KEY.fullmatch(name)) and name not in (".", "..")


def repo_name_for(folder_name: str) -> str:
    """The folder's name when the graph store can key documents by it, else the key rule's
    spelling of it ("my project" -> "my_project")."""
    if storable_repo_name(folder_name):
        return folder_name
    return str(_client_class()._sanitize_key(folder_name))


def _client_class():
    from quillomar.storage.arango import ArangoClient

    return ArangoClient


def file_vertex_id(rel_path: str, repo: str) -> str:
    return _client_class()._file_vertex_id(rel_path, repo)


def stored_entity(entity: dict) -> dict:
    """The document the graph store's own writes would store: keyed by id, its file name beside its file."""
    document = dict(entity, _key=entity["id"])
    if "file" in entity:
        file = entity["file"]
        document["file_name"] = file.rsplit("/", 1)[-1] if isinstance(file, str) else None
    return document


def upsert_entities(arango, repo: str, entities: list[dict], lock) -> int:
    """The fenced batch write under a lock; a plain upsert of the batch without one."""
    if not entities:
        return 0
    if lock is not None:
        return arango.upsert_entities_with_fencing(repo, entities, lock.fencing_token, lock.owner_id)
    documents = [stored_entity(entity) for entity in entities]
    return len(arango._aql_list(UPSERT_ENTITIES_AQL, {"entities": documents}))


def stale_entity_keys(arango, repo: str, files: list[str], kept: list[str]) -> list[str]:
    if not files:
        return []
    return arango._aql_list(STALE_ENTITIES_AQL, {"repo": repo, "files": files, "kept": kept})


def entity_files(arango, repo: str) -> set[str]:
    """Every path the graph holds entities of: the file vertices cannot tell, as several paths
    can share one."""
    return set(arango._aql_list(ENTITY_FILES_AQL, {"repo": repo}))


def write_containment(arango, repo: str, pairs: list[tuple[str, str]]) -> int:
    """File vertices and file-to-entity containment edges for (file, entity id) pairs."""
    if not pairs:
        return 0
    return arango.add_file_contains_edges_batch([(rel_path, eid, repo) for rel_path, eid in pairs])


def remove_relationships_of_files(arango, repo: str, files: list[str]) -> set[str]:
    """Removes the relationships recorded in these files; returns the symbol vertices they led to."""
    if not files:
        return set()
    symbols = set(arango._aql_list(SYMBOL_TARGETS_AQL, {"repo": repo, "files": files}))
    arango.db.aql.execute(REMOVE_RELATIONSHIPS_AQL, bind_vars={"repo": repo, "files": files})
    return symbols


async def write_relationships(arango, repo: str, relationships, chunk: int) -> int:
    """Writes relationships whose ends are vertex ids already, in chunks taken from the iterable
    as it yields them, two at a time: such chunks do not depend on one another, and one is built
    and sent while the server stores the other."""
    writers = ThreadPoolExecutor(2, thread_name_prefix="relationship-writes")
    try:
        writes = [asyncio.wrap_future(writers.submit(arango.add_relationships_batch, list(batch), repo))
                  for batch in itertools.batched(relationships, chunk)]
        return sum(await asyncio.gather(*writes))
    finally:
        writers.shutdown(wait=True, cancel_futures=True)


def paths_sharing_vertices(removed: list[str], present, repo: str) -> set[str]:
    """Present paths whose file vertex is the vertex of a removed path."""
    if not removed:
        return set()
    client = _client_class()
    keys = {client._file_key(path, repo) for path in removed}
    return {path for path in present if client._file_key(path, repo) in keys}


def _file_keys(repo: str, paths) -> list[str]:
    client = _client_class()
    return sorted({str(client._file_key(path, repo)) for path in paths})


def forget_file_vertices(arango, repo: str, paths) -> None:
    """Drops the file vertices of these paths, so that the next containment write makes them anew:
    a vertex keeps the path that made it, and one key can stand for several paths."""
    keys = _file_keys(repo, paths)
    if keys and arango.db.has_collection("files"):
        arango.db.aql.execute(REMOVE_FILE_VERTICES_AQL, bind_vars={"keys": keys})


def drop_bare_file_vertices(arango, repo: str, paths) -> None:
    """Drops the file vertices of these paths that no entity or commit hangs on any more. Dropping
    a file's stale entities takes their containment edges but leaves the vertex, which a full pass
    never makes for a file without entities; a vertex that another path sharing its key still
    fills stays as it is, and import edges name a vertex by key whether or not it exists."""
    keys = _file_keys(repo, paths)
    if keys and arango.db.has_collection("files"):
        arango.db.aql.execute(REMOVE_BARE_FILE_VERTICES_AQL, bind_vars={"keys": keys})


def write_module_symbols(arango, repo: str, modules) -> dict[str, str]:
    """Module symbol vertices for imports of modules outside the repository, by module name."""
    client = _client_class()
    vertices = {}
    for module in modules:
        name = client._base_entity_name(module)
        vertices[module] = {"_key": client._symbol_key(name, repo, "module"), "name": name, "kind": "module",
                            **({"repo": repo} if repo else {})}
    if vertices:
        unique = {vertex["_key"]: vertex for vertex in vertices.values()}
        arango.db.aql.execute(SYMBOL_VERTICES_AQL, bind_vars={"vertices": list(unique.values())})
    return {module: f"symbol_nodes/{vertex['_key']}" for module, vertex in vertices.items()}


class WriteBehind:
    """Writes that the next batch need not wait for, run in order on a thread of their own: while
    the server stores one batch's entities, this builds and sends the batch before's containment.

    `submit` waits while `depth` writes are queued and raises what a finished one raised; leaving
    the block waits for what is queued, so no write outlives the run that made it.
    """

    def __init__(self, depth: int = 1):
        self._depth = depth
        self._pending: collections.deque = collections.deque()
        self._thread = ThreadPoolExecutor(1, thread_name_prefix="graph-writes")

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self._thread.shutdown(wait=True)

    async def submit(self, write, *args) -> None:
        while self._pending and (len(self._pending) >= self._depth or self._pending[0].done()):
            await asyncio.wrap_future(self._pending.popleft())
        self._pending.append(self._thread.submit(write, *args))

    async def drain(self) -> None:
        while self._pending:
            await asyncio.wrap_future(self._pending.popleft())
