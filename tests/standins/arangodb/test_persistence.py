"""--data-dir: committed state survives a restart and a kill -9; nothing half-written comes back."""
from __future__ import annotations

import contextlib
import os
import resource
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from arango import ArangoClient
from arango.exceptions import ArangoServerError
from arango.http import DefaultHTTPClient

import qm_services


@pytest.fixture
def data_dir(tmp_path):
    return tmp_path / "data"


def start(tmp_path, data_dir, password="pw-persist"):
    return qm_services.ArangoStandinServer(workdir=tmp_path, data_dir=data_dir, password=password).start()


def connect(server, name="_system", retries=True):
    # Without retries a request to a killed server fails at once instead of backing off for seconds.
    http = None if retries else DefaultHTTPClient(retry_attempts=0)
    client = ArangoClient(hosts=server.url, http_client=http, resolver_max_tries=None if retries else 1)
    return client, client.db(name, username="root", password=server.password)


@contextlib.contextmanager
def serving(server, name="_system", retries=True):
    """A client of a started server; on leaving, the client closes and the server stops."""
    client, db = connect(server, name, retries)
    try:
        yield client, db
    finally:
        client.close()
        server.stop()


def test_state_survives_a_clean_restart(tmp_path, data_dir):
    server = start(tmp_path, data_dir)
    client, sys_db = connect(server)
    sys_db.create_database("keep")
    db = client.db("keep", username="root", password=server.password)
    entities = db.create_collection("code_entities")
    entities.add_index({"type": "persistent", "fields": ["repo", "file"], "unique": True})
    db.create_graph("g", edge_definitions=[{"edge_collection": "rel", "from_vertex_collections": ["code_entities"],
                                           "to_vertex_collections": ["code_entities"]}])
    entities.insert({"_key": "a", "repo": "r", "file": "x.py", "nested": {"n": 1}})
    entities.insert({"_key": "gone", "repo": "r", "file": "y.py"})
    entities.delete("gone")
    db.aql.execute("FOR i IN 1..50 INSERT {_key: TO_STRING(i), repo: 'q', file: TO_STRING(i)} INTO code_entities")
    db.aql.execute("UPDATE 'a' WITH {nested: {m: 2}} IN code_entities")
    emptied = db.create_collection("emptied")
    emptied.insert({"_key": "x"})
    emptied.truncate()
    emptied.insert({"_key": "y"})
    rev = entities.get("a")["_rev"]
    client.close()
    server.stop()

    with serving(start(tmp_path, data_dir), "keep") as (client, sys_db):
        entities = sys_db.collection("code_entities")
        assert entities.count() == 51
        assert entities.get("a")["nested"] == {"n": 1, "m": 2} and entities.get("a")["_rev"] == rev
        assert not entities.has("gone")
        assert [d["_key"] for d in sys_db.collection("emptied").all()] == ["y"]
        assert [i["fields"] for i in entities.indexes()] == [["_key"], ["repo", "file"]]
        with pytest.raises(Exception) as unique:
            entities.insert({"repo": "r", "file": "x.py"})
        assert unique.value.error_code == 1210
        assert sys_db.graph("g").edge_definitions()[0]["edge_collection"] == "rel"
        # New keys and revisions never repeat old ones.
        new = entities.insert({"repo": "z", "file": "z"})
        assert not any(d["_rev"] == new["_rev"] for d in sys_db.aql.execute("FOR d IN code_entities RETURN d")
                       if d["_key"] != new["_key"])


def test_a_torn_last_record_is_ignored(tmp_path, data_dir):
    server = start(tmp_path, data_dir)
    client, sys_db = connect(server)
    sys_db.create_collection("c").insert({"_key": "whole"})
    client.close()
    server.stop()
    journal = max(data_dir.glob("journal-*"), key=lambda p: p.stat().st_mtime)
    with open(journal, "ab") as out:
        out.write(b"\x40\x00\x00\x00\x01\x02\x03\x04{\"t\":\"docs\",\"db\":\"_sys")

    with serving(start(tmp_path, data_dir)) as (client, sys_db):
        collection = sys_db.collection("c")
        assert collection.has("whole") and collection.count() == 1
        collection.insert({"_key": "after"})
    with serving(start(tmp_path, data_dir)) as (client, sys_db):
        assert sys_db.collection("c").count() == 2


