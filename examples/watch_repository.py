"""An example host: follow a repository's working tree and re-index each change under its lock.

    scripts/demo watch [REPO_PATH] [--repo NAME]

The repository watcher hands every saved, created or deleted file to the indexing pipeline under
the repository's indexing lock; each hand-off is printed as one line. Ctrl-C stops the watch and
releases the lock.
"""
from __future__ import annotations

import argparse
import asyncio
import signal
import time
from pathlib import Path

from display import terminal_text
from index_repository import checked_repo_name, default_repo_name
from vector_store import open_vector_store

PROJECT_ROOT = Path(__file__).resolve().parents[1]


def hand_off_line(result: dict) -> str:
    """One change as the pipeline reported it: time, what happened, the file, the counts."""
    status = str(result.get("status", "indexed"))
    file = terminal_text(str(result.get("file", "?")))
    stamp = time.strftime("%H:%M:%S")
    if status == "error":
        return f"{stamp}  {status:<8} {file}: {terminal_text(str(result.get('error', '')))}"
    if status == "removed":
        return f"{stamp}  {status:<8} {file}  ({result.get('removed', 0)} entities removed)"
    if "chunks" in result:
        return f"{stamp}  {status:<8} {file}  ({result['chunks']} entities)"
    return f"{stamp}  {status:<8} {file}"


def hand_off_printer(stop):
    """The watcher's callback: each hand-off as a line. A reader gone (`| head`) ends the watch
    through `stop()`, as Ctrl-C does; the watcher would only log the failure and go on."""
    def print_hand_off(result: dict) -> None:
        try:
            print(hand_off_line(result), flush=True)
        except BrokenPipeError:
            stop()
    return print_hand_off


async def watch(repo_path: Path, repo_name: str) -> int:
    from quillomar.storage.qdrant import reset_qdrant
    from quillomar.watcher import FileWatcher

    # Ctrl-C, and a plain kill, end the watch the same way: the watch is cancelled, the batch under
    # way gives its indexing lock back, and the command says it stopped. Handlers of our own also
    # cover a shell that started this in the background with SIGINT ignored.
    loop = asyncio.get_running_loop()
    this_task = asyncio.current_task()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, this_task.cancel)
    watcher = FileWatcher(str(repo_path), repo_name)
    watching = None
    try:
        await open_vector_store()
        watching = asyncio.create_task(watcher.watch(callback=hand_off_printer(this_task.cancel)))
        while not watcher.is_running and not watching.done():
            await asyncio.sleep(0.05)
        if not watching.done():
            print(f"watching {terminal_text(str(repo_path))} as '{repo_name}' (Ctrl-C stops)", flush=True)
        await watching
    except asyncio.CancelledError:
        if watching is not None:
            watching.cancel()
            await asyncio.gather(watching, return_exceptions=True)
    finally:
        await reset_qdrant()
    print("stopped", flush=True)
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("repo_path", nargs="?", default=str(PROJECT_ROOT),
                        help="repository to watch (default: this project)")
    parser.add_argument("--repo", help="repository name (default: the folder's name)")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    repo_path = Path(args.repo_path).resolve()
    if not repo_path.is_dir():
        parser.error(f"not a directory: {repo_path}")
    repo_name = checked_repo_name(args.repo, parser) if args.repo is not None else default_repo_name(repo_path)
    return asyncio.run(watch(repo_path, repo_name))
