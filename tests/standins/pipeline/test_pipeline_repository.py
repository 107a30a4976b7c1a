"""Indexing a whole repository into the graph and the vector store, then re-indexing only what
changed; the watcher's one-file calls on the same code."""
from __future__ import annotations

import os
import struct
import uuid

import pytest
from pipeline_trees import git, new_repository, write_tree

from quillomar.indexer.pipeline import IndexingPipeline
from quillomar.indexer.reading import entity_id

FILES = {
    "pkg/__init__.py": "",
    "pkg/store.py": "from pkg.util import normalise\n\nclass Store:\n    def save(self, item):\n"
                    "        return normalise(item)\n\n    def load(self):\n        return self.save(None)\n",
    "pkg/util.py": "import os\n\ndef normalise(item):\n    return os.fspath(item)\n",
    "web/app.js": "import { render } from './view';\nexport function main() { return render(); }\n",
    "web/view.js": "export function render() { return 1; }\n",
    "a b.py": "def spaced():\n    return 1\n",
    "a_b.py": "def underscored():\n    return 2\n",
    "README.md": "# Shop\n\nA small shop.\n",
    "logo.bin": "\0\1",
}


@pytest.fixture
def repository(tmp_path):
    return new_repository(tmp_path, FILES)


async def locked(pipeline, repo, **options):
    from quillomar.storage.redis import IndexLock, get_redis

    async with IndexLock(await get_redis(), pipeline.repo_name) as lock:
        return await pipeline.index_repository(repo, lock=lock, history=False, **options), lock.fencing_token


def graph_entities(graph, repo_name):
    rows = graph._aql_list("FOR e IN code_entities FILTER e.repo == @repo SORT e.file, e.start_line "
                           "RETURN [e.file, e.type, e.name]", {"repo": repo_name})
    return [tuple(row) for row in rows]


def relationships(graph, repo_name):
    rows = graph._aql_list("FOR r IN relationships FILTER r.repo == @repo SORT r.file, r.line, r.to_name "
                           "RETURN [r.type, r.file, r.from_name, r.to_name, r._from, r._to]", {"repo": repo_name})
    return [tuple(row) for row in rows]


def repository_filter(repo_name):
    from qdrant_client import models

    return models.Filter(must=[models.FieldCondition(key="repo", match=models.MatchValue(value=repo_name))])


async def point_files(vectors, repo_name):
    points, _ = await vectors.client.scroll(vectors._collection, limit=1000, with_payload=True,
                                            scroll_filter=repository_filter(repo_name))
    return points


