"""The client frame: connection, the process-wide accessor and the query helpers."""
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import quillomar.storage.arango as arango_module
from quillomar.config import settings
from quillomar.storage.arango import ArangoClient

NOT_CONNECTED = r"^ArangoDB not connected\. Call connect\(\) first\.$"


def test_module_frame():
    assert arango_module.__doc__ == "ArangoDB client for graph storage and commit history."
    assert ArangoClient.__doc__ == "ArangoDB client for graph and document operations."
    assert arango_module.NON_CODE_TYPES == ["file", "run_instruction", "from_instruction", "copy_instruction",
                                            "expose_instruction", "workdir_instruction"]
    assert arango_module.logger.name == "quillomar.storage.arango"
    assert arango_module.settings is settings
    assert issubclass(arango_module.StaleFenceTokenError, RuntimeError)
    assert arango_module.StaleFenceTokenError.__doc__ == (
        "Raised when a stale or conflicting fencing token attempts to write.")


@pytest.mark.parametrize("operation", [
    lambda c: c.db,
    lambda c: c._aql_list("RETURN 1"),
    lambda c: c._aql_dicts("RETURN 1"),
    lambda c: c.get_entity("a"),
    lambda c: c.count_entities(),
])
def test_an_unconnected_client_says_so(operation):
    client = ArangoClient()
    assert client._client is None and client._db is None
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        operation(client)


def test_close_before_connect_does_nothing():
    client = ArangoClient()
    client.close()
    client.close()


def test_connect_creates_the_database_once(database_name, system_db):
    assert not system_db.has_database(database_name)
    first = ArangoClient()
    first.connect()
    assert system_db.has_database(database_name)
    first.upsert_entity({"id": "kept", "name": "x"})

    second = ArangoClient()
    second.connect()  # finds the database and leaves its contents alone
    assert second.get_entity("kept")["name"] == "x"
    assert second.db.name == database_name


def test_close_keeps_the_handles(client):
    handle = client.db
    client.close()
    client.close()
    assert client.db is handle and client._client is not None


def test_reconnect_replaces_both_handles(client):
    old_client, old_db = client._client, client._db
    client.connect()
    assert client._client is not old_client and client._db is not old_db


class TestAccessor:
    @pytest.fixture(autouse=True)
    def empty_slot(self, monkeypatch):
        monkeypatch.setattr(arango_module, "_arango_client", None)

    def test_creates_connects_and_keeps_one_client(self, database_name):
        first = arango_module.get_arango()
        assert isinstance(first, ArangoClient)
        assert arango_module._arango_client is first
        assert first.count_entities() == 0
        assert arango_module.get_arango() is first

    def test_first_calls_from_several_threads_share_one_connected_client(self, database_name):
        threads = 8
        start = threading.Barrier(threads)

        def first_call(_):
            start.wait(timeout=60)
            client = arango_module.get_arango()
            return client, client.count_entities()

        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(first_call, range(threads)))
        assert {id(client) for client, _ in results} == {id(arango_module._arango_client)}
        assert [count for _, count in results] == [0] * threads

    def test_a_failed_first_connection_is_not_retried(self, database_name, system_db, monkeypatch):
        password = settings.arango_password
        monkeypatch.setattr(settings, "arango_password", password + "-wrong")
        with pytest.raises(Exception):
            arango_module.get_arango()
        stored = arango_module._arango_client
        assert isinstance(stored, ArangoClient) and stored._client is not None
        monkeypatch.setattr(settings, "arango_password", password)  # right again: still no new attempt
        assert arango_module.get_arango() is stored
        with pytest.raises(RuntimeError, match=NOT_CONNECTED):
            stored.db
        assert not system_db.has_database(database_name)


class TestQueryHelpers:
    def test_rows_of_every_batch_in_order(self, client):
        rows = client._aql_list("FOR i IN 1..@n RETURN i", {"n": 2500})
        assert rows == list(range(1, 2501))

    def test_bind_vars_by_name_and_none_by_default(self, client):
        assert client._aql_list(aql="RETURN @x", bind_vars={"x": [1, "a"]}) == [[1, "a"]]
        assert client._aql_list("RETURN 7") == [7]

    def test_dicts_keeps_only_maps_in_order(self, client):
        rows = client._aql_dicts('FOR r IN [{a: 1}, 1, "x", null, [2], {b: 2}] RETURN r')
        assert rows == [{"a": 1}, {"b": 2}]

    def test_server_errors_propagate(self, client):
        with pytest.raises(Exception) as failed:
            client._aql_list("RETURN @missing")
        assert "missing" in str(failed.value)

    # The real driver always answers with a cursor; these shapes come from other drivers' results.
    @pytest.mark.parametrize("result, expected", [(None, []), (42, []), ((i for i in (1, 2)), [1, 2])])
    def test_normalises_other_results(self, result, expected):
        client = ArangoClient()
        client._db = FakeDatabase(result)
        assert client._aql_list("Q") == expected
        assert client._db.aql.calls == [("Q", None)]

    def test_a_list_result_is_returned_as_is(self):
        rows = [1, {"a": 1}]
        client = ArangoClient()
        client._db = FakeDatabase(rows)
        assert client._aql_list("Q", {"x": 1}) is rows
        assert client._aql_dicts("Q") == [{"a": 1}]


class FakeDatabase:
    def __init__(self, result):
        self.aql = self
        self.calls = []
        self.result = result

    def execute(self, query, bind_vars):
        self.calls.append((query, bind_vars))
        return self.result


@pytest.mark.parametrize("value", [None, [1], "text", 3, ("a",)])
def test_coerce_doc_rejects_non_maps(value):
    assert ArangoClient._coerce_doc(value) is None


def test_coerce_doc_returns_the_same_map():
    class Sub(dict):
        pass

    for doc in ({"a": 1}, Sub(a=1)):
        assert ArangoClient._coerce_doc(doc) is doc


def test_documents_reach_the_server_as_written(client, db):
    # The client's driver writes request bodies with the C++ JSON writer; what the server stores
    # is what json.dumps would have sent.
    text = 'def f():\n\treturn "é \\ \U0001F600 \x00"\n'
    client.upsert_entity({"id": "odd", "name": "f", "text": text, "score": 0.1, "tags": ("a", None)})
    stored = db.collection("code_entities").get("odd")
    assert stored["text"] == text and stored["score"] == 0.1
    assert stored["tags"] == ["a", None]
