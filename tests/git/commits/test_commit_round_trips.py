"""Ingestion's requests to the graph store: a batch of commits costs two queries, however many
files and entities its commits touch, and the bulk writes store exactly what the calls commit by
commit and file by file store."""
from __future__ import annotations

import importlib

import pytest
from driver_requests import record_requests

EDGE_COLLECTIONS = ("commits", "files", "commit_touches", "modified_in")


def store_entities(arango, repo, paths, per_file=5):
    arango.db.collection("code_entities").insert_many([
        {"_key": f"{path.replace('/', '_')}-{n}", "id": f"{path.replace('/', '_')}-{n}", "name": f"f{n}",
         "file": path, "repo": repo} for path in paths for n in range(per_file)])


def graph_of(db):
    return {name: sorted((doc for doc in db.aql.execute(f"FOR d IN {name} RETURN UNSET(d, '_rev', '_id')")),
                         key=lambda doc: doc["_key"]) for name in EDGE_COLLECTIONS}


def file_by_file_client():
    """The graph store's client under another class: ingestion calls it commit by commit, file by file."""
    graph = importlib.import_module("quillomar.storage.arango")
    client = type("FileByFile", (graph.ArangoClient,), {})()
    client.connect()
    return client


@pytest.fixture
def linear_with_entities(arango, make_linear):
    repo = make_linear(6)
    store_entities(arango, "linear", [f"src/file{i}.py" for i in range(6)] + ["shared.txt"])
    return repo


@pytest.mark.parametrize("batch_size, queries", [(10, 2), (4, 4), (1, 12)])
async def test_a_batch_of_commits_costs_two_queries(commits, arango, linear_with_entities, monkeypatch, batch_size,
                                                    queries):
    sent = record_requests(monkeypatch)
    stats = await commits.CommitProcessor(linear_with_entities.root).ingest_commits(batch_size=batch_size)
    assert (stats["commits_ingested"], stats["errors"]) == (6, 0)
    assert [(method, path.split("/")[0]) for method, path in sent] == [("POST", "cursor")] * queries
    assert arango.db.collection("modified_in").count() == 6 * 10  # two files of five entities each


async def test_bulk_edges_match_the_calls_file_by_file(commits, arango, repo, monkeypatch, settings):
    store_entities(arango, "shop", ["app/main.py", "app/feature.py", "app/extra.py", "README.md"], per_file=3)
    arango.upsert_entity({"id": "elsewhere", "name": "x", "file": "app/main.py", "repo": "other"})
    sent = record_requests(monkeypatch)
    await commits.CommitProcessor(repo.root).ingest_commits()
    in_bulk, bulk_requests = graph_of(arango.db), len(sent)

    file_by_file = file_by_file_client()
    for name in EDGE_COLLECTIONS:
        arango.db.collection(name).truncate()
    monkeypatch.setattr(commits, "get_arango", lambda: file_by_file)
    sent.clear()
    await commits.CommitProcessor(repo.root).ingest_commits()
    assert len(sent) > bulk_requests  # two calls per file, not two queries per batch
    assert graph_of(arango.db) == in_bulk
    assert len(in_bulk["modified_in"]) > 0
    file_by_file.close()


async def test_a_whole_run_reads_ahead_and_writes_each_batch(commits, arango, linear_with_entities, monkeypatch):
    sent = record_requests(monkeypatch)
    stats = await commits.CommitProcessor(linear_with_entities.root).process_commits(summarize=True,
                                                                                     embed_commits=True)
    assert (stats["commits_processed"], stats["commits_summarized"], stats["commits_embedded"]) == (6, 6, 6)
    kinds = {}
    for method, path in sent:
        kinds[(method, path.split("/")[0])] = kinds.get((method, path.split("/")[0]), 0) + 1
    # per stage one read of the stored documents ahead; the ingested batch's two queries and the
    # summarised batch's one; then one count
    assert kinds == {("POST", "cursor"): 3 + 2 + 1 + 1}


@pytest.mark.parametrize("stage, written", [("summarize_commits", "summary"), ("embed_missing_commits", "embedding")])
async def test_a_batch_of_summaries_that_cannot_be_written_at_once_is_written_commit_by_commit(
        commits, arango, linear_with_entities, llm, embedder, monkeypatch, stage, written):
    processor = commits.CommitProcessor(linear_with_entities.root)
    await processor.ingest_commits()
    graph = importlib.import_module("quillomar.storage.arango")
    monkeypatch.setattr(graph.ArangoClient, "_update_commit_summaries", lambda self, changes: False)
    sent = record_requests(monkeypatch)
    stats = await getattr(processor, stage)(batch_size=4)
    assert (stats["commits_" + ("summarized" if written == "summary" else "embedded")], stats["errors"]) == (6, 0)
    assert sum(1 for method, _ in sent if method == "PATCH") == 6
    assert all(doc[written] for doc in arango.db.collection("commits").all())


async def test_a_failed_read_ahead_leaves_each_commit_its_own_read(commits, arango, repo, monkeypatch, llm):
    await commits.CommitProcessor(repo.root).ingest_commits()
    graph = importlib.import_module("quillomar.storage.arango")
    monkeypatch.setattr(graph.ArangoClient, "_get_commits", lambda self, shas, repo=None: 1 / 0)
    stats = await commits.CommitProcessor(repo.root).summarize_commits()
    assert (stats["commits_summarized"], stats["errors"]) == (5, 0)


LATER_STAGES = [("kept", [0.5]), ("", []), (None, [0.25]), ("kept too", None), (0, {})]


async def test_ingesting_again_keeps_what_later_stages_stored_as_file_by_file(commits, arango,
                                                                             linear_with_entities, monkeypatch):
    history = linear_with_entities.history()
    file_by_file = file_by_file_client()
    results = []
    for client in (arango, file_by_file):
        for name in EDGE_COLLECTIONS:
            arango.db.collection(name).truncate()
        monkeypatch.setattr(commits, "get_arango", lambda client=client: client)
        processor = commits.CommitProcessor(linear_with_entities.root)
        await processor.ingest_commits()
        for sha, (summary, embedding) in zip(history, LATER_STAGES):
            arango.db.collection("commits").update({"_key": f"linear__{sha}", "summary": summary,
                                                    "embedding": embedding})
        await processor.ingest_commits()
        results.append(graph_of(arango.db))
    file_by_file.close()
    assert results[0] == results[1]
    kept = {doc["commit_sha"]: (doc["summary"], doc["embedding"]) for doc in results[0]["commits"]}
    assert [kept[sha] for sha in history[:5]] == [("kept", [0.5]), (None, None), (None, [0.25]),
                                                  ("kept too", None), (None, None)]


async def test_a_commit_the_batch_cannot_store_fails_alone(commits, arango, linear_with_entities, log):
    history = linear_with_entities.history()
    # Its legacy document holds the same repository and commit id, which the unique index refuses twice.
    arango.db.collection("commits").insert({"_key": history[2], "commit_sha": history[2], "repo": "linear"})
    stats = await commits.CommitProcessor(linear_with_entities.root).ingest_commits()
    assert (stats["commits_ingested"], stats["errors"]) == (5, 1)
    assert any(level == "WARNING" and f"Error ingesting commit {history[2]}" in message for level, message in log())
    stored = {doc["_key"] for doc in arango.db.collection("commits").all()}
    assert stored == {f"linear__{sha}" for sha in history if sha != history[2]} | {history[2]}
    assert arango.db.collection("modified_in").count() == 5 * 10