async def test_first_index_writes_entities_relationships_containment_vectors_and_state(stores, repository):
    graph, vectors = stores
    name = repository.name
    progress = []
    pipeline = IndexingPipeline(name)
    from quillomar.storage.redis import IndexLock, get_redis

    async with IndexLock(await get_redis(), name) as lock:
        summary = await pipeline.index_repository(
            repository, lock=lock, history=False, progress=lambda done, total, label: progress.append((done, total)))
        token = lock.fencing_token

    assert {key: summary[key] for key in ("files_scanned", "files_indexed", "files_skipped", "files_removed")} == {
        "files_scanned": 9, "files_indexed": 8, "files_skipped": 1, "files_removed": 0}
    assert progress[-1] == (9, 9)
    assert graph_entities(graph, name) == [
        ("README.md", "chunk", "README.md"), ("a b.py", "function", "spaced"), ("a_b.py", "function", "underscored"),
        ("pkg/store.py", "import", "from pkg.util import normalise"), ("pkg/store.py", "class", "Store"),
        ("pkg/store.py", "method", "save"), ("pkg/store.py", "method", "load"),
        ("pkg/util.py", "import", "import os"), ("pkg/util.py", "function", "normalise"),
        ("web/app.js", "import", "import { render } from './view';"), ("web/app.js", "function", "main"),
        ("web/view.js", "function", "render")]
    assert summary["entities_written"] == 12

    store_py = lambda qualified: f"code_entities/{entity_id(name, 'pkg/store.py', qualified)}"   # noqa: E731
    normalise = f"code_entities/{entity_id(name, 'pkg/util.py', 'normalise')}"
    render = f"code_entities/{entity_id(name, 'web/view.js', 'render')}"
    edges = relationships(graph, name)
    assert ("calls", "pkg/store.py", "save", "normalise", store_py("Store.save"), normalise) in edges
    assert ("calls", "pkg/store.py", "load", "save", store_py("Store.load"), store_py("Store.save")) in edges
    assert ("calls", "web/app.js", "main", "render", f"code_entities/{entity_id(name, 'web/app.js', 'main')}",
            render) in edges
    imports = {(row[1], row[3]): (row[4], row[5]) for row in edges if row[0] == "imports"}
    assert imports[("pkg/store.py", "pkg.util")] == (f"files/{name}__pkg_store_py", f"files/{name}__pkg_util_py")
    assert imports[("web/app.js", "./view")] == (f"files/{name}__web_app_js", f"files/{name}__web_view_js")
    assert imports[("pkg/util.py", "os")][1].startswith("symbol_nodes/")

    # Every entity hangs off its file vertex, keyed as the graph store keys its own edges.
    contains = graph._aql_list("FOR c IN file_contains FILTER c.repo == @repo RETURN c._key", {"repo": name})
    assert len(contains) == 12
    triples = [(row[0], entity_id(name, row[0], row[1]), name) for row in graph._aql_list(
        "FOR e IN code_entities FILTER e.repo == @repo RETURN [e.file, e.qualified_name]", {"repo": name})]
    assert graph.add_file_contains_edges_batch(triples) == 12
    assert graph.db.collection("file_contains").count() == 12
    # "a b.py" and "a_b.py" share one file vertex: the key rule maps both to "a_b_py".
    assert sorted(graph.get_indexed_file_paths(name)) == ["README.md", "a b.py", "pkg/store.py", "pkg/util.py",
                                                          "web/app.js", "web/view.js"]

    points = await point_files(vectors, name)
    assert sorted(str(point.id) for point in points) == sorted(
        f"{uuid.UUID(row)}" for row in graph._aql_list("FOR e IN code_entities RETURN e._key"))
    assert {point.payload["lock_token"] for point in points} == {token}
    assert {point.payload["sparse_profile"] for point in points} == {"v1"}
    state = graph.load_change_detection_state(name)
    assert state["root_hash"] and "pkg/store.py" in state["stat_cache"]


async def test_unchanged_reindex_reads_and_writes_nothing(stores, repository, monkeypatch):
    graph, _ = stores
    pipeline = IndexingPipeline(repository.name)
    await locked(pipeline, repository)
    fenced_at = graph.db.collection("repos").get(repository.name)["lock_fenced_at"]
    state = graph.load_change_detection_state(repository.name)

    def no_reading(*args, **kwargs):
        raise AssertionError("an unchanged file was read")

    monkeypatch.setattr(type(repository), "read_bytes", no_reading)
    summary, _ = await locked(pipeline, repository)
    assert {key: summary[key] for key in ("files_changed", "files_hashed", "files_indexed", "files_removed",
                                          "entities_written", "relationships_written")} == {
        "files_changed": 0, "files_hashed": 0, "files_indexed": 0, "files_removed": 0, "entities_written": 0,
        "relationships_written": 0}
    assert graph.db.collection("repos").get(repository.name)["lock_fenced_at"] == fenced_at
    assert graph.load_change_detection_state(repository.name) == state


async def test_a_file_name_that_is_not_utf8_does_not_keep_the_state_from_being_stored(stores, repository):
    graph, _ = stores
    with open(os.path.join(os.fsencode(repository), b"caf\xe9.py"), "w") as out:
        out.write("def latin():\n    return 1\n")
    pipeline = IndexingPipeline(repository.name)
    await locked(pipeline, repository)
    assert graph.load_change_detection_state(repository.name) is not None
    summary, _ = await locked(pipeline, repository)
    assert (summary["files_changed"], summary["files_hashed"]) == (0, 0)


