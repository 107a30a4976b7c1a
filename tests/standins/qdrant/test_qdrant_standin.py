"""The Qdrant stand-in as qdrant-client's HTTP transport meets it: Qdrant's answers to what it
refuses, its API key, one folder held by one server, and concurrent callers."""
from __future__ import annotations

import subprocess
import threading
import uuid

import httpx
import pytest
import qm_services
from qdrant_clients import settle_version_checks
from qdrant_client import QdrantClient, models
from qdrant_client.http.exceptions import UnexpectedResponse

VECTORS = {"dense": models.VectorParams(size=3, distance=models.Distance.COSINE)}


@pytest.fixture
def collection(qdrant_server_url):
    """A fresh collection of three-dimensional points on the session's server; its name."""
    name = f"standin_{uuid.uuid4().hex[:10]}"
    client = QdrantClient(url=qdrant_server_url)
    client.create_collection(name, vectors_config=VECTORS)
    client.upsert(name, [models.PointStruct(id=1, vector={"dense": [1.0, 0.0, 0.0]}, payload={"a": 1})])
    yield name
    client.delete_collection(name)
    client.close()


@pytest.fixture
def own_server(tmp_path):
    """Starts a server of the test's own: `own_server(data_dir=..., api_key=...)`."""
    started = []

    def start(**options):
        server = qm_services.QdrantStandinServer(workdir=tmp_path, **options).start()
        started.append(server)
        return server

    yield start
    settle_version_checks()
    for server in started:
        server.stop()


def refusal(response: httpx.Response) -> tuple[int, str]:
    assert response.headers["content-type"] == "application/json"
    return response.status_code, response.json()["status"]["error"]


def point(point_id):
    return {"points": [{"id": point_id, "vector": {"dense": [1.0, 0.0, 0.0]}}]}


@pytest.mark.parametrize("method, path, body, status, error", [
    ("PUT", "points", "{not json", 400, "Format error in JSON body"),
    ("PUT", "points", point("not-a-uuid"), 400, "is not a valid point ID"),
    ("PUT", "points", point(-1), 400, "is not a valid point ID"),
    ("POST", "points", {"ids": ["abc"]}, 400, "is not a valid point ID"),
    ("POST", "points/delete", {"points": [1.5]}, 400, "Format error in JSON body"),
    ("PUT", "points", {"points": [{"id": 2, "vector": {"dense": [1.0]}}]}, 400, "Wrong input"),
    # Bodies the column reader hands to the models: they answer as they always have.
    ("PUT", "points", {"points": [{"id": 2, "vector": {"dense": [True, 0.0, 0.0]}}]}, 400,
     "Format error in JSON body"),
    ("PUT", "points", {"points": [{"id": 2, "vector": {"nothing": [1.0, 0.0, 0.0]}}]}, 400, "Wrong input"),
    ("PUT", "points", {"points": [{"id": 2, "vector": {"dense": {"indices": [1], "values": [1.0]}}}]}, 400,
     "Wrong input"),
    ("PUT", "points", {"points": [{"id": 2, "vector": {"dense": [1.0, 0.0, 0.0]}, "payload": [1]}]}, 400,
     "Format error in JSON body"),
    ("PUT", "points", {"points": []}, 400, "Empty update request"),
    ("POST", "points/query", {"query": [1.0, 0.0, 0.0], "using": "nothing"}, 400, "Wrong input"),
    ("POST", "points/payload", {"payload": {"a": 2}}, 400, "Either list of point ids or filter"),
    ("GET", "points/77", None, 404, "No point with id 77"),
    ("PUT", "", {"vectors": {"size": 3, "distance": "Cosine"}}, 409, "already exists"),
    ("POST", "points/query/nowhere", {}, 404, "Not found"),
    ("DELETE", "points/scroll", None, 405, "not allowed"),
])
def test_what_the_server_refuses_is_answered_as_qdrant_answers(qdrant_server_url, collection, method, path, body,
                                                              status, error):
    url = f"{qdrant_server_url}/collections/{collection}" + (f"/{path}" if path else "")
    content = body if isinstance(body, str) else None
    response = httpx.request(method, url, content=content, json=None if content else body)
    got_status, got_error = refusal(response)
    assert (got_status, error in got_error) == (status, True), got_error


NON_FINITE = ["Infinity", "-Infinity", "1e999", "-1e999", "NaN"]


