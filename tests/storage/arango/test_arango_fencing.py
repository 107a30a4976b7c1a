"""The fenced entity batch write: the stale-writer fence, decided and written by the server."""
from __future__ import annotations

import multiprocessing
import queue

import pytest

import quillomar.storage.arango as arango_module
from quillomar.storage.arango import StaleFenceTokenError

ABSENT = object()


def batch(*keys, **fields):
    return [{"id": key, "name": f"n-{key}", "file": "src/a.py", "repo": "r", **fields} for key in keys]


@pytest.fixture
def repos(db):
    return db.collection("repos")


@pytest.fixture
def entities(db):
    return db.collection("code_entities")


def store_fence(repos, token, owner, key="r", **other):
    doc = {"_key": key, "name": key, **other}
    if token is not ABSENT:
        doc["last_lock_token"] = token
    if owner is not ABSENT:
        doc["last_lock_owner_id"] = owner
    repos.insert(doc)


class TestDecisionTable:
    @pytest.mark.parametrize("stored_token, stored_owner, token, owner, stored_owner_after", [
        (7, "a", 7, "a", "a"),
        (7, "a", 7, None, None),
        (7, None, 7, "b", "b"),
        (7, None, 7, None, None),
        (7, "a", 8, "b", "b"),
        (7, "a", 1000, None, None),
        (ABSENT, ABSENT, 0, "a", "a"),
        (None, "a", 0, "b", "b"),
        ("7", "a", 7, "a", "a"),
    ])
    def test_accepted(self, client, repos, entities, stored_token, stored_owner, token, owner, stored_owner_after):
        store_fence(repos, stored_token, stored_owner, path="/src/r", version_stamp=3)
        assert client.upsert_entities_with_fencing("r", batch("e1", "e2"), token, owner) == 2
        doc = repos.get("r")
        assert (doc["last_lock_token"], doc["last_lock_owner_id"]) == (token, stored_owner_after)
        assert (doc["name"], doc["path"], doc["version_stamp"]) == ("r", "/src/r", 3)
        assert doc["lock_fenced_at"].endswith("Z")
        assert entities.count() == 2

    @pytest.mark.parametrize("stored_token, stored_owner, token, owner", [
        (7, "a", 6, "a"),      # lower token
        (7, None, 0, None),
        (7, "a", 7, "b"),      # equal token, another owner
        ("7", "a", 6, "a"),    # a stored text token is compared as a number
    ])
    def test_refused_batch_changes_nothing(self, client, repos, entities, stored_token, stored_owner, token, owner):
        store_fence(repos, stored_token, stored_owner)
        entities.insert({"_key": "e1", "name": "old"})
        before = repos.get("r")
        with pytest.raises(StaleFenceTokenError) as refused:
            client.upsert_entities_with_fencing("r", batch("e1", "e2"), token, owner)
        error = refused.value
        assert (error.repo, error.incoming_token, error.current_token) == ("r", token, 7)
        assert (error.incoming_owner_id, error.current_owner_id) == (owner, stored_owner)
        assert repos.get("r") == before
        assert entities.get("e1")["name"] == "old"
        assert entities.get("e2") is None

    def test_refusal_message_and_class(self, client, repos):
        store_fence(repos, 7, None)
        with pytest.raises(RuntimeError) as refused:
            client.upsert_entities_with_fencing(repo="r", entities=batch("e1"), lock_token=6, lock_owner_id="a")
        assert type(refused.value) is StaleFenceTokenError
        assert str(refused.value) == (
            "Stale fencing token rejected for repo 'r' (incoming=6, current=7, incoming_owner=a, current_owner=None)")

    def test_first_batch_creates_the_repository_document(self, client, repos):
        assert client.upsert_entities_with_fencing("my repo/x", batch("e1", "e2"), 0, "a") == 2
        doc = repos.get("my_repo_x")
        assert {k: doc[k] for k in ("_key", "name", "last_lock_token", "last_lock_owner_id")} == {
            "_key": "my_repo_x", "name": "my repo/x", "last_lock_token": 0, "last_lock_owner_id": "a"}
        assert set(doc) - {"_id", "_rev"} == {"_key", "name", "last_lock_token", "last_lock_owner_id",
                                             "lock_fenced_at"}
        assert doc["lock_fenced_at"].endswith("Z") and "T" in doc["lock_fenced_at"]

    def test_the_token_only_moves_up(self, client, repos):
        for token in (3, 5, 5):
            client.upsert_entities_with_fencing("r", batch("e1"), token, "a")
        with pytest.raises(StaleFenceTokenError):
            client.upsert_entities_with_fencing("r", batch("e1"), 4, "a")
        assert repos.get("r")["last_lock_token"] == 5