async def test_changes_reindex_only_the_changed_files_and_drop_what_went(stores, repository):
    graph, vectors = stores
    name = repository.name
    pipeline = IndexingPipeline(name)
    await locked(pipeline, repository)
    untouched = graph.db.collection("code_entities").get(entity_id(name, "web/view.js", "render"))

    write_tree(repository, {
        "pkg/store.py": "class Store:\n    def save(self, item):\n        return item\n",   # load() and the import go
        "pkg/extra.go": "package pkg\nfunc Extra() {}\n",
    })
    (repository / "README.md").write_bytes(b"# Shop\0binary now\n")
    (repository / "a_b.py").unlink()
    (repository / "web" / "app.js").unlink()
    summary, _ = await locked(pipeline, repository)

    # "a b.py" shares its file vertex with the removed "a_b.py", so it is written again.
    assert (summary["files_changed"], summary["files_indexed"], summary["files_removed"]) == (4, 3, 2)
    assert not [row for row in graph_entities(graph, name) if row[0] == "README.md"]
    entities = graph_entities(graph, name)
    assert ("pkg/store.py", "method", "load") not in entities
    assert ("pkg/store.py", "import", "from pkg.util import normalise") not in entities
    assert not [row for row in entities if row[0] in ("a_b.py", "web/app.js")]
    assert ("pkg/extra.go", "function", "Extra") in entities and ("a b.py", "function", "spaced") in entities
    assert graph.db.collection("code_entities").get(entity_id(name, "web/view.js", "render"))["_rev"] == untouched["_rev"]
    assert not [row for row in relationships(graph, name) if row[1] in ("pkg/store.py", "web/app.js")]
    assert "a b.py" in graph.get_indexed_file_paths(name)
    contains_spaced = graph._aql_list("FOR c IN file_contains FILTER c._to == @to RETURN c._from",
                                      {"to": f"code_entities/{entity_id(name, 'a b.py', 'spaced')}"})
    assert contains_spaced == [f"files/{name}__a_b_py"]

    keys = set(graph._aql_list("FOR e IN code_entities FILTER e.repo == @repo RETURN e._key", {"repo": name}))
    assert {str(point.id) for point in await point_files(vectors, name)} == keys


# What differs between two runs over the same files: revisions, times and the lock that wrote.
RUN_FIELDS = {"_rev", "indexed_at", "metadata_updated_at", "lock_token", "lock_owner_id"}


async def stored_state(graph, vectors, repo_name):
    """Every document of the test's database and every point of the repository, without RUN_FIELDS."""
    def kept(document):
        return {key: value for key, value in document.items() if key not in RUN_FIELDS}

    state = {}
    for collection in graph.db.collections():
        if not collection["system"] and collection["name"] not in ("change_detection_state", "repos"):
            rows = graph._aql_list("FOR d IN @@c SORT d._key RETURN d", {"@c": collection["name"]})
            state[collection["name"]] = [kept(row) for row in rows]
    # A module no file imports any more keeps its symbol until the graph store's orphan clean-up.
    reached = {end for edge in state["relationships"] for end in (edge["_from"], edge["_to"])}
    state["symbol_nodes"] = [symbol for symbol in state["symbol_nodes"] if symbol["_id"] in reached]
    state["points"] = sorted((str(point.id), sorted(kept(point.payload).items(), key=repr))
                             for point in await point_files(vectors, repo_name))
    return state


async def test_a_module_no_file_imports_any_more_loses_its_symbol_on_reindex(stores, repository):
    graph, _ = stores
    pipeline = IndexingPipeline(repository.name)
    await locked(pipeline, repository)

    def module_symbols():
        return graph._aql_list("FOR s IN symbol_nodes FILTER s.repo == @repo SORT s.name RETURN s.name",
                               {"repo": repository.name})

    assert "os" in module_symbols()
    write_tree(repository, {"a b.py": "import os\n\ndef spaced():\n    return os.sep\n"})
    await locked(pipeline, repository)
    write_tree(repository, {"pkg/util.py": "def normalise(item):\n    return item\n"})
    await locked(pipeline, repository)
    assert "os" in module_symbols()     # "a b.py" still imports it
    write_tree(repository, {"a b.py": "def spaced():\n    return 1\n"})
    await locked(pipeline, repository)
    assert "os" not in module_symbols()

    # A module that appears in the tree takes over its importers, whose files did not change.
    write_tree(repository, {"pkg/uses.py": "import helpers\n\ndef go():\n    return helpers.run()\n"})
    await locked(pipeline, repository)
    assert "helpers" in module_symbols()
    write_tree(repository, {"helpers.py": "def run():\n    return 1\n"})
    await locked(pipeline, repository)
    assert "helpers" not in module_symbols()


