"""The example host's commands.

    scripts/demo [REPO_PATH] [--repo NAME] [--wait] [--commit-limit N]   index (default: this project)
    scripts/demo search "QUERY" [--repo NAME] [--kind hybrid|dense|sparse] [--top-k N]
    scripts/demo history FILE [--repo NAME] [--limit N]
    scripts/demo commits "QUERY" [--repo NAME] [--file PATH] [--limit N]
    scripts/demo watch [REPO_PATH] [--repo NAME]
    scripts/demo locks [clear --repo NAME]

A folder whose name is one of the command words is indexed as ./NAME.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys

import commit_history
import index_repository
import locks
import search_code
import watch_repository

# word: (module's argument adder, module's runner, one-line help)
COMMANDS = {
    "search": (search_code.add_arguments, search_code.run, "search the indexed code"),
    "history": (commit_history.add_history_arguments, commit_history.run_history, "the commits that changed a file"),
    "commits": (commit_history.add_commits_arguments, commit_history.run_commits, "search the stored commits"),
    "watch": (watch_repository.add_arguments, watch_repository.run, "re-index every change of a working tree"),
    "locks": (locks.add_arguments, locks.run, "list the indexing locks, or release one after a crash"),
}


def main(argv: list[str] | None = None) -> int:
    try:
        status = run_command(sys.argv[1:] if argv is None else argv)
        # A reader gone shows here, where it is handled, not in Python's flush at exit.
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        return reader_went_away()
    except RuntimeError as error:
        if "already accessed by another instance" not in str(error):
            raise
        # The in-process vector store keeps its folder to one process at a time.
        print(f"the vector store folder {os.environ.get('QUILLOMAR_QDRANT_URL', '')} is in use by another process "
              "(a running 'scripts/demo watch'?). Stop that process, or use a Qdrant server in every process: "
              "leave QUILLOMAR_QDRANT_URL unset and scripts/demo uses the one scripts/services starts, or set "
              "QUILLOMAR_QDRANT_URL=http://HOST:6333.", file=sys.stderr)
        return 3


def reader_went_away() -> int:
    """A reader that stopped reading (`| head`) ends the command as it ends any Unix tool: quietly,
    with the status of a broken pipe. The command's own clean-up has run on the way out."""
    # Whatever is still buffered for the closed pipe would fail again when Python exits.
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in (sys.stdout, sys.stderr):
        try:
            os.dup2(devnull, stream.fileno())
        except (OSError, ValueError):
            pass
    os.close(devnull)
    return 128 + signal.SIGPIPE


def run_command(argv: list[str]) -> int:
    if argv and argv[0] in COMMANDS:
        add_arguments, run, help_text = COMMANDS[argv[0]]
        parser = argparse.ArgumentParser(prog=f"scripts/demo {argv[0]}", description=help_text)
        add_arguments(parser)
        return run(parser.parse_args(argv[1:]), parser)
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    parser = argparse.ArgumentParser(prog="scripts/demo", description=index_repository.__doc__.splitlines()[0])
    index_repository.add_arguments(parser)
    return index_repository.run(parser.parse_args(argv), parser)


if __name__ == "__main__":
    sys.exit(main())