class TestBatchPreparation:
    def test_empty_batch_touches_nothing_whatever_the_token(self, client, repos):
        store_fence(repos, 7, "a", lock_fenced_at="2020-01-01T00:00:00.000Z")
        assert client.upsert_entities_with_fencing("r", [], 1, "b") == 0
        assert repos.get("r")["lock_fenced_at"] == "2020-01-01T00:00:00.000Z"

    @pytest.mark.parametrize("entities", [[], batch("e1")])
    def test_negative_token_is_refused_first(self, client, entities):
        with pytest.raises(ValueError, match="^lock_token must be non-negative$"):
            client.upsert_entities_with_fencing("r", entities, -1, "a")

    def test_a_map_without_key_refuses_the_whole_batch(self, client, repos, entities):
        store_fence(repos, 7, "a")
        before = repos.get("r")
        items = batch("e1", "e2") + [{"name": "keyless"}]
        with pytest.raises(ValueError, match=r"^entity must include 'id' or '_key'$"):
            client.upsert_entities_with_fencing("r", items, 8, "a")
        assert entities.count() == 0
        assert repos.get("r") == before

    def test_callers_maps_are_left_alone_and_keys_are_text(self, client, entities):
        items = [{"id": 42, "name": "answer"}, {"_key": "k", "name": "by key"}]
        copies = [dict(item) for item in items]
        assert client.upsert_entities_with_fencing("r", items, 1, None) == 2
        assert items == copies
        assert entities.get("42")["id"] == 42 and entities.get("k")["name"] == "by key"

    def test_rewrite_merges_into_stored_entities(self, client, entities):
        client.upsert_entities_with_fencing("r", [{"id": "e1", "name": "f", "start_line": 1}], 1, "a")
        client.upsert_entities_with_fencing("r", [{"id": "e1", "start_line": 9, "end_line": None}], 1, "a")
        doc = entities.get("e1")
        assert (doc["name"], doc["start_line"], doc["end_line"]) == ("f", 9, None)

    def test_a_batch_the_server_refuses_is_written_not_at_all(self, client, repos, entities):
        store_fence(repos, 7, "a")
        before = repos.get("r")
        with pytest.raises(Exception) as failed:
            client.upsert_entities_with_fencing("r", batch("e1", "e2") + batch("bad key"), 8, "a")
        assert not isinstance(failed.value, StaleFenceTokenError)
        assert entities.count() == 0
        assert repos.get("r") == before

    def test_not_connected(self):
        with pytest.raises(RuntimeError, match="not connected"):
            arango_module.ArangoClient().upsert_entities_with_fencing("r", batch("e1"), 1, "a")


# --- two writers in two processes ---------------------------------------------------------------

BATCH = 4


def _connected(database):
    from quillomar.config import settings
    settings.arango_db = database
    client = arango_module.ArangoClient()
    client.connect()
    return client


def _low_writer(database, token_low_first_written, high_accepted, results):
    """Writes with token 1 until refused often enough, noting whether token 2 was already in."""
    client = _connected(database)
    outcomes, refusals = [], 0
    for i in range(5000):
        high_was_in = high_accepted.is_set()
        items = batch(*(f"low-{i}-{j}" for j in range(BATCH)), batch_id=f"low-{i}")
        items.append({"id": "shared", "writer": "low"})
        try:
            client.upsert_entities_with_fencing("r", items, 1, "owner-low")
            accepted = True
        except StaleFenceTokenError:
            accepted = False
            refusals += 1
        outcomes.append((f"low-{i}", high_was_in, accepted))
        token_low_first_written.set()
        if refusals >= 25:
            break
    results.put(("low", outcomes))


def _high_writer(database, token_low_first_written, high_accepted, results):
    client = _connected(database)
    token_low_first_written.wait(60)
    outcomes = []
    for i in range(40):
        items = batch(*(f"high-{i}-{j}" for j in range(BATCH)), batch_id=f"high-{i}")
        items.append({"id": "shared", "writer": "high"})
        try:
            client.upsert_entities_with_fencing("r", items, 2, "owner-high")
            accepted = True
        except StaleFenceTokenError:
            accepted = False
        high_accepted.set()
        outcomes.append((f"high-{i}", True, accepted))
    results.put(("high", outcomes))


def test_two_processes_the_lower_token_loses_once_the_higher_is_in(client, database_name, entities, repos):
    context = multiprocessing.get_context("spawn")
    low_started, high_accepted, results = context.Event(), context.Event(), context.Queue()
    writers = [context.Process(target=target, args=(database_name, low_started, high_accepted, results))
               for target in (_low_writer, _high_writer)]
    for process in writers:
        process.start()
    outcomes = {}
    try:
        for _ in writers:
            name, rows = results.get(timeout=120)
            outcomes[name] = rows
    except queue.Empty:
        pytest.fail("a writer process did not report")
    finally:
        for process in writers:
            process.join(timeout=30)

    assert all(accepted for _, _, accepted in outcomes["high"])
    low = outcomes["low"]
    assert low[0][2], "the first low batch ran alone and must be accepted"
    assert not any(accepted for _, high_was_in, accepted in low if high_was_in)
    assert any(not accepted for _, _, accepted in low)

    accepted_batches = {batch_id for rows in outcomes.values() for batch_id, _, accepted in rows if accepted}
    stored = {}
    for doc in client._aql_dicts("FOR e IN code_entities FILTER e.batch_id != null RETURN e"):
        stored.setdefault(doc["batch_id"], []).append(doc["_key"])
    assert set(stored) == accepted_batches
    assert all(len(keys) == BATCH for keys in stored.values())
    assert entities.get("shared")["writer"] == "high"
    fence = repos.get("r")
    assert (fence["last_lock_token"], fence["last_lock_owner_id"]) == (2, "owner-high")