async def test_a_reindex_after_every_file_changed_stores_what_a_fresh_index_stores(stores, repository):
    graph, vectors = stores
    name = repository.name
    pipeline = IndexingPipeline(name)
    await locked(pipeline, repository)
    # Definitions go, come and move; calls and imports change their targets.
    write_tree(repository, {
        "pkg/__init__.py": "# the shop\n",
        "pkg/store.py": "from pkg.util import tidy\n\nclass Store:\n    def save(self, item):\n"
                        "        return tidy(item)\n",
        "pkg/util.py": "import sys\n\ndef tidy(item):\n    return str(item)\n\ndef normalise(item):\n"
                       "    return tidy(item)\n",
        "web/app.js": "import { draw } from './view';\nexport function main() { return draw(); }\n",
        "web/view.js": "export function draw() { return render(); }\nexport function render() { return 2; }\n",
        "a b.py": "def spaced():\n    return underscored()\n",
        "a_b.py": "def underscored():\n    return 3\n",
        "README.md": "# Shop\n\nA bigger shop.\n",
    })
    summary, _ = await locked(pipeline, repository)
    assert summary["files_changed"] == 8
    reindexed = await stored_state(graph, vectors, name)
    assert any(row.get("to_name") == "tidy" for row in reindexed["relationships"])

    graph.clear_repo_index_data(name)
    await vectors.delete_by_repo(name)
    await locked(pipeline, repository)
    assert await stored_state(graph, vectors, name) == reindexed


async def test_a_superseded_lock_cannot_index(stores, repository, settings, monkeypatch):
    from quillomar.storage.arango import StaleFenceTokenError
    from quillomar.storage.redis import IndexLock, get_redis

    # Under best-effort enforcement a lost lock only warns: the graph's fence is what refuses.
    monkeypatch.setattr(settings, "lock_enforcement", "best_effort")
    pipeline = IndexingPipeline(repository.name)
    redis = await get_redis()
    async with IndexLock(redis, repository.name) as stalled:
        # The stalled holder's lock expires and a new holder indexes the repository.
        await redis.client.delete(f"lock:index:{repository.name}")
        await locked(pipeline, repository)
        (repository / "pkg" / "util.py").write_text("def other():\n    pass\n")
        with pytest.raises(StaleFenceTokenError):
            await pipeline.index_file(repository / "pkg" / "util.py", repo_root=repository, lock=stalled)
    assert [row for row in graph_entities(stores[0], repository.name) if row[0] == "pkg/util.py"] == [
        ("pkg/util.py", "import", "import os"), ("pkg/util.py", "function", "normalise")]


@pytest.mark.parametrize("enforcement", ["strict", "best_effort"])
@pytest.mark.parametrize("stale_call", [
    lambda pipeline, repo, lock: pipeline.remove_file("pkg/util.py", lock=lock),
    lambda pipeline, repo, lock: pipeline.index_file(repo / "pkg" / "util.py", repo_root=repo, lock=lock),
], ids=["remove", "index emptied file"])
async def test_a_superseded_lock_cannot_delete(stores, repository, settings, monkeypatch, enforcement, stale_call):
    from quillomar.storage.redis import IndexLock, LockLostError, get_redis

    monkeypatch.setattr(settings, "lock_enforcement", enforcement)
    graph, vectors = stores
    name = repository.name
    pipeline = IndexingPipeline(name)
    redis = await get_redis()
    async with IndexLock(redis, name) as stalled:
        await stalled.assert_held()  # its last check lies within the verify interval
        # The stalled holder's lock expires and a new holder indexes the repository.
        await redis.client.delete(f"lock:index:{name}")
        await locked(pipeline, repository)
        stored = [row for row in graph_entities(graph, name) if row[0] == "pkg/util.py"]
        (repository / "pkg" / "util.py").write_text("")  # nothing left to write, only to delete
        with pytest.raises(LockLostError):
            await stale_call(pipeline, repository, stalled)
    assert stored and [row for row in graph_entities(graph, name) if row[0] == "pkg/util.py"] == stored
    assert [point for point in await point_files(vectors, name) if point.payload["file"] == "pkg/util.py"]


