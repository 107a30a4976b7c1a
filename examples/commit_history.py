"""An example host: a file's history and the commit search of an indexed repository.

    scripts/demo history FILE [--repo NAME] [--limit N]
    scripts/demo commits "QUERY" [--repo NAME] [--file PATH] [--limit N]

`history` reads the commits that changed FILE from the repository itself; FILE is a path on disk,
or a path inside the repository named by --repo. `commits` searches the stored commits by meaning
(an embedding of the query against the commits' embeddings) and, within the history of one file,
by words.
"""
from __future__ import annotations

import argparse
import asyncio
import subprocess
from pathlib import Path

from display import terminal_text
from index_repository import default_repo_name
from repositories import require_indexed, stored_path

PROJECT_ROOT = Path(__file__).resolve().parents[1]
MESSAGE_CHARS = 72
SUMMARY_CHARS = 110


def first_line(text: str | None, width: int = MESSAGE_CHARS) -> str:
    line = next((line.strip() for line in (text or "").splitlines() if line.strip()), "")
    return terminal_text(line if len(line) <= width else line[:width - 3] + "...")


def git_toplevel(folder: Path) -> Path | None:
    done = subprocess.run(["git", "-C", str(folder), "rev-parse", "--show-toplevel"],
                          capture_output=True, text=True)
    return Path(done.stdout.strip()) if done.returncode == 0 else None


def locate(file_arg: str, repo_name: str | None) -> tuple[Path, str, str]:
    """(repository root, repository name, path inside the repository) for a file argument.

    With --repo, FILE is a path inside that repository, where its last index run found it: a path
    on disk within it is taken relative to it, any other as given. Without, a path on disk names
    its own repository, and any other is taken inside this project."""
    if repo_name is not None:
        root = stored_path(require_indexed(repo_name))
        if root is not None and root.is_dir():
            return root, repo_name, path_inside(root, file_arg)
    on_disk = Path(file_arg).resolve()
    if on_disk.exists():
        root = git_toplevel(on_disk if on_disk.is_dir() else on_disk.parent)
        if root is not None:
            return root, repo_name or default_repo_name(root), on_disk.relative_to(root.resolve()).as_posix()
    if repo_name is None or repo_name == PROJECT_ROOT.name:
        return PROJECT_ROOT, PROJECT_ROOT.name, file_arg
    raise SystemExit(f"repository '{repo_name}' has no stored path (index it again to record it); "
                     "give FILE as a path on disk")


def path_inside(root: Path, file_arg: str) -> str:
    given = Path(file_arg)
    on_disk = given.resolve()
    if on_disk.is_relative_to(root.resolve()):
        return on_disk.relative_to(root.resolve()).as_posix()
    if given.is_absolute():
        raise SystemExit(f"{terminal_text(file_arg)} is not inside the repository, which is at {terminal_text(str(root))}")
    return given.as_posix()


def history(file_arg: str, repo_name: str | None, limit: int) -> int:
    from quillomar.git.commits import CommitProcessor
    from quillomar.storage.arango import get_arango

    root, name, rel_path = locate(file_arg, repo_name)
    entries = CommitProcessor(str(root), repo_name=name).get_file_history(rel_path, limit)
    # Summaries are the commit store's: the history itself comes from the repository.
    stored = {row["sha"]: row for row in get_arango().get_commits_for_file(rel_path, max(limit, 50), repo=name)}
    print(f"history of {terminal_text(rel_path)} in '{name}' ({len(entries)} commits, newest first)")
    for entry in entries:
        print(f"  {entry['sha'][:10]}  {entry['timestamp'][:10]}  {terminal_text(entry['author']):<20.20}  "
              f"{first_line(entry['message'])}")
        summary = (stored.get(entry["sha"]) or {}).get("summary")
        if summary and first_line(summary) != first_line(entry["message"]):
            print(f"      summary: {first_line(summary, SUMMARY_CHARS)}")
    if not entries:
        print("  (no commits changed this file)")
    return 0


def commit_lines(rows: list[dict], score_key: str | None = None) -> list[str]:
    if not rows:
        return ["  (no commits)"]
    lines = []
    for rank, row in enumerate(rows, start=1):
        score = f"  score {row[score_key]:.3f}" if score_key else ""
        lines.append(f"  {rank:>2}. {row['sha'][:10]}  {row['timestamp'][:10]}{score}  {first_line(row['message'])}")
        files = ", ".join(row.get("matched_files") or [])
        if files:
            lines.append(f"      {terminal_text(files if len(files) <= 90 else files[:87] + '...')}")
    return lines


async def commits(query: str, repo_name: str | None, file_path: str | None, limit: int) -> int:
    from quillomar.embeddings import get_embedding_service
    from quillomar.storage.arango import get_arango

    arango = get_arango()
    name = repo_name or PROJECT_ROOT.name
    require_indexed(name)
    scope = f" touching {terminal_text(file_path)}" if file_path else ""
    embedding = await get_embedding_service().encode_single_async(query)
    by_meaning = arango.search_commits_semantic(file_path, embedding, limit, repo=name)
    print(f'commits of \'{name}\'{scope} by meaning: "{terminal_text(query)}"')
    for line in commit_lines(by_meaning, "semantic_score"):
        print(line)
    print()
    if file_path:
        by_words = arango.search_commits_text(file_path, query, limit, repo=name)
        print(f'commits of \'{name}\'{scope} by words: "{terminal_text(query)}"')
        for line in commit_lines(by_words):
            print(line)
    else:
        print("word search runs within one file's history: add --file PATH")
    return 0


def add_history_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", help="a file on disk, or a path inside the repository named by --repo")
    parser.add_argument("--repo", help="an indexed repository, FILE being a path inside it "
                                       "(default: the file's own repository, else this project)")
    parser.add_argument("--limit", type=int, default=10, help="number of commits (default: 10)")


def add_commits_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", help="what the commits are about")
    parser.add_argument("--repo", help="repository name (default: this project's)")
    parser.add_argument("--file", help="only commits that changed this file (path inside the repository)")
    parser.add_argument("--limit", type=int, default=5, help="number of commits (default: 5)")


def run_history(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.limit < 1:
        parser.error("--limit must be at least 1")
    return history(args.file, args.repo, args.limit)


def run_commits(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.limit < 1:
        parser.error("--limit must be at least 1")
    return asyncio.run(commits(args.query, args.repo, args.file, args.limit))
