"""Malformed and hostile input gets a clear error reply; the server keeps serving."""
from __future__ import annotations

import base64
import json

import pytest
import requests


@pytest.fixture
def http(arango_url, arango_password, db):
    session = requests.Session()
    session.auth = ("root", arango_password)
    base = f"{arango_url}/_db/{db.name}"
    db.create_collection("c")
    db.create_collection("e", edge=True)

    def call(method, path, body=None, raw=None, **kwargs):
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        return session.request(method, base + path, data=data, **kwargs)

    yield call
    session.close()


def error_of(response):
    body = response.json()
    assert body["error"] is True and body["code"] == response.status_code
    return response.status_code, body["errorNum"]


@pytest.mark.parametrize("method, path, raw, expected", [
    ("POST", "/_api/document/c", "{not json", (400, 600)),
    ("POST", "/_api/document/c", "", (400, 600)),
    ("POST", "/_api/document/c", "[1, 2", (400, 600)),
    ("POST", "/_api/document/c", "\"text\"", (400, 1227)),
    ("POST", "/_api/document/c", "{\"_key\": 5}", (400, 1221)),
    ("POST", "/_api/document/c", "{\"_key\": \"a/b\"}", (400, 1221)),
    ("POST", "/_api/document/e", "{\"_from\": \"c/a\", \"_to\": 7}", (400, 1233)),
    ("POST", "/_api/document/nowhere", "{}", (404, 1203)),
    ("PATCH", "/_api/document/c/missing", "{}", (404, 1202)),
    ("PATCH", "/_api/document/c/missing", "[]", (400, 1227)),
    ("GET", "/_api/document/c/bad%20key", None, (404, 1202)),
    ("GET", "/_api/document/c/a/b", None, (400, 1205)),
    ("POST", "/_api/cursor", "{\"query\": 5}", (400, 1502)),
    ("POST", "/_api/cursor", "{\"query\": \"RETURN 1\", \"batchSize\": 0}", (400, 10)),
    ("POST", "/_api/cursor", "{\"query\": \"RETURN 1\", \"bindVars\": []}", (400, 1550)),
    ("POST", "/_api/cursor", json.dumps({"query": "RETURN " + "[" * 500 + "]" * 500}), (400, 1524)),
    ("POST", "/_api/cursor", json.dumps({"query": "FOR i IN 1..100000000000 RETURN i"}), (400, 1504)),
    ("POST", "/_api/cursor/424242", None, (404, 1600)),
    ("DELETE", "/_api/cursor/424242", None, (404, 1600)),
    ("POST", "/_api/index?collection=c", "{\"type\": \"fulltext\", \"fields\": [\"a\"]}", (400, 10)),
    ("POST", "/_api/index?collection=c", "{\"type\": \"persistent\", \"fields\": []}", (400, 10)),
    ("GET", "/_api/gharial/none", None, (404, 1924)),
    ("POST", "/_api/gharial", "{\"name\": \"g\", \"edgeDefinitions\": [{\"collection\": \"c\", \"from\": [\"x\"], \"to\": [\"y\"]}]}", (400, 1944)),
    ("GET", "/_api/nothing", None, (404, 404)),
    ("POST", "/_api/database", "{\"name\": \"x\"}", (403, 1230)),
])
def test_bad_requests_get_error_replies(http, method, path, raw, expected):
    assert error_of(http(method, path, raw=raw)) == expected


def test_deeply_nested_json_is_refused(http):
    response = http("POST", "/_api/document/c", raw="{\"a\":" * 200 + "1" + "}" * 200)
    assert error_of(response) == (400, 600)


def test_oversized_body_is_refused_and_the_server_lives_on(http):
    response = http("POST", "/_api/document/c", raw="{\"a\": \"" + "x" * (129 << 20) + "\"}")
    assert response.status_code == 413
    assert http("GET", "/_api/collection/c/count").json()["count"] == 0


@pytest.mark.parametrize("auth", [None, ("root", "wrong"), ("someone", "")])
def test_credentials_are_checked_on_every_request(arango_url, auth):
    response = requests.get(f"{arango_url}/_api/collection", auth=auth)
    assert error_of(response) == (401, 11)


@pytest.mark.parametrize("header", [
    "Basic ====",
    "Basic =",
    "Basic a===",
    "Basic cm9=vdA==",
    "Basic !!!!",
    "Basic " + base64.b64encode(b"root").decode(),
    "Basic",
    "Bearer abcd",
])
def test_malformed_credentials_are_refused_like_wrong_ones(arango_url, header):
    response = requests.get(f"{arango_url}/_api/collection", headers={"Authorization": header})
    assert error_of(response) == (401, 11)


def test_exhausted_and_expired_cursors_are_dropped(http):
    first = http("POST", "/_api/cursor", {"query": "FOR i IN 1..5 RETURN i", "batchSize": 2}).json()
    assert first["hasMore"] and first["result"] == [1, 2]
    assert http("POST", f"/_api/cursor/{first['id']}").json()["result"] == [3, 4]
    last = http("POST", f"/_api/cursor/{first['id']}").json()
    assert last["result"] == [5] and last["hasMore"] is False
    assert error_of(http("POST", f"/_api/cursor/{first['id']}")) == (404, 1600)


def test_success_bodies_never_carry_an_error_number(http):
    for method, path, body in [("GET", "/_api/collection", None), ("GET", "/_api/collection/c/count", None),
                               ("POST", "/_api/document/c", {"_key": "k"}), ("GET", "/_api/document/c/k", None),
                               ("POST", "/_api/cursor", {"query": "RETURN 1"}), ("GET", "/_api/index?collection=c", None)]:
        response = http(method, path, body)
        assert response.ok and "errorNum" not in response.json(), (path, response.text)
