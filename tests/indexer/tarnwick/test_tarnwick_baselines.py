"""Compressed file baselines: records as stored, the size limit, decoding and its fallbacks, batch
writes, and the moves and deletes handed to the graph store."""
from __future__ import annotations

import base64
import hashlib
import random
import re
import zlib
from datetime import datetime
from types import SimpleNamespace

import pytest

import quillomar.indexer.tarnwick as tarnwick_module
from quillomar.indexer.tarnwick import Tarnwick

LOGGER = "quillomar.indexer.tarnwick"
ISO_MICROSECONDS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$")


@pytest.fixture
def baselines(arango):
    return arango.db.collection("file_baselines")


@pytest.fixture
def store(arango):
    return Tarnwick("core")


@pytest.fixture
def log(module_log):
    return module_log(LOGGER)


@pytest.fixture
def limit_kb(monkeypatch):
    """limit_kb(value) gives the module a settings object whose limit field holds `value`;
    limit_kb(absent=True) one without the field."""
    def set_limit(value=None, absent=False):
        fields = {} if absent else {"ast_delta_baseline_max_file_kb": value}
        monkeypatch.setattr(tarnwick_module, "settings", SimpleNamespace(**fields))
    return set_limit


def stored(baselines, file):
    return next(d for d in baselines.all() if d["file"] == file)


TEXTS = [
    "",
    "a",
    "a\nb",
    "a\nb\n",
    "a\r\nb\r\n",
    "x = 'héllo wörld'\n" * 200,
    "emoji 🎉 and CJK 漢字\n\ttabs\r\n",
    "".join(chr(c) for c in range(1, 0x3000, 7)),
]


class TestRoundTrip:
    @pytest.mark.parametrize("content", TEXTS)
    def test_get_returns_what_upsert_stored_byte_for_byte(self, store, baselines, content):
        assert store.upsert("src/app.py", content, "python") is True
        view = store.get("src/app.py")
        data = content.encode("utf-8")
        assert view["content"] == content
        assert view["content_hash"] == hashlib.sha256(data).hexdigest()
        assert view["line_count"] == content.count("\n")
        record = stored(baselines, "src/app.py")
        assert zlib.decompress(base64.b64decode(record["content_zlib_b64"])) == data

    def test_record_fields_in_order_and_view_fields_in_order(self, store, baselines):
        store.upsert("lib/x.py", "one\ntwo\n", "python")
        record = stored(baselines, "lib/x.py")
        assert [k for k in record if not k.startswith("_")] == [
            "repo", "file", "content_hash", "line_count", "language", "content_zlib_b64", "indexed_at"]
        assert record["content_zlib_b64"] == base64.b64encode(zlib.compress(b"one\ntwo\n", 3)).decode("ascii")
        assert ISO_MICROSECONDS.match(record["indexed_at"])
        view = store.get("lib/x.py")
        assert list(view) == ["repo", "file", "content", "content_hash", "line_count", "language", "indexed_at"]
        assert (view["repo"], view["file"], view["language"], view["indexed_at"]) == (
            "core", "lib/x.py", "python", record["indexed_at"])

    @pytest.mark.parametrize("language, stored_as", [(None, ""), ("", ""), ("rust", "rust"), (0, ""), (3, "3")])
    def test_language_is_text_never_null(self, store, baselines, language, stored_as):
        store.upsert("a.rs", "fn main() {}", language)
        assert stored(baselines, "a.rs")["language"] == stored_as
        assert store.get("a.rs")["language"] == stored_as

    def test_empty_content_is_stored_and_read_back(self, store, baselines):
        assert store.upsert(file_path="empty.txt", content="") is True
        record = stored(baselines, "empty.txt")
        assert record["content_hash"] == hashlib.sha256(b"").hexdigest()
        assert record["line_count"] == 0 and record["content_zlib_b64"]
        assert store.get(file_path="empty.txt")["content"] == ""

    def test_a_second_upsert_replaces_the_content(self, store):
        store.upsert("a.py", "old\n")
        store.upsert("a.py", "new\nnewer\n", "python")
        assert (store.get("a.py")["content"], store.get("a.py")["line_count"]) == ("new\nnewer\n", 2)

    def test_stores_of_two_repositories_do_not_meet(self, arango):
        Tarnwick("one").upsert("a.py", "from one")
        Tarnwick("two").upsert("a.py", "from two")
        assert Tarnwick("one").get("a.py")["content"] == "from one"
        assert Tarnwick("two").get("a.py")["repo"] == "two"
        assert Tarnwick("three").get("a.py") is None


