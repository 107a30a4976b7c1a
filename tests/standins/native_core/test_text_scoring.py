"""Sparse vectors and BM25 reranking of the native core."""
from __future__ import annotations

import json
import math
import sys
import threading

import pytest

import quillomar_core_py as core

PROFILE = {"version": "v1", "max_text_chars": 8000, "code_pretokenize": True, "min_token_len": 2}


def embed(text, **profile):
    return json.loads(core.sparse_embed_single(text, json.dumps({**PROFILE, **profile})))


def fnv1a(token: str) -> int:
    h = 2166136261
    for byte in token.encode():
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return h


def weights(reply) -> dict[int, float]:
    return dict(zip(reply["indices"], reply["values"]))


def test_tokens_hash_to_indices_with_log_weights():
    reply = embed("def parse_url(url): return parse_url(url) + url")
    expected = {"def": 1, "parse": 2, "url": 5, "parse_url": 2, "return": 1}
    assert weights(reply) == pytest.approx({fnv1a(t): 1 + math.log(n) for t, n in expected.items()})
    assert reply["indices"] == sorted(reply["indices"])
    assert (reply["truncated"], reply["original_chars"], reply["used_chars"]) == (False, 47, 47)


def test_profile_settings_shape_the_tokens():
    plain = weights(embed("getUserName", code_pretokenize=False))
    assert plain == {fnv1a("getusername"): 1.0}
    assert fnv1a("user") in weights(embed("getUserName"))
    assert weights(embed("ab abc", min_token_len=3)) == {fnv1a("abc"): 1.0}


def test_cut_counts_characters_like_python():
    text = "é" * 10 + " tail"
    reply = embed(text, max_text_chars=5)
    assert (reply["truncated"], reply["original_chars"], reply["used_chars"]) == (True, len(text), 5)
    assert weights(reply) == {fnv1a("ééééé"): 1.0}


def test_empty_text_and_determinism():
    assert embed("")["indices"] == [] and embed("")["original_chars"] == 0
    assert embed("same text here") == embed("same text here")


def test_batch_equals_single_calls():
    texts = ["alpha beta", "", "class FooBar: pass", "ünïcode wörds"]
    batch = json.loads(core.sparse_embed_batch(json.dumps(texts), json.dumps(PROFILE)))
    assert batch == {"embeddings": [embed(t) for t in texts]}


SCRIPTS = ["é😀ü", "Grüße aus Köln", "日本語のテキスト", "Привет, мир", "مرحبا بالعالم", "नमस्ते दुनिया",
           "# 🎉 release notes: naïve café", "한국어 텍스트 😀"]


@pytest.mark.parametrize("text", SCRIPTS)
def test_text_in_any_script_is_cut_between_characters(text):
    for limit in range(1, len(text) + 2):
        reply = embed(text, max_text_chars=limit)
        assert (reply["original_chars"], reply["used_chars"]) == (len(text), min(limit, len(text)))
        assert weights(reply) == weights(embed(text[:limit]))


@pytest.mark.parametrize("profile", SCRIPTS + ['{"max_text_chars": "é😀ü"}', '{"version": "😀", "max_text_chars": 0}'])
def test_profile_errors_quote_non_ascii_text_whole(profile):
    # A message cut inside a character would fail to decode: a UnicodeDecodeError in its place.
    for call in (lambda: core.sparse_embed_single("x", profile), lambda: core.sparse_embed_batch(json.dumps(SCRIPTS), profile)):
        with pytest.raises(ValueError) as raised:
            call()
        assert type(raised.value) is ValueError
        str(raised.value).encode("utf-8")


@pytest.mark.parametrize("profile", [
    "not json", "[]", '{"max_text_chars": 0}', '{"max_text_chars": "many"}', '{"max_text_chars": 5, "min_token_len": -1}',
    '{"max_text_chars": 5, "code_pretokenize": "yes"}',
])
def test_bad_profiles_are_value_errors(profile):
    with pytest.raises(ValueError):
        core.sparse_embed_single("text", profile)


@pytest.mark.parametrize("texts", ['"one"', '[1, 2]', '["a", null]', "nope"])
def test_batch_needs_a_list_of_strings(texts):
    with pytest.raises(ValueError):
        core.sparse_embed_batch(texts, json.dumps(PROFILE))


def rerank(query, documents, model="bm25"):
    return json.loads(core.rerank_scores(json.dumps({"query": query, "documents": documents, "model": model})))


def test_rerank_orders_best_first_and_keeps_every_candidate():
    documents = ["def unrelated(): pass", "def parse_config(path): load config file",
                 None, "config config parse", "parse the config"]
    reply = rerank("parseConfig", documents)
    order = [entry["index"] for entry in reply["scores"]]
    assert sorted(order) == list(range(len(documents)))
    assert set(order[:3]) == {1, 3, 4} and order[3:] == [0, 2]
    scores = [entry["score"] for entry in reply["scores"]]
    assert scores == sorted(scores, reverse=True) and scores[-1] == 0.0


def test_rerank_ties_keep_candidate_order_and_empty_input():
    assert [e["index"] for e in rerank("zzz", ["a b", "c d", "e f"])["scores"]] == [0, 1, 2]
    assert rerank("query", [])["scores"] == []


def test_rerank_prefers_rarer_terms():
    documents = ["common rare", "common", "common", "common"]
    reply = rerank("common rare", documents)
    assert reply["scores"][0]["index"] == 0


@pytest.mark.parametrize("request_text", [
    '{"documents": []}', '{"query": "q", "documents": "abc"}', '{"query": "q", "documents": [1]}',
    '{"query": "q", "documents": [], "model": 3}', "[]",
])
def test_rerank_bad_requests(request_text):
    with pytest.raises(ValueError):
        core.rerank_scores(request_text)


def runs_outside_the_gil(call) -> bool:
    """True when `call`, run on a worker thread, lets the main thread in before it returns.

    With a switch interval far longer than the call, the main thread can only run while the
    worker waits outside the interpreter; if it sees the worker still inside the call, the call
    has let go of the lock."""
    entered, finished = threading.Event(), threading.Event()

    def work():
        entered.set()
        call()
        finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        entered.wait()
        seen_inside = not finished.is_set()
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    return seen_inside


def test_rerank_and_sparse_embedding_release_the_gil():
    documents = [" ".join(f"token{i}_{j} parseConfig loadFile" for j in range(200)) for i in range(1500)]
    request = json.dumps({"query": "parse config file", "documents": documents, "model": "bm25"})
    assert runs_outside_the_gil(lambda: core.rerank_scores(request))
    texts = json.dumps(["someIdentifier with words " * 4000] * 40)
    profile = json.dumps(PROFILE | {"max_text_chars": 10**6})
    assert runs_outside_the_gil(lambda: core.sparse_embed_batch(texts, profile))
