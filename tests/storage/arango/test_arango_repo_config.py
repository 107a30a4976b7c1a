"""Repository configuration documents, and how they share the document with the fencing fields."""
import pytest
from arango.exceptions import DocumentRevisionError

import quillomar.storage.arango as arango_module

OPTIONAL_FIELDS = ["path", "ingest_commits", "summarize_commits", "embed_commits", "commit_limit", "last_commit_sha",
                   "last_embedded_commit_sha", "last_summarized_commit_sha", "indexed_at", "version_stamp",
                   "generations"]


def fields(doc):
    return {k: v for k, v in doc.items() if k not in ("_id", "_rev")}


@pytest.fixture
def repos(db):
    return db.collection("repos")


def fenced_write(client, repo, token, owner):
    client.upsert_entities_with_fencing(repo, [{"id": f"{repo}-e", "name": "e", "repo": repo}], token, owner)


class TestWrite:
    def test_name_alone_inserts_key_and_name(self, client, repos):
        written = client.upsert_repo_config("my repo")
        assert written == {"_key": "my_repo", "name": "my repo"}
        assert fields(repos.get("my_repo")) == written

    def test_every_field_by_position_in_signature_order(self, client, repos):
        values = ["/src/r", True, False, True, 50, "c3", "c2", "c1", "2024-05-01T10:00:00Z", {"core": "1.2"},
                  [{"kind": "dense", "generation": 4}]]
        written = client.upsert_repo_config("r", *values)
        assert list(written) == ["_key", "name"] + OPTIONAL_FIELDS
        assert fields(repos.get("r")) == {"_key": "r", "name": "r", **dict(zip(OPTIONAL_FIELDS, values))}

    def test_false_zero_and_empty_are_written_and_none_keeps(self, client, repos):
        client.upsert_repo_config("r", path="/src/r", ingest_commits=True, commit_limit=30, last_commit_sha="c1")
        written = client.upsert_repo_config("r", path="", ingest_commits=False, commit_limit=0)
        stored = repos.get("r")
        assert (stored["path"], stored["ingest_commits"], stored["commit_limit"]) == ("", False, 0)
        assert stored["last_commit_sha"] == "c1"
        assert written["_rev"] != stored["_rev"]  # the map as read, with the new values applied

    def test_names_sharing_a_key_share_the_document_and_keep_the_first_name(self, client, repos):
        client.upsert_repo_config("team/app", path="/a")
        client.upsert_repo_config("team_app", commit_limit=5)
        assert repos.count() == 1
        assert fields(repos.get("team_app")) == {"_key": "team_app", "name": "team/app", "path": "/a",
                                                 "commit_limit": 5}

    def test_nested_maps_are_merged_by_the_partial_update(self, client, repos):
        client.upsert_repo_config("r", version_stamp={"core": "1", "schema": 2})
        client.upsert_repo_config("r", version_stamp={"core": "2"})
        assert repos.get("r")["version_stamp"] == {"core": "2", "schema": 2}

    def test_keeps_the_fencing_fields(self, client, repos):
        fenced_write(client, "r", 7, "owner-a")
        fence = {k: repos.get("r")[k] for k in ("last_lock_token", "last_lock_owner_id", "lock_fenced_at")}
        client.upsert_repo_config("r", path="/src/r", embed_commits=True)
        stored = repos.get("r")
        assert {k: stored[k] for k in fence} == fence
        assert (stored["path"], stored["embed_commits"]) == ("/src/r", True)

    def test_a_fenced_write_between_read_and_write_is_not_undone(self, client, repos, monkeypatch):
        fenced_write(client, "r", 7, "a")
        real_get = type(repos).get

        def get_then_fence(collection, key, *args, **kwargs):
            doc = real_get(collection, key, *args, **kwargs)
            if collection.name == "repos":
                fenced_write(client, "r", 8, "b")
            return doc

        monkeypatch.setattr(type(repos), "get", get_then_fence)
        with pytest.raises(DocumentRevisionError):
            client.upsert_repo_config("r", path="/late")
        monkeypatch.undo()
        stored = repos.get("r")
        assert (stored["last_lock_token"], stored["last_lock_owner_id"]) == (8, "b")
        assert "path" not in stored

    def test_a_later_fenced_write_keeps_the_configuration(self, client, repos):
        client.upsert_repo_config("r", path="/src/r", commit_limit=9)
        fenced_write(client, "r", 3, None)
        stored = repos.get("r")
        assert (stored["path"], stored["commit_limit"], stored["last_lock_token"]) == ("/src/r", 9, 3)

    def test_a_name_that_is_not_text_is_a_type_error(self, client):
        with pytest.raises(TypeError):
            client.upsert_repo_config(42)


class TestReadDeleteList:
    def test_round_trip(self, client):
        client.upsert_repo_config("r", path="/src/r")
        stored = client.get_repo_config("r")
        assert fields(stored) == {"_key": "r", "name": "r", "path": "/src/r"}
        assert stored["_id"] == "repos/r" and stored["_rev"]
        assert client.delete_repo_config("r") is True
        assert client.get_repo_config("r") is None
        assert client.delete_repo_config("r") is False

    def test_delete_forgets_the_fencing_token(self, client):
        fenced_write(client, "r", 9, "a")
        assert client.delete_repo_config("r") is True
        fenced_write(client, "r", 1, "b")  # a lower token is accepted once the document is gone

    def test_list_repos(self, client):
        assert client.list_repos() == []
        for name in ("a", "b/c"):
            client.upsert_repo_config(name)
        assert sorted(doc["name"] for doc in client.list_repos()) == ["a", "b/c"]

    def test_without_a_connection(self):
        unconnected = arango_module.ArangoClient()
        assert unconnected.list_repos() == []
        for call in (lambda: unconnected.get_repo_config("r"), lambda: unconnected.upsert_repo_config("r"),
                     lambda: unconnected.delete_repo_config("r")):
            with pytest.raises(RuntimeError, match=r"ArangoDB not connected\. Call connect\(\) first\."):
                call()

    def test_a_failed_listing_is_an_empty_list(self, client, faults):
        client.upsert_repo_config("r")
        faults(query=lambda text: "repos" in text)
        assert client.list_repos() == []
