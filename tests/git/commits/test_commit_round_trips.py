"""Ingestion's requests to the graph store: a commit costs a fixed handful, however many files and
entities it touches, and the bulk writes store exactly what the calls file by file store."""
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


@pytest.fixture
def linear_with_entities(arango, make_linear):
    repo = make_linear(6)
    store_entities(arango, "linear", [f"src/file{i}.py" for i in range(6)] + ["shared.txt"])
    return repo


async def test_a_commit_costs_its_document_and_two_queries(commits, arango, linear_with_entities, monkeypatch):
    sent = record_requests(monkeypatch)
    stats = await commits.CommitProcessor(linear_with_entities.root).ingest_commits()
    assert stats["commits_ingested"] == 6
    per_commit = [("GET", "document"), ("POST", "document"), ("POST", "cursor"), ("POST", "cursor")]
    assert [(method, path.split("/")[0]) for method, path in sent] == per_commit * 6
    assert arango.db.collection("modified_in").count() == 6 * 10  # two files of five entities each


async def test_bulk_edges_match_the_calls_file_by_file(commits, arango, repo, monkeypatch, settings):
    store_entities(arango, "shop", ["app/main.py", "app/feature.py", "app/extra.py", "README.md"], per_file=3)
    arango.upsert_entity({"id": "elsewhere", "name": "x", "file": "app/main.py", "repo": "other"})
    sent = record_requests(monkeypatch)
    await commits.CommitProcessor(repo.root).ingest_commits()
    in_bulk, bulk_requests = graph_of(arango.db), len(sent)

    graph = importlib.import_module("quillomar.storage.arango")

    class FileByFile(graph.ArangoClient):
        """The graph store's client under another class: ingestion calls it file by file."""

    file_by_file = FileByFile()
    file_by_file.connect()
    for name in EDGE_COLLECTIONS:
        arango.db.collection(name).truncate()
    monkeypatch.setattr(commits, "get_arango", lambda: file_by_file)
    sent.clear()
    await commits.CommitProcessor(repo.root).ingest_commits()
    assert len(sent) > bulk_requests  # two calls per file, not two queries per commit
    assert graph_of(arango.db) == in_bulk
    assert len(in_bulk["modified_in"]) > 0
    file_by_file.close()


async def test_a_whole_run_reads_ahead_and_writes_each_commit(commits, arango, linear_with_entities, monkeypatch):
    sent = record_requests(monkeypatch)
    stats = await commits.CommitProcessor(linear_with_entities.root).process_commits(summarize=True,
                                                                                     embed_commits=True)
    assert (stats["commits_processed"], stats["commits_summarized"], stats["commits_embedded"]) == (6, 6, 6)
    kinds = {}
    for method, path in sent:
        kinds[(method, path.split("/")[0])] = kinds.get((method, path.split("/")[0]), 0) + 1
    # per commit: its document's read and write when ingested and when its summary is recorded, and
    # its edges' two queries; per stage one read of the stored documents ahead; then one count
    assert kinds == {("GET", "document"): 12, ("POST", "document"): 6, ("PATCH", "document"): 6,
                     ("POST", "cursor"): 12 + 3 + 1}


async def test_a_failed_read_ahead_leaves_each_commit_its_own_read(commits, arango, repo, monkeypatch, llm):
    await commits.CommitProcessor(repo.root).ingest_commits()
    graph = importlib.import_module("quillomar.storage.arango")
    monkeypatch.setattr(graph.ArangoClient, "_get_commits", lambda self, shas, repo=None: 1 / 0)
    stats = await commits.CommitProcessor(repo.root).summarize_commits()
    assert (stats["commits_summarized"], stats["errors"]) == (5, 0)
