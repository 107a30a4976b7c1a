"""Hybrid search end to end against real Redis and an in-process Qdrant: the three kinds, the
sparse-profile filter, the result cache, reranking, tracing and failures."""
from __future__ import annotations

import asyncio
import json
import re

import pytest
from hybrid_points import index

import quillomar_core_py
from quillomar.search import hybrid
from quillomar.search.hybrid import HybridSearch, hybrid_search


@pytest.mark.parametrize("kind", ["hybrid", "dense", "sparse"])
async def test_each_kind_finds_the_entity_that_matches(store, kind, spans):
    hits = await hybrid_search("parse the http request headers", top_k=2, query_type=kind)
    assert 1 <= len(hits) <= 2
    best = hits[0]
    assert (best["id"], best["file"], best["name"]) == ("1", "net/http.py", "parse_http_request")
    assert list(best)[:2] == ["id", "score"] and best["repo"] == "r1"
    [span] = spans()
    assert (span.name, span.kind, span.tracer_name) == ("search.hybrid", "RETRIEVER", "quillomar.search")
    assert span.attributes == {
        "input.value": "parse the http request headers", "input.mime_type": "text/plain",
        "metadata.search.type": kind, "metadata.search.top_k": 2, "metadata.search.use_cache": True,
        "metadata.search.rerank": False, "metadata.search.filters": "{}",
        "metadata.search.cache_hit": False, "output.value": json.dumps({"results_count": len(hits)}),
    }
    assert [document["id"] for document in span.documents] == [hit["id"] for hit in hits]


async def test_sparse_and_hybrid_searches_only_find_the_current_sparse_profile(store, spans):
    await index(store, [(9, "parse_http_request_v0", "old/http.py", "def parse_http_request(raw): old")],
                profile="v0")
    filters = {"repo": "r1"}
    found = {kind: {hit["file"] for hit in await HybridSearch().search("parse http request", 10, filters,
                                                                        use_cache=False, query_type=kind)}
             for kind in ("hybrid", "sparse", "dense")}
    assert "old/http.py" not in found["hybrid"] | found["sparse"]
    assert "old/http.py" in found["dense"]
    assert filters == {"repo": "r1"}
    assert {span.attributes["metadata.search.filters"] for span in spans()} == {'{"repo": "r1"}'}


async def test_filters_restrict_the_hits(store):
    await index(store, [(5, "parse_http_request", "api/http.py", "def parse_http_request(raw): other repo")],
                repo="r2")
    hits = await hybrid_search("parse http request", top_k=10, filters={"repo": "r2"})
    assert [hit["file"] for hit in hits] == ["api/http.py"]


async def test_an_identical_search_is_served_from_the_cache(store, raw, spans, monkeypatch):
    first = await hybrid_search("token bucket rate limiter", top_k=3, filters={"repo": "r1", "language": "python"})
    [key] = await raw.keys("search:*")
    assert "token bucket rate limiter_hybrid" in key

    async def no_vector_store():
        raise AssertionError("a cache hit must not reach the vector store")
    monkeypatch.setattr(hybrid, "get_qdrant", no_vector_store)
    # The filter pairs in another order make the same key.
    again = await hybrid_search("token bucket rate limiter", top_k=3, filters={"language": "python", "repo": "r1"})
    assert again == first
    hit_span = spans()[-1]
    assert hit_span.attributes["metadata.search.cache_hit"] is True
    assert hit_span.attributes["output.value"] == json.dumps({"results_count": len(first)})


async def test_without_the_cache_no_redis_command_is_sent(store, raw, monkeypatch, spans):
    async def no_redis():
        raise AssertionError("use_cache=False must not reach Redis")
    monkeypatch.setattr(hybrid, "get_redis", no_redis)
    hits = await HybridSearch().search("render html template", use_cache=False)
    assert hits and spans()[-1].attributes["metadata.search.cache_hit"] is False