@pytest.mark.parametrize("number", NON_FINITE)
@pytest.mark.parametrize("where", ["vector", "payload", "query"])
def test_a_non_finite_number_is_refused_and_nothing_changes(qdrant_server_url, collection, number, where):
    base = f"{qdrant_server_url}/collections/{collection}"
    if where == "query":
        method, url, body = "POST", f"{base}/points/query", f'{{"query": [{number}, 0.0, 0.0], "using": "dense"}}'
    else:
        vector, payload = (f"[{number}, 0.0, 0.0]", "1") if where == "vector" else ("[0.0, 1.0, 0.0]", number)
        method, url, body = "PUT", f"{base}/points", (
            f'{{"points": [{{"id": 9, "vector": {{"dense": {vector}}}, "payload": {{"a": {payload}}}}}]}}')
    status, error = refusal(httpx.request(method, url, content=body))
    assert status == 400 and "Format error in JSON body" in error, error

    client = QdrantClient(url=qdrant_server_url)
    try:
        assert client.count(collection).count == 1
        hits = client.query_points(collection, query=[1.0, 0.0, 0.0], using="dense").points
        assert [(hit.id, hit.score) for hit in hits] == [(1, pytest.approx(1.0))]
    finally:
        client.close()


@pytest.mark.parametrize("text", ["\u00b2", "\u0663", "1\u0661", "-1", "18446744073709551616", "3.0", "abc"])
def test_a_point_id_in_a_path_is_ascii_digits_or_a_uuid(qdrant_server_url, collection, text):
    text = text.encode().decode("unicode_escape")
    status, error = refusal(httpx.get(f"{qdrant_server_url}/collections/{collection}/points/{text}"))
    assert status == 400 and "neither an unsigned 64-bit integer" in error, error
    # The same point spelled in ASCII is found.
    assert httpx.get(f"{qdrant_server_url}/collections/{collection}/points/1").json()["result"]["id"] == 1


@pytest.mark.parametrize("call", [
    lambda client: client.count("no_such_collection"),
    lambda client: client.get_collection("no_such_collection"),
    lambda client: client.query_points("no_such_collection", query=[1.0, 0.0, 0.0], using="dense"),
    lambda client: client.upsert("no_such_collection", [models.PointStruct(id=1, vector={"dense": [1.0, 0, 0]})]),
])
def test_an_unknown_collection_is_a_404_the_client_raises(qdrant_server_url, call):
    client = QdrantClient(url=qdrant_server_url)
    try:
        with pytest.raises(UnexpectedResponse) as raised:
            call(client)
    finally:
        client.close()
    assert raised.value.status_code == 404
    assert raised.value.structured()["status"]["error"] == "Not found: Collection `no_such_collection` doesn't exist!"


def test_a_point_id_the_client_lets_through_is_refused(qdrant_server_url, collection):
    client = QdrantClient(url=qdrant_server_url)
    try:
        with pytest.raises(UnexpectedResponse) as raised:
            client.upsert(collection, [models.PointStruct(id="chunk-7", vector={"dense": [1.0, 0.0, 0.0]})])
        assert raised.value.status_code == 400
        assert client.count(collection).count == 1  # nothing of the refused write was stored
    finally:
        client.close()


def test_the_api_key_is_asked_of_every_request_but_the_probes(own_server):
    server = own_server(api_key="k3y-of-the-test")
    for headers, status in [({}, 401), ({"api-key": "wrong"}, 401), ({"api-key": "k3y-of-the-test"}, 200),
                            ({"Authorization": "Bearer k3y-of-the-test"}, 200)]:
        response = httpx.get(f"{server.url}/collections", headers=headers)
        assert response.status_code == status, headers
        if status == 401:
            assert "error" in response.json()["status"]
    # The version check every client makes, and the health probes, need no key.
    assert httpx.get(f"{server.url}/").json()["title"] == "qdrant - vector search engine"
    assert httpx.get(f"{server.url}/readyz").status_code == 200

    with pytest.warns(UserWarning, match="insecure"):
        client = QdrantClient(url=server.url, api_key="k3y-of-the-test")
    try:
        client.create_collection("keyed", vectors_config=VECTORS)
        assert client.collection_exists("keyed")
    finally:
        client.close()


def test_the_key_never_reaches_the_command_line(own_server):
    server = own_server(api_key="k3y-of-the-test")
    command = (f"/proc/{server.process.pid}/cmdline")
    with open(command, "rb") as listed:
        assert b"k3y-of-the-test" not in listed.read()