async def test_a_failed_write_behind_the_batches_fails_the_run(stores, repository, monkeypatch):
    class RefusingBaselines:
        def upsert_batch(self, files):
            raise RuntimeError("baseline store refused the batch")

    pipeline = IndexingPipeline(repository.name)
    monkeypatch.setattr(pipeline, "_baselines", RefusingBaselines)
    with pytest.raises(RuntimeError, match="baseline store refused"):
        await locked(pipeline, repository, vectors=False)


async def test_watcher_calls_index_and_remove_one_file(stores, repository):
    graph, vectors = stores
    name = repository.name
    pipeline = IndexingPipeline(name)
    await locked(pipeline, repository)

    (repository / "pkg" / "util.py").write_text("def normalise(item):\n    return item\n\ndef clean(item):\n"
                                                "    return normalise(item)\n")
    result = await pipeline.index_file(repository / "pkg" / "util.py", repo_root=repository)
    assert result == {"file": "pkg/util.py", "status": "indexed", "chunks": 2, "language": "python"}
    assert [row for row in graph_entities(graph, name) if row[0] == "pkg/util.py"] == [
        ("pkg/util.py", "function", "normalise"), ("pkg/util.py", "function", "clean")]
    assert [row[2:4] for row in relationships(graph, name) if row[1] == "pkg/util.py"] == [("clean", "normalise")]

    assert await pipeline.remove_file("pkg/util.py") == {"file": "pkg/util.py", "status": "removed", "removed": 2}
    assert not [row for row in graph_entities(graph, name) if row[0] == "pkg/util.py"]
    assert not [point for point in await point_files(vectors, name) if point.payload["file"] == "pkg/util.py"]
    assert (await pipeline.index_file(repository / "logo.bin", repo_root=repository))["status"] == "skipped"


@pytest.mark.parametrize("spoil", [
    lambda path: path.write_bytes(b"def normalise(item):\0\n"),
    lambda path: path.write_text("x = 1\n" * 200_000),
    lambda path: path.unlink(),
], ids=["binary", "too large", "gone"])
async def test_watcher_index_of_a_file_that_can_no_longer_be_read_drops_its_entities(stores, repository, spoil):
    graph, vectors = stores
    name = repository.name
    pipeline = IndexingPipeline(name)
    await locked(pipeline, repository)
    assert [row for row in graph_entities(graph, name) if row[0] == "pkg/util.py"]

    spoil(repository / "pkg" / "util.py")
    result = await pipeline.index_file(repository / "pkg" / "util.py", repo_root=repository)
    assert result == {"file": "pkg/util.py", "status": "skipped", "chunks": 0, "removed": 2}
    assert not [row for row in graph_entities(graph, name) if row[0] == "pkg/util.py"]
    assert not [point for point in await point_files(vectors, name) if point.payload["file"] == "pkg/util.py"]


async def test_commit_history_is_processed_until_the_head_commit_is_stored(stores, repository):
    graph, _ = stores
    name = repository.name
    git(repository, "add", "-A")
    git(repository, "commit", "-q", "-m", "Shop: store and views")
    pipeline = IndexingPipeline(name)

    first = await pipeline.index_repository(repository)
    assert first["commits_processed"] is True
    head = graph._aql_list("FOR c IN commits FILTER c.repo == @repo RETURN c.message", {"repo": name})
    assert [message.strip() for message in head] == ["Shop: store and views"]
    assert (await pipeline.index_repository(repository))["commits_processed"] is False

    (repository / "pkg" / "util.py").write_text("def normalise(item):\n    return item\n")
    git(repository, "commit", "-q", "-am", "Util: no os")
    again = await pipeline.index_repository(repository)
    assert (again["files_indexed"], again["commits_processed"]) == (1, True)
    assert graph._aql_list("FOR c IN commits FILTER c.repo == @repo COLLECT WITH COUNT INTO n RETURN n",
                           {"repo": name}) == [2]


