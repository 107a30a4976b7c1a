"""An example host: the repositories' indexing locks, and forcing one free after a crash.

    scripts/demo locks
    scripts/demo locks clear --repo NAME

`locks` lists each held indexing lock with its owner, its fencing token and the seconds left
before it expires unless its holder renews it. `locks clear --repo NAME` deletes that
repository's lock whoever holds it: an indexer that died (killed, out of memory) keeps its lock
until the lock expires, and this frees it at once. A holder still running is not stopped by this,
but the next run takes a larger fencing token, and the stores refuse every write of the old one.
"""
from __future__ import annotations

import argparse
import asyncio

from display import terminal_text

# The Redis module's names: a repository's indexing lock, and the counter that mints its tokens.
LOCK_PREFIX = "index:"
TOKEN_PREFIX = "lock_token:"


def indexing_lock_name(repo_name: str) -> str:
    return LOCK_PREFIX + repo_name


async def fencing_token(redis, lock_name: str) -> int | None:
    """The token of the lock's holder: the counter only moves when the lock is taken, so while
    it is held its value is the holder's."""
    value = await redis.client.get(TOKEN_PREFIX + lock_name)
    return int(value) if value is not None else None


async def held_locks(redis) -> list[dict]:
    """Each held indexing lock: repository, owner, fencing token and seconds left."""
    held = []
    for info in await redis.list_locks():
        # A lock that expired between the listing's two reads has no owner left.
        if info.get("owner") is None:
            continue
        held.append({"repo": str(info["name"])[len(LOCK_PREFIX):], "owner": info["owner"],
                     "token": await fencing_token(redis, info["name"]), "ttl": info["ttl_remaining"]})
    return sorted(held, key=lambda lock: lock["repo"])


async def list_locks() -> int:
    from quillomar.storage.redis import get_redis

    held = await held_locks(await get_redis())
    if not held:
        print("no indexing lock is held")
        return 0
    width = max(len("repository"), *(len(terminal_text(lock["repo"])) for lock in held))
    print(f"{'repository':<{width}}  {'owner':<36}  {'token':>7}  expires in")
    for lock in held:
        print(f"{terminal_text(lock['repo']):<{width}}  {lock['owner']:<36}  {lock['token'] or '?':>7}  "
              f"{lock['ttl']} s")
    return 0


async def clear_lock(repo_name: str) -> int:
    from quillomar.storage.redis import get_redis

    redis = await get_redis()
    lock_name = indexing_lock_name(repo_name)
    info = await redis.get_lock_info(lock_name)
    token = await fencing_token(redis, lock_name)
    if info is None or info.get("owner") is None or not await redis.force_release_lock(lock_name):
        print(f"no indexing lock is held for '{terminal_text(repo_name)}'")
        return 1
    print(f"released the indexing lock of '{terminal_text(repo_name)}', held by {info['owner']} "
          f"(fencing token {token})")
    print("if that indexer is still running, the stores refuse its writes once another run has taken the lock")
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="action", metavar="clear")
    clear = actions.add_parser("clear", help="release a repository's indexing lock, whoever holds it")
    clear.add_argument("--repo", required=True, help="the repository whose lock to release")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.action == "clear":
        return asyncio.run(clear_lock(args.repo))
    return asyncio.run(list_locks())