async def test_the_cache_get_redis_returns_is_asked_through_its_own_methods(store, monkeypatch, spans):
    from quillomar.storage.redis import RedisCache
    calls = []

    class Recording(RedisCache):
        async def get_search_results(self, query, search_type, **named):
            calls.append(("get", query, search_type, named))
            return await super().get_search_results(query, search_type, **named)

        async def cache_search_results(self, query, search_type, results, **named):
            calls.append(("store", query, search_type, named))
            await super().cache_search_results(query, search_type, results, **named)
    cache = Recording()
    await cache.connect()

    async def get_redis():
        return cache
    monkeypatch.setattr(hybrid, "get_redis", get_redis)
    first = await hybrid_search("render html template", top_k=2, filters={"repo": "r1"})
    assert await hybrid_search("render html template", top_k=2, filters={"repo": "r1"}) == first
    assert spans()[-1].attributes["metadata.search.cache_hit"] is True
    named = {"top_k": 2, "repo": "r1", "sparse_profile": "v1"}
    assert calls == [(step, "render html template_hybrid", "hybrid", named) for step in ("get", "store", "get")]
    await cache.close()


async def test_cancelling_a_search_during_its_cache_lookup_passes_through(store, raw, spans):
    await hybrid_search("render html template", top_k=2)
    cache = await hybrid.get_redis()
    # The server holds every command for a while, so the search waits on its GET.
    await raw.execute_command("CLIENT", "PAUSE", 1000, "ALL")
    task = asyncio.create_task(hybrid_search("render html template", top_k=2))
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    [_, span] = spans()
    assert span.errors == [] and span.ended is not None and "metadata.search.cache_hit" not in span.attributes
    assert await hybrid.get_redis() is cache
    assert len(await hybrid_search("render html template", top_k=2)) == 2
    assert spans()[-1].attributes["metadata.search.cache_hit"] is True


async def test_an_empty_result_is_not_stored(store, raw):
    assert await hybrid_search("parse http request", filters={"repo": "nowhere"}) == []
    assert await raw.keys("search:*") == []


async def test_an_unreachable_cache_only_costs_two_debug_lines(store, settings, monkeypatch, module_log):
    monkeypatch.setattr(settings, "redis_url", "redis://127.0.0.1:1/0")
    hits = await hybrid_search("load toml settings", top_k=1)
    assert [hit["file"] for hit in hits] == ["conf/load.py"]
    debug = [message for level, message in module_log() if level == "DEBUG"]
    assert [message.split(":")[0] for message in debug] == ["Cache lookup failed", "Cache store failed"]


async def test_reranked_searches_fetch_the_rerank_pool_and_carry_rerank_scores(store, settings, raw, monkeypatch):
    monkeypatch.setattr(settings, "rerank_enabled", True)
    monkeypatch.setattr(settings, "rerank_top_k", 3)
    hits = await hybrid_search("rate limiter tokens", top_k=10)
    assert 1 <= len(hits) <= 3  # the pool is rerank_top_k, even below top_k
    assert all("rerank_score" in hit and "score" in hit for hit in hits)
    assert hits[0]["file"] == "util/rate.py"
    plain = await hybrid_search("rate limiter tokens", top_k=10, rerank=False)
    assert all("rerank_score" not in hit for hit in plain)
    keys = sorted(await raw.keys("search:*"))
    assert len(keys) == 2 and sum("_reranked" in key for key in keys) == 1


CANDIDATES = [{"id": "a", "score": 0.3, "text": "alpha"}, {"id": "b", "score": 0.2}, {"id": "c", "score": 0.1,
                                                                                  "text": "gamma"}]


@pytest.mark.parametrize("scores, top_k, expected", [
    ([{"index": 2, "score": 9.0}, {"index": 0, "score": 5.0}, {"index": 1, "score": 1.0}], 2, ["c", "a"]),
    ([{"index": 1, "score": 4.0}], 10, ["b"]),
    # Entries naming no candidate, or one already taken, are skipped; the rest keep the reply's order.
    ([{"index": -1, "score": 9.0}, {"index": 3, "score": 8.0}, {"index": 0, "score": 7.0},
      {"index": 0, "score": 6.0}, {"index": "1", "score": 5.0}, {"index": 2, "score": 4.0}], 10, ["a", "c"]),
])
async def test_rerank_follows_the_reply(settings, monkeypatch, scores, top_k, expected, module_log):
    sent = []

    def rerank_scores(request):
        sent.append(json.loads(request))
        return json.dumps({"scores": scores})
    monkeypatch.setattr(quillomar_core_py, "rerank_scores", rerank_scores)
    candidates = [dict(candidate) for candidate in CANDIDATES]
    reranked = await HybridSearch()._rerank("query", candidates, top_k)
    assert [hit["id"] for hit in reranked] == expected
    by_id = {entry["index"]: entry["score"] for entry in reversed(scores) if isinstance(entry["index"], int)}
    for hit in reranked:
        position = [c["id"] for c in CANDIDATES].index(hit["id"])
        assert hit == {**CANDIDATES[position], "rerank_score": by_id[position]}
    assert candidates == CANDIDATES
    assert sent == [{"query": "query", "documents": ["alpha", "", "gamma"], "model": "bm25"}]
    skipped = [message for level, message in module_log() if level == "WARNING"]
    assert len(skipped) == (4 if len(scores) == 6 else 0)


