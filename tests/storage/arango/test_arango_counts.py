"""Counts and statistics of the graph."""
import pytest


@pytest.fixture
def counted(client):
    for key, repo in [("a1", "alpha"), ("a2", "alpha"), ("b1", "beta"), ("n1", None), ("e1", ""), ("x1", 7)]:
        entity = {"id": key, "name": key}
        if repo is not None:
            entity["repo"] = repo
        client.upsert_entity(entity)
    client.upsert_entity({"id": "z1", "repo": None})
    return client


def test_empty_collection(client):
    assert client.count_entities() == 0
    assert client.count_entities("alpha") == 0
    assert client.get_entity_counts_by_repo() == {}


@pytest.mark.parametrize("repo, expected", [(None, 7), ("alpha", 2), ("", 1), ("gamma", 0)])
def test_count_entities(counted, repo, expected):
    assert counted.count_entities(repo) == expected
    assert counted.count_entities(repo=repo) == expected


def test_counts_by_repo_bucket_missing_and_sort(counted):
    counts = counted.get_entity_counts_by_repo()
    assert counts == {"7": 1, "__missing__": 3, "alpha": 2, "beta": 1}
    assert list(counts) == ["7", "__missing__", "alpha", "beta"]


@pytest.mark.parametrize("repo, expected", [("alpha", {"alpha": 2}), ("", {"__missing__": 1}), ("gamma", {})])
def test_counts_by_repo_for_one_repository(counted, repo, expected):
    assert counted.get_entity_counts_by_repo(repo=repo) == expected


def test_stats(counted, db):
    db.collection("repos").insert({"_key": "alpha"})
    counted._ensure_symbol_node("S", "alpha")
    stats = counted.get_stats()
    assert stats == {"entities": 7, "symbol_nodes": 1, "commits": 0, "relationships": 0, "repos": 1}
    assert list(stats) == ["entities", "symbol_nodes", "commits", "relationships", "repos"]


def test_stats_needs_every_collection(client, db):
    db.delete_graph("code_graph")
    db.delete_collection("commits")
    with pytest.raises(Exception):
        client.get_stats()