@pytest.mark.parametrize("name", ["my project", "team/web", "café", "x" * 300])
async def test_a_repository_name_no_graph_key_can_hold_is_refused_before_anything_is_written(stores, repository,
                                                                                             name):
    graph, vectors = stores
    with pytest.raises(ValueError, match="cannot key a graph document"):
        await locked(IndexingPipeline(name), repository)
    assert graph.count_entities(name) == 0
    assert not await point_files(vectors, name)


async def test_reader_processes_make_the_vectors_this_process_makes(stores, repository, settings, monkeypatch):
    """With many files the reader processes embed beside parsing, as this process would (with a
    sparse text limit of the test's own, and the dimension of the service in use, made before the
    setting changed): the points get, bit for bit, the vectors made here."""
    from quillomar.embeddings import get_embedding_service
    from quillomar.indexer import pipeline as pipeline_module
    from quillomar.indexer import reading
    from quillomar.sparse import reset_sparse_service

    graph, vectors = stores
    monkeypatch.setattr(settings, "sparse_max_text_chars", 40)
    reset_sparse_service()
    dimension = get_embedding_service().dimension
    monkeypatch.setattr(settings, "embedding_dimension", dimension // 2)
    made_here, written = [], {}
    monkeypatch.setattr(pipeline_module, "entity_vectors",
                        lambda entities: made_here.append(len(entities)) or reading.entity_vectors(entities))

    def recorded(entities, parts):
        dense, sparse = pipeline_module_point_vectors(entities, parts)
        for entity, one, other in zip(entities, dense, sparse, strict=True):
            written[entity["id"]] = (struct.pack(f"{len(one)}d", *one), other, entity["sparse_profile"],
                                     {key: entity.get(key) for key in ("sparse_truncated", "sparse_used_chars")})
        return dense, sparse

    pipeline_module_point_vectors = pipeline_module.point_vectors
    monkeypatch.setattr(pipeline_module, "point_vectors", recorded)
    pipeline = IndexingPipeline(repository.name)

    async def vectors_written(pool_threshold):
        monkeypatch.setattr(reading, "POOL_THRESHOLD", pool_threshold)
        graph.clear_repo_index_data(repository.name)
        await vectors.delete_by_repo(repository.name)
        written.clear()
        await locked(pipeline, repository)
        return dict(written)

    try:
        in_workers = await vectors_written(pool_threshold=1)
        assert made_here == []
        in_this_process = await vectors_written(pool_threshold=10_000)
        assert made_here
    finally:
        reset_sparse_service()
    assert in_workers == in_this_process
    assert {len(dense) for dense, *_ in in_workers.values()} == {8 * dimension}
    assert any(report["sparse_truncated"] for *_, report in in_workers.values())


async def test_an_embedding_service_a_host_plugs_in_is_asked_one_text_at_a_time(stores, repository, monkeypatch):
    """A host's own embedding service offers `encode_single_async` alone: the pipeline embeds
    through it, in this process, and its vectors are the points' vectors."""
    from quillomar import embeddings

    class HostService:
        dimension = embeddings.get_embedding_service().dimension

        async def encode_single_async(self, text: str) -> list[float]:
            return [1.0] + [0.0] * (self.dimension - 1)

    graph, vectors = stores
    monkeypatch.setattr(embeddings, "get_embedding_service", lambda: HostService())
    await locked(IndexingPipeline(repository.name), repository)
    points, _ = await vectors.client.scroll(vectors._collection, limit=1000, with_vectors=True,
                                            scroll_filter=repository_filter(repository.name))
    assert points and {point.vector["dense"][0] for point in points} == {1.0}
