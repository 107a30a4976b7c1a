"""Search-result keys, lookups and stores, invalidation per repository, and the runtime clear."""
from __future__ import annotations

import pytest

from quillomar.storage import redis as qredis

RUNTIME_PATTERNS = ["search:*", "quillomar:search:*", "lock:*", "quillomar:lock:*", "index_lock:*",
                    "quillomar:index_lock:*", "lock_token:*", "quillomar:lock_token:*"]


@pytest.mark.parametrize("query, search_type, named, key", [
    ("q", "dense", {}, "search:dense:q:"),
    ("parse config_hybrid", "hybrid", {"top_k": 10, "repo": "api"},
     "search:hybrid:parse config_hybrid:repo=api:top_k=10"),
    ("parse config_hybrid", "hybrid", {"sparse_profile": 3, "top_k": 10, "entity_type": "function", "repo": "api"},
     "search:hybrid:parse config_hybrid:entity_type=function:repo=api:sparse_profile=3:top_k=10"),
    ("x", "sparse", {"repo": ["api", "web"]}, "search:sparse:x:repo=['api', 'web']"),
    ("A:b=c", "Dense", {"flag": True, "off": False, "none": None}, "search:Dense:A:b=c:flag=True:none=None:off=False"),
    ("q", "dense", {"Z": 1, "a": 2, "_": 3}, "search:dense:q:Z=1:_=3:a=2"),
    ("q", "dense", {"ids": (1, "b")}, "search:dense:q:ids=(1, 'b')"),
    ("café_dense", "dense", {"lang": "Grüße", "n": 2 ** 70}, f"search:dense:café_dense:lang=Grüße:n={2 ** 70}"),
])
def test_make_search_key(settings, query, search_type, named, key):
    cache = qredis.RedisCache()  # no connection needed
    assert cache._make_search_key(query, search_type, **named) == key
    assert cache._make_search_key(search_type=search_type, query=query, **dict(reversed(named.items()))) == key


def test_self_containing_and_deeply_nested_values(settings):
    cache = qredis.RedisCache()
    loop = [1]
    loop.append(loop)
    mapping = {"a": 1}
    mapping["self"] = mapping
    assert cache._make_search_key("q", "t", f=loop) == f"search:t:q:f={loop}"
    assert cache._make_search_key("q", "t", f=mapping) == f"search:t:q:f={mapping}"
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        cache._make_search_key("q", "t", f=deep)


def test_equal_map_and_set_values_give_equal_keys(settings):
    cache = qredis.RedisCache()
    assert (cache._make_search_key("q", "t", f={"b": [1], "a": {"y": 1, "x": 2}})
            == cache._make_search_key("q", "t", f={"a": {"x": 2, "y": 1}, "b": [1]})
            == "search:t:q:f={'a': {'x': 2, 'y': 1}, 'b': [1]}")
    assert cache._make_search_key("q", "t", s={"web", "api"}) == "search:t:q:s={'api', 'web'}"
    assert cache._make_search_key("q", "t", s=frozenset()) == "search:t:q:s=frozenset()"


async def test_search_results_round_trip_under_the_plain_key(cache, raw):
    hits = [{"id": "1", "score": 0.5, "name": "f"}]
    await cache.cache_search_results("q_hybrid", "hybrid", hits, top_k=5, repo="api")
    assert await raw.get("search:hybrid:q_hybrid:repo=api:top_k=5") is not None
    assert cache._ttl - 2 <= await raw.ttl("search:hybrid:q_hybrid:repo=api:top_k=5") <= cache._ttl
    assert await cache.get_search_results("q_hybrid", "hybrid", repo="api", top_k=5) == hits
    assert await cache.get_search_results("q_hybrid", "hybrid", repo="api", top_k=6) is None
    assert await cache.get_search_results("q_hybrid", "dense", repo="api", top_k=5) is None