async def test_rerank_without_the_capability_fails_and_checks_again(store, settings, monkeypatch, spans):
    velmorra = pytest.importorskip("quillomar.velmorra")
    monkeypatch.setattr(velmorra, "_cached_capabilities", set())
    searcher = HybridSearch()
    assert await searcher._rerank("q", [], 5) == []
    for _ in range(2):
        with pytest.raises(RuntimeError, match="'local_rerank'"):
            await searcher.search("rate limiter", rerank=True, use_cache=False)
        assert searcher._reranker is None
    assert [type(error) for error in spans()[-1].errors] == [RuntimeError]


async def test_a_vector_store_error_is_recorded_on_the_span_and_raised(store, monkeypatch, spans):
    class Broken:
        async def hybrid_search(self, **kwargs):
            raise ConnectionError("vector store down")

    async def broken_store():
        return Broken()
    monkeypatch.setattr(hybrid, "get_qdrant", broken_store)
    with pytest.raises(ConnectionError, match="vector store down"):
        await hybrid_search("anything")
    [span] = spans()
    assert [str(error) for error in span.errors] == ["vector store down"] and span.ended is not None


async def test_cancelling_a_search_mid_way_passes_through_unrecorded(store, spans):
    searcher = HybridSearch()
    started = asyncio.Event()

    class Stalling:
        dimension = 64

        async def encode_single_async(self, text):
            started.set()
            await asyncio.sleep(3600)
    searcher._embedder = Stalling()
    task = asyncio.create_task(searcher.search("anything", use_cache=False))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    [span] = spans()
    assert span.errors == [] and span.ended is not None


@pytest.mark.parametrize("kind", ["keyword", "HYBRID", 3])
async def test_an_unknown_kind_is_refused(store, kind):
    with pytest.raises(ValueError, match=re.escape("query_type must be one of 'hybrid', 'dense', 'sparse'")):
        await hybrid_search("q", query_type=kind)


async def test_the_direct_searches_skip_cache_span_and_rerank(store, raw, spans):
    searcher = HybridSearch()
    dense = await searcher.semantic_only_search("render html template", 2)
    sparse = await searcher.sparse_only_search("render html template", 2, {"repo": "r1"})
    assert dense[0]["file"] == sparse[0]["file"] == "web/render.py"
    assert all(isinstance(hit["id"], str) for hit in dense + sparse)
    assert await searcher.sparse_only_search("zzzz qqqq", 2) == []
    assert await raw.keys("search:*") == [] and spans() == []
    # The direct searches stored nothing, so the first cached search of the same query misses.
    await hybrid_search("render html template", top_k=2, query_type="dense")
    assert spans()[-1].attributes["metadata.search.cache_hit"] is False


