"""Named locks with fencing tokens: the three scripts, ownership, expiry and diagnostics."""
from __future__ import annotations

import re

import pytest
import redis.exceptions

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


async def expire_now(raw, key):
    await raw.pexpire(key, 1)
    while await raw.exists(key):
        pass


async def test_tokens_grow_by_one_across_release_force_release_and_expiry(cache, raw):
    owner, token = await cache.acquire_lock_with_token("index:r")
    assert (UUID4.match(owner), token) != (None, None) and token == 1
    assert await raw.get("lock:index:r") == owner and await raw.ttl("lock_token:index:r") == -1
    assert await cache.release_lock("index:r", owner) is True
    assert (await cache.acquire_lock_with_token("index:r", None, "other"))[1] == 2
    assert await cache.force_release_lock("index:r") is True
    assert (await cache.acquire_lock_with_token("index:r"))[1] == 3
    await expire_now(raw, "lock:index:r")
    assert (await cache.acquire_lock_with_token("index:r"))[1] == 4
    assert await raw.get("lock_token:index:r") == "4"


async def test_held_lock_refuses_both_acquisitions_even_for_its_owner(cache, raw):
    owner, _ = await cache.acquire_lock_with_token("n", owner_id="me")
    assert owner == "me"
    assert await cache.acquire_lock_with_token("n", owner_id="me") is None
    assert await cache.acquire_lock("n", owner_id="me") is None
    assert await raw.get("lock_token:n") == "1"
    assert await raw.get("lock:n") == "me"


async def test_plain_lock_mints_no_token_and_blocks_the_fenced_one(cache, raw):
    owner = await cache.acquire_lock("n")
    assert UUID4.match(owner) and await raw.get("lock:n") == owner
    assert await raw.exists("lock_token:n") == 0
    assert await cache.acquire_lock_with_token("n") is None
    assert await raw.exists("lock_token:n") == 0
    await cache.release_lock("n", owner)
    assert (await cache.acquire_lock_with_token("n"))[1] == 1


@pytest.mark.parametrize("acquire", ["acquire_lock", "acquire_lock_with_token"])
@pytest.mark.parametrize("ttl, owner", [(None, None), (0, ""), (30, "given")])
async def test_acquisition_defaults(cache, raw, settings, monkeypatch, acquire, ttl, owner):
    monkeypatch.setattr(settings, "lock_ttl", 77)
    result = await getattr(cache, acquire)("n", ttl, owner)
    got_owner = result if acquire == "acquire_lock" else result[0]
    assert got_owner == owner if owner else UUID4.match(got_owner)
    expected_ttl = ttl or 77
    assert expected_ttl - 2 <= await raw.ttl("lock:n") <= expected_ttl


async def test_extend_restarts_the_expiry_only_for_the_owner(cache, raw):
    await cache.acquire_lock_with_token("n", 100, "me")
    assert await cache.extend_lock("n", "other", 10) is False
    assert await raw.ttl("lock:n") > 90
    assert await cache.extend_lock("n", "me", 10) is True
    assert 8 <= await raw.ttl("lock:n") <= 10
    assert await cache.extend_lock("absent", "me") is False
    assert await raw.exists("lock:absent") == 0


async def test_extend_without_ttl_uses_the_lock_ttl_setting(cache, raw, settings, monkeypatch):
    monkeypatch.setattr(settings, "lock_ttl", 40)
    await cache.acquire_lock_with_token("n", 100, "me")
    assert await cache.extend_lock("n", "me") is True
    assert 38 <= await raw.ttl("lock:n") <= 40


async def test_release_deletes_only_the_owners_lock(cache, raw):
    await cache.acquire_lock_with_token("n", None, "me")
    assert await cache.release_lock("n", "other") is False
    assert await raw.get("lock:n") == "me"
    assert await cache.release_lock("n", "me") is True
    assert await raw.exists("lock:n") == 0
    assert await cache.release_lock("n", "me") is False
    assert await cache.force_release_lock("n") is False


async def test_ownership_and_presence_checks(cache):
    assert await cache.is_lock_owner("n", "me") is False
    assert await cache.is_locked("n") is False
    await cache.acquire_lock("n", None, "someone")
    assert await cache.is_locked("n") is True
    assert await cache.is_lock_owner("n", "someone") is True
    assert await cache.is_lock_owner("n", "me") is False


async def test_get_lock_info(cache, raw):
    assert await cache.get_lock_info("index:r") is None
    await raw.set("lock:forever", "x")
    assert await cache.get_lock_info("forever") is None
    await cache.acquire_lock_with_token("index:r", 50, "me")
    info = await cache.get_lock_info("index:r")
    assert list(info) == ["name", "ttl_remaining", "owner"]
    assert info["name"] == "index:r" and info["owner"] == "me" and 48 <= info["ttl_remaining"] <= 50


async def test_list_locks_default_pattern_and_keys_without_prefix(cache, raw):
    for name in ("index:a", "index:b", "other"):
        await cache.acquire_lock_with_token(name, None, f"owner-{name}")
    await raw.set("index:stray", "x", ex=100)
    assert sorted((i["name"], i["owner"]) for i in await cache.list_locks()) == [
        ("index:a", "owner-index:a"), ("index:b", "owner-index:b")]
    assert [i["name"] for i in await cache.list_locks("lock:oth*")] == ["other"]
    assert await cache.list_locks("index:*") == []  # looked up as lock:index:stray, which does not exist


@pytest.mark.parametrize("call, argument", [
    (lambda cache: cache.acquire_lock("a\udcff"), "lock_name"),
    (lambda cache: cache.acquire_lock_with_token("\ud800"), "lock_name"),
    (lambda cache: cache.extend_lock("a\udcff", "me"), "lock_name"),
    (lambda cache: cache.release_lock("a\udcff", "me"), "lock_name"),
    (lambda cache: cache.force_release_lock("a\udcff"), "lock_name"),
    (lambda cache: cache.is_locked("a\udcff"), "lock_name"),
    (lambda cache: cache.get_lock_info("a\udcff"), "lock_name"),
    (lambda cache: cache.acquire_lock("n", owner_id="me\udcff"), "owner_id"),
    (lambda cache: cache.acquire_lock_with_token("n", owner_id="me\udcff"), "owner_id"),
    (lambda cache: cache.extend_lock("n", "me\udcff"), "owner_id"),
    (lambda cache: cache.release_lock("n", "me\udcff"), "owner_id"),
])
async def test_text_with_a_lone_surrogate_is_a_value_error_naming_the_argument(cache, raw, call, argument):
    with pytest.raises(ValueError, match=f"^{argument} must be text that UTF-8 can encode") as raised:
        await call(cache)
    assert not isinstance(raised.value, UnicodeError)
    assert await raw.keys("lock*") == []


@pytest.mark.parametrize("ttl", [1.5, -1])
async def test_unusable_ttl_is_a_redis_error_and_leaves_the_counter_alone(cache, raw, ttl):
    with pytest.raises(redis.exceptions.ResponseError):
        await cache.acquire_lock_with_token("n", ttl)
    assert await raw.keys("*") == []


async def test_lock_operations_send_the_scripts_with_eval(cache, commands):
    await commands.mark()
    owner, _ = await cache.acquire_lock_with_token("n")
    await cache.extend_lock("n", owner)
    await cache.release_lock("n", owner)
    assert await commands.since("eval") == 3
    assert await commands.since("evalsha") == 0 and await commands.since("script|load") == 0