class FullDiskServer(qm_services.ArangoStandinServer):
    """A server whose writes can be made to fail as on a full disk: past a file-size limit set on
    the running process they fail with EFBIG, because SIGXFSZ is ignored rather than fatal."""

    def command(self) -> list[str]:
        exec_ignoring_sigxfsz = ("import os, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                                 "os.execv(sys.argv[1], sys.argv[1:])")
        return [sys.executable, "-c", exec_ignoring_sigxfsz, *super().command()]

    def limit_files_to(self, size: int | None) -> None:
        _, hard = resource.prlimit(self.process.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(self.process.pid, resource.RLIMIT_FSIZE, (hard if size is None else size, hard))


def journal_size(data_dir):
    return sum(p.stat().st_size for p in data_dir.glob("journal-*"))


def test_a_write_cut_short_by_a_full_disk_keeps_later_writes(tmp_path, data_dir):
    server = FullDiskServer(workdir=tmp_path, data_dir=data_dir, password="pw-persist").start()
    with serving(server, retries=False) as (client, sys_db):
        collection = sys_db.create_collection("c")
        collection.insert({"_key": "before"})
        server.limit_files_to(journal_size(data_dir) + 100)
        with pytest.raises(ArangoServerError) as failed:
            collection.insert({"_key": "cut", "pad": "x" * 1000})
        assert failed.value.http_code == 500
        server.limit_files_to(None)
        collection.insert({"_key": "after"})
        assert sorted(d["_key"] for d in collection.all()) == ["after", "before"]
    with serving(start(tmp_path, data_dir)) as (client, sys_db):
        assert sorted(d["_key"] for d in sys_db.collection("c").all()) == ["after", "before"]


def schema_state(sys_db, db):
    docs = db.collection("docs")
    return {"databases": sorted(sys_db.databases()),
            "collections": sorted(c["name"] for c in db.collections() if not c["system"]),
            "documents": sorted(d["_key"] for d in docs.all()),
            "indexes": [i["fields"] for i in docs.indexes()],
            "graphs": {g["name"]: g["edge_definitions"] for g in db.graphs()}}


def test_schema_changes_the_journal_refuses_are_not_made(tmp_path, data_dir):
    server = FullDiskServer(workdir=tmp_path, data_dir=data_dir, password="pw-persist").start()
    with serving(server, retries=False) as (client, sys_db):
        sys_db.create_database("keep")
        db = client.db("keep", username="root", password=server.password)
        docs = db.create_collection("docs")
        docs.insert({"_key": "a"})
        index = docs.add_index({"type": "persistent", "fields": ["v"]})
        graph = db.create_graph("g", edge_definitions=[{"edge_collection": "rel", "from_vertex_collections": ["docs"],
                                                        "to_vertex_collections": ["docs"]}])
        before = schema_state(sys_db, db)
        server.limit_files_to(journal_size(data_dir))
        refused = [
            lambda: sys_db.delete_database("keep"),
            lambda: db.delete_collection("docs"),
            lambda: db.create_collection("new"),
            lambda: docs.truncate(),
            lambda: docs.delete_index(index["id"]),
            lambda: db.delete_graph("g"),
            lambda: db.create_graph("g2", edge_definitions=[{"edge_collection": "rel2", "from_vertex_collections": ["v2"],
                                                             "to_vertex_collections": ["v2"]}]),
            lambda: graph.create_edge_definition("rel3", ["docs"], ["docs"]),
            lambda: graph.delete_edge_definition("rel"),
        ]
        for change in refused:
            with pytest.raises(ArangoServerError) as failed:
                change()
            assert failed.value.http_code == 500
        assert schema_state(sys_db, db) == before
        server.limit_files_to(None)
    server = start(tmp_path, data_dir)
    with serving(server) as (client, sys_db):
        assert schema_state(sys_db, client.db("keep", username="root", password=server.password)) == before


def test_a_second_server_cannot_share_the_directory(tmp_path, data_dir):
    server = start(tmp_path, data_dir)
    try:
        with pytest.raises(RuntimeError):
            start(tmp_path, data_dir)
    finally:
        server.stop()


def test_kill_while_writing_keeps_every_acknowledged_query_whole(tmp_path, data_dir):
    """Each query writes a batch of ten documents; after kill -9 every acknowledged batch is
    complete and no batch is present in part."""
    server = start(tmp_path, data_dir)
    client, sys_db = connect(server, retries=False)
    sys_db.create_collection("batches")
    acknowledged = []
    stop = threading.Event()

    def writer():
        batch = 0
        while not stop.is_set():
            try:
                sys_db.aql.execute("FOR i IN 1..10 INSERT {batch: @batch, i: i} INTO batches",
                                   bind_vars={"batch": batch})
            except Exception:
                return
            acknowledged.append(batch)
            batch += 1

    thread = threading.Thread(target=writer)
    thread.start()
    while len(acknowledged) < 30 and thread.is_alive():
        thread.join(0.01)
    assert len(acknowledged) >= 30, "the writer stopped early"
    os.kill(server.process.pid, signal.SIGKILL)
    server.process.wait()
    stop.set()
    thread.join()
    client.close()

    with serving(start(tmp_path, data_dir)) as (client, sys_db):
        counts = {row["batch"]: row["n"] for row in sys_db.aql.execute(
            "FOR d IN batches COLLECT batch = d.batch WITH COUNT INTO n RETURN {batch, n}")}
        assert all(n == 10 for n in counts.values()), counts
        assert set(acknowledged) <= set(counts)
        assert len(counts) <= len(acknowledged) + 1


# Per kind of write: how many documents one write stores ("<writer>-<n>-<i>" for i below it), and the write.
CONCURRENT_WRITES = {
    "single": (1, lambda db, name, n: db.collection("w").insert({"_key": f"{name}-{n}-0"})),
    "batch": (20, lambda db, name, n: db.collection("w").insert_many(
        [{"_key": f"{name}-{n}-{i}"} for i in range(20)])),
    "query": (10, lambda db, name, n: db.aql.execute(
        "FOR i IN 0..9 INSERT {_key: CONCAT(@prefix, i)} INTO w", bind_vars={"prefix": f"{name}-{n}-"})),
}


def test_kill_while_many_clients_write_keeps_every_acknowledged_write(tmp_path, data_dir):
    """Concurrent writers share syncs; none is acknowledged before its own write is in the journal."""
    server = start(tmp_path, data_dir)
    client, sys_db = connect(server, retries=False)
    sys_db.create_collection("w")
    client.close()
    names = [(f"{kind}{i}", kind) for kind in CONCURRENT_WRITES for i in range(3)]
    acknowledged: dict[str, list[int]] = {name: [] for name, _ in names}
    stop = threading.Event()

    def writer(name: str, kind: str):
        own_client, db = connect(server, retries=False)
        done = acknowledged[name]
        try:
            for n in range(100_000):
                if stop.is_set():
                    return
                CONCURRENT_WRITES[kind][1](db, name, n)
                done.append(n)
        except Exception:
            return
        finally:
            own_client.close()

    writers = [threading.Thread(target=writer, args=name_and_kind) for name_and_kind in names]
    for thread in writers:
        thread.start()
    while all(thread.is_alive() for thread in writers) and min(map(len, acknowledged.values())) < 20:
        time.sleep(0.01)
    assert min(map(len, acknowledged.values())) >= 20, "a writer stopped early"
    os.kill(server.process.pid, signal.SIGKILL)
    server.process.wait()
    stop.set()
    for thread in writers:
        thread.join()

    with serving(start(tmp_path, data_dir)) as (client, sys_db):
        stored = set(sys_db.aql.execute("FOR d IN w RETURN d._key"))
    for name, kind in names:
        for n in acknowledged[name]:
            missing = [i for i in range(CONCURRENT_WRITES[kind][0]) if f"{name}-{n}-{i}" not in stored]
            assert not missing, (name, n, missing)


def test_refuses_to_start_without_a_password(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ARANGO_ROOT_PASSWORD")}
    result = subprocess.run([qm_services.find_arangodb_standin(), "--port", str(qm_services.free_port())],
                            env=env, capture_output=True, text=True, timeout=10)
    assert result.returncode != 0 and "password" in result.stderr


def test_password_can_come_from_a_file_and_sigterm_stops_cleanly(tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("from-a-file\n")
    port = qm_services.free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ARANGO_ROOT_PASSWORD")}
    env["ARANGO_ROOT_PASSWORD_FILE"] = str(secret)
    process = subprocess.Popen([qm_services.find_arangodb_standin(), "--port", str(port)], env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        assert "ready" in process.stdout.readline()
        client = ArangoClient(hosts=f"http://127.0.0.1:{port}")
        assert client.db("_system", username="root", password="from-a-file").has_database("_system")
        client.close()
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=10) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()


class SmallJournalServer(qm_services.ArangoStandinServer):
    """A server that replaces its journal by a snapshot every `compact_bytes`, so that snapshots
    are written, in the background, all the while clients write."""

    compact_bytes = 256 << 10

    def command(self) -> list[str]:
        return [*super().command(), "--compact-bytes", str(self.compact_bytes)]


def generations(data_dir, prefix):
    return sorted(int(p.name[len(prefix):]) for p in data_dir.glob(f"{prefix}*") if p.name[len(prefix):].isdigit())


def wait_for(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


class BatchWriter:
    """Inserts batches of padded documents until stopped; remembers the batches acknowledged."""

    def __init__(self, server, size=50, first=0):
        self.client, db = connect(server, retries=False)
        self.collection = db.collection("c") if db.has_collection("c") else db.create_collection("c")
        self.size = size
        self.acknowledged: list[int] = []
        self.stop = threading.Event()
        self.first = first
        self.thread = threading.Thread(target=self.run)

    def __enter__(self):
        self.thread.start()
        return self

    def run(self):
        batch = self.first
        while not self.stop.is_set():
            try:
                self.collection.insert_many([{"_key": f"{batch}-{i}", "pad": "p" * 1000} for i in range(self.size)])
            except Exception:
                return
            self.acknowledged.append(batch)
            batch += 1

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.client.close()

    def keys(self):
        return {f"{batch}-{i}" for batch in self.acknowledged for i in range(self.size)}


def kill(server):
    os.kill(server.process.pid, signal.SIGKILL)
    server.process.wait()


def stored_keys(tmp_path, data_dir):
    with serving(start(tmp_path, data_dir)) as (client, sys_db):
        return set(sys_db.aql.execute("FOR d IN c RETURN d._key", batch_size=100_000)), sorted(
            p.name for p in data_dir.iterdir())


# When the kill comes: while a snapshot is half written, or right after one was renamed into place.
KILL_MOMENTS = {
    "while a snapshot is written": lambda data_dir, seen: any(data_dir.glob("snapshot-*.tmp")),
    "right after a snapshot": lambda data_dir, seen: max(generations(data_dir, "snapshot-"), default=0) > seen,
}


@pytest.mark.parametrize("moment", KILL_MOMENTS)
def test_kill_around_a_background_snapshot_keeps_every_acknowledged_write(tmp_path, data_dir, moment):
    server = SmallJournalServer(workdir=tmp_path, data_dir=data_dir, password="pw-persist").start()
    with BatchWriter(server) as writer:
        # A few generations first, so the store is large enough for a snapshot to take a while.
        assert wait_for(lambda: max(generations(data_dir, "journal-"), default=0) >= 3 or not writer.thread.is_alive())
        seen = max(generations(data_dir, "snapshot-"), default=0)
        assert wait_for(lambda: KILL_MOMENTS[moment](data_dir, seen)), "no snapshot was written"
        kill(server)
    assert len(writer.acknowledged) >= 20
    stored, files = stored_keys(tmp_path, data_dir)
    assert writer.keys() <= stored
    # Nothing of a batch the server never received; at most the one in flight is there unacknowledged.
    assert len(stored) <= len(writer.keys()) + writer.size
    assert not [name for name in files if name.endswith(".tmp")], files


def test_a_partial_snapshot_left_behind_is_ignored(tmp_path, data_dir):
    server = SmallJournalServer(workdir=tmp_path, data_dir=data_dir, password="pw-persist").start()
    with BatchWriter(server) as writer:
        assert wait_for(lambda: len(writer.acknowledged) >= 30 and generations(data_dir, "snapshot-"))
        kill(server)
    newest = max(generations(data_dir, "snapshot-"))
    whole = (data_dir / f"snapshot-{newest}").read_bytes()
    # What a crash leaves of the next snapshot, under its unfinished name and, as if damaged
    # after its rename, under its final one.
    (data_dir / f"snapshot-{newest + 1}.tmp").write_bytes(whole[: len(whole) // 2])
    (data_dir / f"snapshot-{newest + 2}").write_bytes(whole[: len(whole) - 3])
    stored, files = stored_keys(tmp_path, data_dir)
    assert writer.keys() <= stored
    assert f"snapshot-{newest + 1}.tmp" not in files


def test_every_journal_since_the_last_whole_snapshot_is_replayed(tmp_path, data_dir):
    """While snapshots fail (here a directory holds the name they are written under), journals
    of new generations keep coming; a restart replays all of them, and the next snapshot that
    succeeds replaces them."""
    blocked = []
    for gen in range(1, 8):
        blocked.append(data_dir / f"snapshot-{gen}.tmp")
        (blocked[-1] / "in-the-way").mkdir(parents=True)
    server = SmallJournalServer(workdir=tmp_path, data_dir=data_dir, password="pw-persist").start()
    with BatchWriter(server) as writer:
        assert wait_for(lambda: len(generations(data_dir, "journal-")) >= 4 or not writer.thread.is_alive())
        kill(server)
    assert not generations(data_dir, "snapshot-")
    assert len(generations(data_dir, "journal-")) >= 4
    stored, _ = stored_keys(tmp_path, data_dir)
    assert writer.keys() <= stored

    for directory in blocked:
        (directory / "in-the-way").rmdir()
    server = SmallJournalServer(workdir=tmp_path, data_dir=data_dir, password="pw-persist").start()
    with BatchWriter(server, first=1_000_000) as more:
        assert wait_for(lambda: generations(data_dir, "snapshot-") and len(generations(data_dir, "journal-")) == 1)
    server.stop()
    stored, files = stored_keys(tmp_path, data_dir)
    assert writer.keys() | more.keys() <= stored
    assert len(generations(data_dir, "journal-")) <= 2, files