class TestSizeLimit:
    def test_default_limit_counts_utf8_bytes(self, store, baselines, log):
        assert store._max_file_bytes() == 262144
        assert store.upsert("exact.txt", "a" * 262144) is True
        assert store.upsert("over.txt", "a" * 262145) is False
        assert store.upsert("wide.txt", "é" * 131073) is False  # two bytes each: 262146
        assert sorted(d["file"] for d in baselines.all()) == ["exact.txt"]
        assert ("DEBUG", "Skipping baseline for over.txt (262145 bytes > 262144 bytes)") in log()
        assert ("DEBUG", "Skipping baseline for wide.txt (262146 bytes > 262144 bytes)") in log()

    @pytest.mark.parametrize("value, limit", [
        (0, 0), (None, 0), (-5, 0), ("", 0), (1, 1024), ("2", 2048), (1.9, 1024), (256, 262144),
    ])
    def test_setting_values(self, store, limit_kb, value, limit):
        limit_kb(value)
        assert store._max_file_bytes() == limit

    def test_absent_setting_means_256_kilobytes(self, store, limit_kb):
        limit_kb(absent=True)
        assert store._max_file_bytes() == 262144

    def test_no_limit_stores_large_content(self, store, limit_kb):
        limit_kb(0)
        big = "line of source text\n" * 20000
        assert store.upsert("big.txt", big) is True
        assert store.get("big.txt")["content"] == big

    def test_limit_is_read_at_every_call(self, store, limit_kb):
        limit_kb(1)
        assert store.upsert("a.txt", "x" * 1025) is False
        limit_kb(2)
        assert store.upsert("a.txt", "x" * 1025) is True

    def test_a_setting_that_is_not_a_number_raises(self, store, limit_kb, baselines):
        limit_kb("lots")
        with pytest.raises(ValueError):
            store.upsert("a.txt", "x")
        with pytest.raises(ValueError):
            store.upsert_batch([("a.txt", "x", None)])
        assert baselines.count() == 0


