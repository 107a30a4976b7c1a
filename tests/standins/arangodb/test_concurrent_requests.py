"""Requests that only read run beside each other; a writing query is still seen whole or not at all."""
from __future__ import annotations

import threading
import time

import pytest
from arango import ArangoClient

# The server's clock marks when the long query began and ended; DATE_NOW is read at each LET.
LONG_READ = ("LET started = DATE_NOW() "
             "LET matches = LENGTH(FOR a IN 1..@n FOR b IN 1..@n FILTER a * b < 0 RETURN a) "
             "RETURN {started, finished: DATE_NOW(), matches}")


@pytest.fixture
def second_db(arango_url, arango_password, db):
    """The same database through a client of its own, for a request running on another thread."""
    client = ArangoClient(hosts=arango_url)
    yield client.db(db.name, username="root", password=arango_password)
    client.close()


def run_in_thread(work):
    outcome = {}

    def target():
        try:
            outcome["result"] = work()
        except Exception as error:  # handed to the test below
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome


def test_short_reads_finish_while_a_long_read_query_runs(db, second_db):
    docs = db.create_collection("docs")
    docs.insert({"_key": "k", "v": 1})
    thread, outcome = run_in_thread(
        lambda: next(second_db.aql.execute(LONG_READ, bind_vars={"n": 2000}, max_runtime=300)))
    rounds = []
    while thread.is_alive():
        began = time.time() * 1000
        assert docs.get("k")["v"] == 1
        assert db.version()
        assert list(db.aql.execute("FOR d IN docs RETURN d.v")) == [1]
        rounds.append((began, time.time() * 1000))
    thread.join()
    assert "error" not in outcome, outcome
    long = outcome["result"]
    assert long["matches"] == 0
    # Had the reads waited for the query, every round would end after it finished.
    inside = [r for r in rounds if long["started"] <= r[0] and r[1] <= long["finished"]]
    assert inside, (long, rounds[:3])


def test_readers_never_see_a_writing_query_in_part(db, second_db):
    db.create_collection("batches")
    thread, outcome = run_in_thread(lambda: [
        second_db.aql.execute("FOR i IN 1..200 INSERT {batch: @batch, i} INTO batches", bind_vars={"batch": batch})
        for batch in range(60)])
    while thread.is_alive():
        counts = {row["batch"]: row["n"] for row in db.aql.execute(
            "FOR d IN batches COLLECT batch = d.batch WITH COUNT INTO n RETURN {batch, n}")}
        assert all(n == 200 for n in counts.values()), counts
    thread.join()
    assert "error" not in outcome, outcome
    assert db.collection("batches").count() == 60 * 200