@pytest.mark.parametrize("query, top_k, error, refused", [
    ("", 3, ValueError, "query must hold words, not ''"),
    (" \n\t ", 3, ValueError, "query must hold words, not ' \\n\\t '"),
    ("parse \udcff request", 3, ValueError, "query 'parse \\udcff request' holds a lone surrogate"),
    ("parse http request", 0, ValueError, "top_k must be 1 or larger, not 0"),
    ("parse http request", -1, ValueError, "top_k must be 1 or larger, not -1"),
    ("parse http request", -3, ValueError, "top_k must be 1 or larger, not -3"),
    (None, 3, TypeError, "query must be text, not NoneType"),
    ("parse http request", "3", TypeError, "top_k must be an integer, not str"),
])
async def test_a_search_no_kind_can_answer_is_refused_before_any_work(store, settings, raw, spans, monkeypatch,
                                                                      query, top_k, error, refused):
    monkeypatch.setattr(settings, "rerank_top_k", 5)
    searcher = HybridSearch()
    attempts = [hybrid_search(query, top_k, rerank=rerank, query_type=kind)
                for kind in ("hybrid", "dense", "sparse") for rerank in (False, True)]
    attempts += [searcher.semantic_only_search(query, top_k), searcher.sparse_only_search(query, top_k)]
    for attempt in attempts:
        with pytest.raises(error, match="^" + re.escape(refused)):
            await attempt
    assert spans() == [] and await raw.keys("search:*") == []


def replying(monkeypatch, reply):
    monkeypatch.setattr(quillomar_core_py, "rerank_scores", lambda request: json.dumps(reply))


@pytest.mark.parametrize("reply", [
    None, [], {}, {"scores": "x"}, {"scores": {"index": 0, "score": 1.0}}, {"scores": []},
    {"scores": [{"index": 0}]}, {"scores": [[0, 1.0]]},
    {"scores": [{"index": 99, "score": 1.0}]}, {"scores": [{"index": -1, "score": 1.0}]},
    {"scores": [{"index": 0.5, "score": 1.0}]}, {"scores": [{"index": True, "score": 1.0}]},
    {"scores": [{"index": 0, "score": "high"}]}, {"scores": [{"index": 0, "score": float("nan")}]},
    {"scores": [{"index": 0, "score": float("inf")}]}, {"scores": [{"index": 0, "score": True}]},
])
async def test_a_rerank_reply_without_a_usable_entry_fails_the_search_and_caches_nothing(
        store, settings, raw, spans, monkeypatch, reply):
    monkeypatch.setattr(settings, "rerank_top_k", 3)
    replying(monkeypatch, reply)
    with pytest.raises(RuntimeError, match="^Rerank reply (holds no list of scores|scores no candidate): ") as failure:
        await hybrid_search("rate limiter tokens", top_k=2, rerank=True)
    assert str(failure.value).endswith(repr(reply))
    assert spans()[-1].errors == [failure.value] and await raw.keys("search:*") == []

    replying(monkeypatch, {"scores": [{"index": 1, "score": 2.0}, {"index": 0, "score": 1.0}]})
    recovered = await hybrid_search("rate limiter tokens", top_k=2, rerank=True)
    assert [hit["rerank_score"] for hit in recovered] == [2.0, 1.0]
    assert len(await raw.keys("search:*")) == 1


async def test_hits_of_a_reply_with_skipped_entries_are_served_but_not_cached(store, settings, raw, monkeypatch,
                                                                             module_log):
    monkeypatch.setattr(settings, "rerank_top_k", 3)
    replying(monkeypatch, {"scores": [{"index": 0, "score": "high"}, {"index": 1, "score": 2.0}, "junk"]})
    partial = await hybrid_search("rate limiter tokens", top_k=2, rerank=True)
    assert [hit["rerank_score"] for hit in partial] == [2.0]
    assert [level for level, _ in module_log() if level == "WARNING"] == ["WARNING", "WARNING"]
    assert await raw.keys("search:*") == []

    replying(monkeypatch, {"scores": [{"index": 0, "score": 5.0}, {"index": 1, "score": 2.0}]})
    assert [hit["rerank_score"] for hit in await hybrid_search("rate limiter tokens", top_k=2, rerank=True)] == [
        5.0, 2.0]


@pytest.mark.parametrize("filters, refused", [
    ("repo", "filters must be a map from payload field to value, not str"),
    ({"repo": None}, "filter 'repo' accepts a text, an integer or a boolean, or a list of texts or of integers; got None"),
])
async def test_filters_the_store_cannot_send_fail_the_search_by_name(store, raw, spans, filters, refused):
    for kind in ("hybrid", "dense", "sparse"):
        with pytest.raises(TypeError, match="^" + re.escape(refused)):
            await hybrid_search("parse http request", 3, filters, query_type=kind)
    assert [str(error) for span in spans() for error in span.errors] == [refused] * 3
    assert await raw.keys("search:*") == []