async def test_empty_result_list_is_a_hit_and_no_named_arguments_work(cache, raw):
    assert await cache.get_search_results("q", "dense") is None
    await cache.cache_search_results(query="q", search_type="dense", results=[])
    assert await raw.keys("*") == ["search:dense:q:"]
    assert await cache.get_search_results("q", "dense") == []


INVALIDATION_KEYS = {
    "search:hybrid:q:repo=api:top_k=5": True,
    "search:hybrid:q:repo=api": True,
    "search:hybrid:q:repo=apis:top_k=5": False,
    "search:dense:q:top_k=5": True,                      # no repository filter: every repository
    "search:dense:q:subrepo=api:top_k=5": True,
    "search:dense:repo=apis:repo=api": True,             # the query holds a look-alike pair
    "search:sparse:x:repo=['api', 'web']": True,
    "search:sparse:x:repo=['web', 'api']:top_k=3": True,
    "search:sparse:x:repo=('api',)": True,
    "search:sparse:x:repo={'api', 'web'}": True,
    "search:sparse:x:repo=['apis', 'xapi']": False,
    "search:sparse:x:repo=['web']:top_k=3": False,
    "other:q:repo=api": False,
}


async def test_invalidate_search_cache_for_one_repository(cache, raw, commands):
    await raw.mset({key: "[]" for key in INVALIDATION_KEYS})
    assert await cache.invalidate_search_cache("api") == sum(INVALIDATION_KEYS.values())
    assert sorted(await raw.keys("*")) == sorted(k for k, doomed in INVALIDATION_KEYS.items() if not doomed)
    await commands.mark()
    assert await cache.invalidate_search_cache("api") == 0
    assert await commands.since("del") == 0


@pytest.mark.parametrize("filters, dropped", [
    ({"repo": "api"}, True),
    ({"repo": ["api", "web"]}, True),
    ({"repo": ["api"]}, True),
    ({}, True),
    ({"language": "python"}, True),
    ({"repo": "web"}, False),
    ({"repo": ["web", "docs"]}, False),
])
async def test_invalidating_a_repository_drops_every_cached_search_that_can_include_it(cache, filters, dropped):
    hits = [{"id": "1", "file": "old.py"}]
    await cache.cache_search_results("old_hybrid", "hybrid", hits, top_k=10, **filters)
    await cache.invalidate_search_cache("api")
    cached = await cache.get_search_results("old_hybrid", "hybrid", top_k=10, **filters)
    assert cached == (None if dropped else hits)


async def test_invalidate_search_cache_with_empty_text_and_with_none(cache, raw):
    await raw.mset({"search:d:q:repo=:top_k=1": "[]", "search:d:q:repo=": "[]", "search:d:q:repo=api": "[]",
                    "lock:index:api": "o"})
    assert await cache.invalidate_search_cache("") == 2
    assert await cache.invalidate_search_cache() == 1
    assert await raw.keys("*") == ["lock:index:api"]


async def test_clear_all_runtime_state_on_empty_redis(cache):
    report = await cache.clear_all_runtime_state()
    assert list(report) == RUNTIME_PATTERNS + ["total_deleted"]
    assert set(report.values()) == {0}


async def test_clear_all_runtime_state_deletes_every_runtime_key_and_restarts_tokens(cache, raw):
    await cache.acquire_lock_with_token("index:a")
    await cache.acquire_lock_with_token("index:b")
    await raw.mset({"search:x:q:": "[]", "quillomar:search:1": "x", "quillomar:lock:1": "x", "index_lock:1": "x",
                    "quillomar:index_lock:1": "x", "quillomar:lock_token:1": "1", "keep:me": "x"})
    report = await cache.clear_all_runtime_state()
    assert report == {"search:*": 1, "quillomar:search:*": 1, "lock:*": 2, "quillomar:lock:*": 1,
                      "index_lock:*": 1, "quillomar:index_lock:*": 1, "lock_token:*": 2,
                      "quillomar:lock_token:*": 1, "total_deleted": 10}
    assert await raw.keys("*") == ["keep:me"]
    assert (await cache.acquire_lock_with_token("index:a"))[1] == 1
