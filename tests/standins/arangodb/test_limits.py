"""Queries and clients that push against the server's limits get an error or a closed connection;
the server itself keeps serving. Each test has a server of its own: one that went down would take
no other test with it, and its memory is the test's alone."""
from __future__ import annotations

import base64
import select
import socket
import time
from pathlib import Path

import pytest
import qm_services
import requests
from arango import ArangoClient
from arango.exceptions import AQLQueryExecuteError


@pytest.fixture
def server(tmp_path):
    server = qm_services.ArangoStandinServer(workdir=tmp_path).start()
    yield server
    server.stop()


@pytest.fixture
def sys_db(server):
    client = ArangoClient(hosts=server.url)
    yield client.db("_system", username="root", password=server.password)
    client.close()


def answers(server) -> bool:
    response = requests.get(f"{server.url}/_api/version", auth=("root", server.password), timeout=30)
    return response.status_code == 200


def resident_mib(server) -> int:
    with open(f"/proc/{server.process.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmRSS")


def read_until_closed(sock: socket.socket, timeout: float = 30) -> bytes:
    sock.settimeout(timeout)
    reply = b""
    while chunk := sock.recv(65536):
        reply += chunk
    return reply


def chain(term: str, op: str, terms: int) -> str:
    return op.join([term] * terms)


@pytest.mark.parametrize("query, expected", [
    ("LET a = 1 RETURN " + chain("a", "+", 150_000), 150_000),
    ("LET a = 0 RETURN " + chain("a", " OR ", 150_000) + " OR 'last'", "last"),
    ("LET a = 1 RETURN " + chain("a", "==", 150_000), False),
])
def test_long_operator_chains_are_evaluated(server, sys_db, query, expected):
    assert list(sys_db.aql.execute(query)) == [expected]
    assert answers(server)


@pytest.mark.parametrize("query", [
    "LET a = {} RETURN a" + ".b" * 100_000,
    "".join(f"FOR v{i} IN [1] " for i in range(50_000)) + "RETURN 1",
])
def test_nesting_without_parentheses_is_refused(server, sys_db, query):
    with pytest.raises(AQLQueryExecuteError) as failure:
        sys_db.aql.execute(query)
    assert failure.value.error_code == 1524
    assert answers(server)


@pytest.mark.parametrize("memory_limit", [32 << 20, None])  # None: the server's default
def test_a_query_over_its_memory_limit_fails_and_the_server_lives_on(server, sys_db, memory_limit):
    with pytest.raises(AQLQueryExecuteError) as failure:
        sys_db.aql.execute("FOR i IN 1..10000 FOR j IN 1..10000 RETURN [i, j]", memory_limit=memory_limit)
    assert failure.value.error_code == 32
    assert "resource limit exceeded" in failure.value.error_message
    assert answers(server)


def test_memory_goes_back_to_the_system_after_large_queries(server, sys_db):
    query = "LET rows = (FOR i IN 1..1000000 RETURN {i, s: CONCAT(@pad, i)}) RETURN LENGTH(rows)"
    list(sys_db.aql.execute("FOR i IN 1..1000 RETURN i"))
    baseline = resident_mib(server)
    for _ in range(4):
        cursor = sys_db.aql.execute(query, bind_vars={"pad": "x" * 200})
        assert list(cursor) == [1_000_000]
        assert cursor.statistics()["peak_memory_usage"] > 300 << 20
        # Loose on purpose: the point is the hundreds of MiB the query took, not a few pages.
        deadline = time.monotonic() + 30
        while resident_mib(server) > baseline + 64 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert resident_mib(server) <= baseline + 64
    # The allocator's own thread returns the pages; it runs only when the compiled-in setting took.
    threads = [task.joinpath("comm").read_text().strip()
               for task in Path(f"/proc/{server.process.pid}/task").iterdir()]
    assert any(name.startswith("jemalloc_bg") for name in threads), threads


def test_idle_strangers_hold_up_no_client(server):
    strangers = []
    try:
        for _ in range(200):
            stranger = socket.create_connection(("127.0.0.1", server.port))
            stranger.sendall(b"GET /_api/version HTTP/1.1\r\nHost: x\r\n")
            strangers.append(stranger)
        assert answers(server)
        for stranger in strangers:
            assert read_until_closed(stranger).startswith(b"HTTP/1.1 400")
    finally:
        for stranger in strangers:
            stranger.close()


def test_headers_sent_a_byte_at_a_time_are_cut_off(server):
    with socket.create_connection(("127.0.0.1", server.port)) as slow:
        request = b"GET /_api/version HTTP/1.1\r\nX-Slow: " + b"a" * 100_000
        give_up = time.monotonic() + 30
        for byte in request:
            assert time.monotonic() < give_up, "the server still reads headers after 30 s"
            if select.select([slow], [], [], 0.05)[0]:
                break
            try:
                slow.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
        read_until_closed(slow)
    assert answers(server)


@pytest.mark.parametrize("length, status", [
    ("1000000000000", 413),
    ("-1", 400),
    ("12abc", 400),
    (str(1 << 64), 400),
])
def test_impossible_body_lengths_are_answered_before_any_body(server, length, status):
    credentials = base64.b64encode(f"root:{server.password}".encode()).decode()
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(f"POST /_api/cursor HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {credentials}\r\n"
                     f"Content-Length: {length}\r\n\r\n".encode())
        reply = read_until_closed(sock)
    assert reply.startswith(f"HTTP/1.1 {status}".encode())
    assert answers(server)


@pytest.mark.parametrize("where, size, statuses", [
    ("uri", 20_000, {414}),
    ("uri", 2 << 20, {414}),
    ("header", 2 << 20, {400, 431}),
])
def test_an_over_long_request_line_or_header_is_answered(server, where, size, statuses):
    filler = "a" * size
    url = f"{server.url}/_api/version" + (f"?pad={filler}" if where == "uri" else "")
    headers = {"X-Pad": filler} if where == "header" else {}
    response = requests.get(url, headers=headers, auth=("root", server.password), timeout=60)
    assert response.status_code in statuses
    assert answers(server)