def test_the_folder_is_held_by_one_server_and_outlives_it(own_server, tmp_path):
    data = tmp_path / "vectors"
    first = own_server(data_dir=data)
    client = QdrantClient(url=first.url)
    client.create_collection("kept", vectors_config=VECTORS)
    client.create_payload_index("kept", "file", models.PayloadSchemaType.KEYWORD)
    client.upsert("kept", [models.PointStruct(id=n, vector={"dense": [1.0, n, 0.0]}, payload={"file": f"{n}.py"})
                           for n in range(20)])
    client.close()

    # A second server on the same folder refuses to start rather than share it.
    second = subprocess.run(qm_services.QdrantStandinServer(port=qm_services.free_port(), data_dir=data).command(),
                            capture_output=True, text=True, timeout=120)
    assert second.returncode == 1 and "already accessed" in second.stderr

    settle_version_checks()
    first.stop()
    again = own_server(data_dir=data)
    client = QdrantClient(url=again.url)
    try:
        assert client.count("kept").count == 20
        info = client.get_collection("kept")
        assert info.payload_schema["file"].data_type == models.PayloadSchemaType.KEYWORD
    finally:
        client.close()


def test_concurrent_writers_each_land(qdrant_server_url, collection):
    def write(first: int) -> None:
        client = QdrantClient(url=qdrant_server_url)
        try:
            for n in range(first, first + 25):
                client.upsert(collection, [models.PointStruct(id=n, vector={"dense": [1.0, n, 1.0]}, payload={"n": n})])
        finally:
            client.close()

    writers = [threading.Thread(target=write, args=(100 + 25 * k,)) for k in range(6)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join(timeout=300)
    client = QdrantClient(url=qdrant_server_url)
    try:
        assert client.count(collection).count == 1 + 6 * 25
    finally:
        client.close()


def folder_points(first: int, count: int) -> list[models.PointStruct]:
    return [models.PointStruct(id=n, vector={"dense": [1.0, float(n), 0.5]}, payload={"file": f"{n}.py", "n": n})
            for n in range(first, first + count)]


def test_a_killed_server_keeps_every_acknowledged_write(own_server, tmp_path):
    data = tmp_path / "vectors"
    server = own_server(data_dir=data)
    client = QdrantClient(url=server.url)
    client.create_collection("kept", vectors_config=VECTORS)
    acknowledged: list[int] = []
    stop_writing = threading.Event()

    def write() -> None:
        writer = QdrantClient(url=server.url)
        try:
            for first in range(0, 100_000, 50):
                if stop_writing.is_set():
                    return
                writer.upsert("kept", folder_points(first, 50))
                acknowledged.append(first)
        except Exception:  # the server is killed under it
            pass
        finally:
            writer.close()

    writer = threading.Thread(target=write)
    writer.start()
    client.delete("kept", models.PointIdsList(points=[0]))  # a delete in the log as well
    while len(acknowledged) < 20:
        threading.Event().wait(0.01)
    server.process.kill()
    stop_writing.set()
    writer.join(timeout=60)
    client.close()
    settle_version_checks()
    server.stop()

    again = own_server(data_dir=data)
    client = QdrantClient(url=again.url)
    try:
        kept = {record.id for record in client.scroll("kept", limit=200_000, with_payload=False)[0]}
        written = {n for first in acknowledged for n in range(first, first + 50)}
        assert written - {0} <= kept
        assert kept <= written | set(range(max(acknowledged) + 50, max(acknowledged) + 100))  # one in flight
        record = client.retrieve("kept", [7], with_vectors=True)[0]
        assert record.payload == {"file": "7.py", "n": 7}
        assert record.vector["dense"] == pytest.approx([v / (1 + 49 + 0.25) ** 0.5 for v in (1.0, 7.0, 0.5)],
                                                      rel=1e-6)
    finally:
        client.close()


def test_a_folder_of_the_engines_own_layout_opens_converted(own_server, tmp_path):
    from qdrant_client.local.qdrant_local import QdrantLocal

    data = tmp_path / "vectors"
    engine = QdrantLocal(location=str(data))
    engine.create_collection("old", vectors_config=VECTORS)
    engine.upsert("old", folder_points(0, 30))
    engine.delete("old", models.PointIdsList(points=[3]))
    expected = engine.query_points("old", query=[1.0, 2.0, 0.0], using="dense", limit=5, with_payload=True).points
    engine.close()
    assert (data / "collection" / "old" / "storage.sqlite").exists()

    for _ in range(2):  # converted on the first start, read as converted on the second
        server = own_server(data_dir=data)
        client = QdrantClient(url=server.url)
        try:
            assert client.count("old").count == 29
            got = client.query_points("old", query=[1.0, 2.0, 0.0], using="dense", limit=5, with_payload=True).points
            assert [(p.id, p.payload) for p in got] == [(p.id, p.payload) for p in expected]
            assert [p.score for p in got] == pytest.approx([p.score for p in expected], rel=1e-5)
        finally:
            client.close()
            settle_version_checks()
            server.stop()
    assert not (data / "collection" / "old" / "storage.sqlite").exists()