class TestDecoding:
    @pytest.mark.parametrize("payload", [
        "not base64 at all!",
        "eJzLSM3JyQcABiwCF",                                   # cut short: bad padding
        base64.b64encode(b"plain bytes, not zlib").decode(),
        base64.b64encode(zlib.compress(b"truncated stream")[:-6]).decode(),
        base64.b64encode(zlib.compress(b"\xff\xfe not utf-8")).decode(),
        "eJzLSM3JyQcABiwCFQ==é",                               # not ASCII
        "",
        None,
        42,
    ])
    def test_undecodable_payloads_are_none_and_logged(self, payload, log):
        assert Tarnwick._decompress_text(payload) is None
        assert log() and all(m.startswith("Failed to decode file baseline payload: ") for _, m in log())

    def test_compress_matches_zlib_level_3_in_base64(self):
        text = "def f():\n    return 'é'\n" * 50
        assert Tarnwick("r")._compress_text(text) == base64.b64encode(zlib.compress(text.encode(), 3)).decode()
        assert Tarnwick("r")._decompress_text(Tarnwick("r")._compress_text(text)) == text

    def test_decoding_accepts_what_the_host_decoder_accepts(self):
        payload = base64.b64encode(zlib.compress(b"hello")).decode()
        wrapped = payload[:8] + "\n" + payload[8:]
        assert Tarnwick._decompress_text(wrapped) == "hello"
        assert Tarnwick._decompress_text(payload + "trailing after padding") == (
            zlib.decompress(base64.b64decode(payload + "trailing after padding")).decode())

    @pytest.mark.parametrize("shape", [
        lambda p: p[:4] + "====" + p[4:],          # padding inside, a multiple of four long
        lambda p: p[:8] + "\n\n\n\n" + p[8:],      # line breaks, a multiple of four long
        lambda p: p.rstrip("=") + "A" * (-len(p.rstrip("=")) % 4),  # padding replaced by data
        lambda p: p + " " * 4,
    ])
    def test_odd_payload_shapes_decode_as_the_host_decoder_does(self, shape):
        payload = shape(base64.b64encode(zlib.compress("size 11 é\n".encode(), 3)).decode())
        try:
            expected = zlib.decompress(base64.b64decode(payload)).decode()
        except (ValueError, zlib.error):
            expected = None
        assert Tarnwick._decompress_text(payload) == expected

    @pytest.mark.parametrize("size", [10, 200_000])
    def test_a_corrupt_stream_is_none_whatever_its_size(self, size, log):
        data = bytearray(zlib.compress(random.Random(size).randbytes(size).hex().encode(), 3))
        data[len(data) // 2] ^= 0xFF
        assert Tarnwick._decompress_text(base64.b64encode(bytes(data)).decode()) is None
        assert log() and log()[-1][1].startswith("Failed to decode file baseline payload: Error ")

    @pytest.mark.parametrize("damage", [
        {"content_zlib_b64": "%%%corrupt%%%"}, {"content_zlib_b64": ""}, {"content_zlib_b64": None},
    ])
    def test_get_of_a_damaged_record_is_none(self, store, baselines, damage):
        store.upsert("a.py", "x = 1\n")
        record = stored(baselines, "a.py")
        baselines.update({"_key": record["_key"], **damage})
        assert store.get("a.py") is None

    def test_get_of_a_record_without_payload_field_is_none(self, store, baselines):
        store.upsert("a.py", "x = 1\n")
        record = stored(baselines, "a.py")
        del record["content_zlib_b64"]
        baselines.replace(record)
        assert store.get("a.py") is None

    def test_get_fills_missing_fields_with_fallbacks(self, store, baselines):
        payload = Tarnwick._compress_text("body")
        baselines.insert({"_key": "core__bare_py", "repo": "core", "file": "bare.py", "content_zlib_b64": payload})
        assert store.get("bare.py") == {"repo": "core", "file": "bare.py", "content": "body", "content_hash": "",
                                        "line_count": 0, "language": "", "indexed_at": ""}

    def test_view_keeps_stored_hash_and_count_unchecked(self, store, baselines):
        store.upsert("a.py", "x\n")
        record = stored(baselines, "a.py")
        baselines.update({"_key": record["_key"], "content_hash": "stale", "line_count": "7", "language": None})
        view = store.get("a.py")
        assert (view["content"], view["content_hash"], view["line_count"], view["language"]) == ("x\n", "stale", 7, "")

    def test_get_of_a_missing_file_is_none(self, store):
        assert store.get("nowhere.py") is None


class TestBatch:
    def test_batch_writes_in_one_call_with_one_timestamp(self, store, baselines):
        items = [("a.py", "a\n", "python"), ("b.md", "# b\n\ntext\n", None), ("c.rs", "", "rust")]
        assert store.upsert_batch(items) == 3
        records = {d["file"]: d for d in baselines.all()}
        assert len({r["indexed_at"] for r in records.values()}) == 1
        assert (records["b.md"]["language"], records["b.md"]["line_count"]) == ("", 3)
        for path, content, _ in items:
            assert store.get(path)["content"] == content

    def test_items_over_the_limit_are_left_out(self, store, baselines, limit_kb, log):
        limit_kb(1)
        assert store.upsert_batch(iter([("small", "s", None), ("large", "L" * 2000, None)])) == 1
        assert [d["file"] for d in baselines.all()] == ["small"]
        assert ("DEBUG", "Skipping baseline for large (2000 bytes > 1024 bytes)") in log()

    def test_nothing_to_write_makes_no_graph_store_call(self, store, limit_kb, monkeypatch):
        def unreachable():
            raise AssertionError("the graph store was asked")
        monkeypatch.setattr(tarnwick_module, "get_arango", unreachable)
        limit_kb(1)
        assert store.upsert_batch([("large", "L" * 2000, None)]) == 0
        assert store.upsert_batch([]) == 0

    @pytest.mark.parametrize("bad_item, error", [
        (("a.py", "x"), ValueError), (("a.py", "x", None, "extra"), ValueError), (7, TypeError),
    ])
    def test_a_malformed_item_fails_before_anything_is_written(self, store, baselines, bad_item, error):
        with pytest.raises(error):
            store.upsert_batch([("ok.py", "fine", None), bad_item])
        assert baselines.count() == 0

    @pytest.mark.parametrize("bad_items, error", [
        ([("u.py", "\ud800", None), ("m.py", "x")], UnicodeEncodeError),
        ([("m.py", "x"), ("u.py", "\ud800", None)], ValueError),
        ([("n.py", None, None), ("u.py", "\ud800", None)], TypeError),
        ([("u.py", "wide 漢 \udfff", None), ("n.py", None, None)], UnicodeEncodeError),
    ])
    def test_the_first_bad_item_decides_the_error(self, store, baselines, limit_kb, log, bad_items, error):
        limit_kb(1)
        with pytest.raises(error):
            store.upsert_batch([("ok.py", "fine", None), ("big.py", "b" * 2000, None), *bad_items,
                                ("late.py", "x" * 100_000, None)])
        assert baselines.count() == 0
        assert [m for _, m in log()] == ["Skipping baseline for big.py (2000 bytes > 1024 bytes)"]

    def test_an_iterable_that_fails_midway_writes_nothing(self, store, baselines):
        def items():
            yield ("ok.py", "fine", None)
            raise RuntimeError("source went away")
        with pytest.raises(RuntimeError, match="source went away"):
            store.upsert_batch(items())
        assert baselines.count() == 0

    def test_unencodable_content_fails_before_anything_is_written(self, store, baselines):
        with pytest.raises(UnicodeEncodeError):
            store.upsert_batch([("ok.py", "fine", None), ("bad.py", "lone \ud800 surrogate", None)])
        with pytest.raises(UnicodeEncodeError):
            store.upsert("bad.py", "lone \udfff")
        assert baselines.count() == 0


class TestBatchOnSeveralThreads:
    """Batches large enough to be encoded on several threads store what Python's zlib, hashlib and
    base64 produce, byte for byte, in item order."""

    @staticmethod
    def contents():
        rng = random.Random(5)
        # each width a text can be stored in, and the code points where UTF-8 takes one more byte
        alphabet = ("abc xyz\n\t\r\0é漢🎉\x7f\x80\xff\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff"
                    + "".join(chr(c) for c in range(0x20, 0x7f)))
        texts = ["", "\n", "x", "plain ASCII\n" * 9000, "Latin-1 only: é ÿ\n" * 5000, "two-byte wide: 漢\n" * 5000]
        texts += ["".join(rng.choice(alphabet[:k]) for _ in range(rng.randint(1, 30_000)))
                  for k in (7, 12, 13, len(alphabet)) for _ in range(15)]
        texts.insert(30, "".join(rng.choice(alphabet) for _ in range(250_000)))  # large, hardly compressible
        texts.append("")
        return texts

    def test_records_match_the_host_libraries(self, store, baselines, limit_kb):
        limit_kb(0)
        items = [(f"dir/f{i}.txt", text, "text" if i % 2 else None) for i, text in enumerate(self.contents())]
        assert store.upsert_batch(items) == len(items)
        records = {d["file"]: d for d in baselines.all()}
        for path, text, _ in items:
            data = text.encode("utf-8")
            record = records[path]
            assert record["content_zlib_b64"] == base64.b64encode(zlib.compress(data, 3)).decode("ascii"), path
            assert (record["content_hash"], record["line_count"]) == (hashlib.sha256(data).hexdigest(), text.count("\n"))
            assert store.get(path)["content"] == text

    def test_same_batch_gives_same_payloads_every_time(self, store, baselines, limit_kb):
        limit_kb(0)
        items = [(f"f{i}", text, None) for i, text in enumerate(self.contents())]
        payloads = []
        for _ in range(3):
            store.upsert_batch(items)
            payloads.append({d["file"]: d["content_zlib_b64"] for d in baselines.all()})
        assert payloads[0] == payloads[1] == payloads[2]

    def test_items_left_out_keep_the_others_in_order(self, store, baselines, limit_kb, log):
        limit_kb(16)
        items = [(f"f{i}", text, None) for i, text in enumerate(self.contents())]
        kept = [(p, t) for p, t, _ in items if len(t.encode()) <= 16 * 1024]
        assert store.upsert_batch(items) == len(kept) < len(items)
        records = {d["file"]: d for d in baselines.all()}
        assert sorted(records) == sorted(p for p, _ in kept)
        for path, text in kept:
            assert zlib.decompress(base64.b64decode(records[path]["content_zlib_b64"])) == text.encode()

    def test_a_corrupt_record_among_good_ones_reads_as_none(self, store, baselines, limit_kb):
        limit_kb(0)
        items = [(f"f{i}", text, None) for i, text in enumerate(self.contents())]
        store.upsert_batch(items)
        record = stored(baselines, "f30")
        payload = base64.b64decode(record["content_zlib_b64"])
        damaged = payload[:100] + bytes(b ^ 0x55 for b in payload[100:200]) + payload[200:]
        baselines.update({"_key": record["_key"], "content_zlib_b64": base64.b64encode(damaged).decode()})
        assert store.get("f30") is None
        assert store.get("f31")["content"] == items[31][1]


class TestRepositoryName:
    def test_empty_repository_name(self, arango, baselines):
        empty = Tarnwick("")
        with pytest.raises(ValueError, match="^file baseline requires non-empty repo and file$"):
            empty.upsert("a.py", "x")
        assert empty.upsert_batch([("a.py", "x", None)]) == 0
        assert baselines.count() == 0

    def test_name_is_kept_as_given(self, arango):
        store = Tarnwick(repo_name="team/app v2")
        assert store._repo_name == "team/app v2"
        store.upsert("a.py", "x")
        assert store.get("a.py")["repo"] == "team/app v2"


class TestDeleteAndMove:
    def test_delete_counts_and_forgets(self, store):
        store.upsert("a.py", "x")
        assert store.delete("a.py") == 1
        assert store.get("a.py") is None
        assert store.delete("a.py") == 0

    def test_move_keeps_the_content(self, store):
        store.upsert("old/a.py", "body\n", "python")
        assert store.move("old/a.py", "new/a.py") is True
        assert store.get("old/a.py") is None
        assert (store.get("new/a.py")["content"], store.get("new/a.py")["file"]) == ("body\n", "new/a.py")
        assert store.move("old/a.py", "elsewhere.py") is False


def test_operations_reach_the_graph_store_through_its_accessor(monkeypatch, settings):
    graph = __import__("quillomar.storage.arango", fromlist=["x"])
    monkeypatch.setattr(graph, "_arango_client", graph.ArangoClient())  # never connected
    with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
        Tarnwick("core").get("a.py")
    with pytest.raises(RuntimeError, match="not connected"):
        Tarnwick("core").upsert("a.py", "x")


def test_indexed_at_is_the_time_of_writing(store, baselines):
    before = datetime.now().astimezone()
    store.upsert("a.py", "x")
    written = datetime.fromisoformat(stored(baselines, "a.py")["indexed_at"])
    assert before <= written <= datetime.now().astimezone()
