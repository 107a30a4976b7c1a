"""Graph store overhead against bare python-arango doing the same server work.

Two workloads, each run by `quillomar.storage.arango.ArangoClient` and by plain python-arango with
the same AQL text and the same bind variables, alternately, on one ArangoDB server:

  fenced write   10,000 entities in batches of 500 (upsert_entities_with_fencing)
  file listing   get_entities_by_file for 1,000 files

Prints each side's median time over the rounds and the ratio ours / bare (target: at most 1.10).

Then the file listing as the collection grows: get_entities_by_file for 200 files of a repository
of about 14,000 entities and of about 140,000 (7 per file), each against the plain indexed lookup
of the same rows (FILTER e.file == @f AND e.repo == @r SORT e.start_line). Prints the time per call
of both, their ratio (target: at most 3) and the large over the small collection (target: at most 2).

Usage: .venv/bin/python bench/graph_store.py [--rounds N]
Uses the server of QUILLOMAR_ARANGO_URL (scripts/services start; set -a; . .services/env) or starts
the local services itself.
"""
from __future__ import annotations

import argparse
import sys

from harness import graph_store_database, median_round_totals, paired_runs, ratio_text, report
from qm_queries import graph_query

ENTITIES = 10_000
BATCH = 500
FILES = 1_000
ENTITIES_PER_FILE = 3

# The same statements the module sends.
FENCED_UPSERT_QUERY = graph_query("fenced_upsert")
FILE_LISTING_QUERY = graph_query("entities_by_file")


def entity_batches(repo: str) -> list[list[dict]]:
    entities = [{"id": f"bench-{i}", "name": f"function_{i}", "type": "function", "file": f"src/m{i % 200}.py",
                 "start_line": i, "end_line": i + 12, "text": "def f():\n    return 1\n" * 4,
                 "language": "python", "repo": repo} for i in range(ENTITIES)]
    return [entities[i:i + BATCH] for i in range(0, ENTITIES, BATCH)]


def bare_fenced_write(db, repo, batch, token, owner):
    repo_key = "".join(c if c.isascii() and (c.isalnum() or c in "_-") else "_" for c in repo)
    prepared = []
    for entity in batch:
        copy = dict(entity)
        copy["_key"] = str(copy["id"]) if "id" in copy else str(copy.get("_key", ""))
        if "file" in copy:
            copy["file_name"] = copy["file"].rsplit("/", 1)[-1] if isinstance(copy["file"], str) else None
        prepared.append(copy)
    rows = [row for row in db.aql.execute(FENCED_UPSERT_QUERY, bind_vars={
        "repo": repo, "repo_key": repo_key, "entities": prepared, "lock_token": token,
        "lock_owner_id": owner}) if isinstance(row, dict)]
    if not rows[0].get("accepted"):
        raise RuntimeError("refused")


def bare_listing(db, path, exclude_types):
    bind_vars = {"file_path": path, "filename": path.rsplit("/", 1)[-1], "entity_types": None,
                 "exclude_types": exclude_types, "repo": None, "offset": 0, "limit": 100, "include_text": False,
                 "max_text_length": 2000}
    return [row for row in db.aql.execute(FILE_LISTING_QUERY, bind_vars=bind_vars) if isinstance(row, dict)]


# What a user would run instead: the rows of one file, by its path, from the index on the file.
PLAIN_FILE_LOOKUP = """
FOR e IN code_entities
  FILTER e.file == @file AND e.repo == @repo
  FILTER e.type NOT IN @exclude_types
  SORT e.start_line ASC
  LIMIT 0, 100
  RETURN { name: e.name, type: e.type, start_line: e.start_line, end_line: e.end_line, file: e.file,
           repo: e.repo, language: e.language }
"""
GROWTH_SIZES = (2_000, 20_000)  # files; 7 entities each
GROWTH_ENTITIES_PER_FILE = 7
GROWTH_PROBES = 200


def growth_path(f: int) -> str:
    return f"src/pkg{f % 97}/mod{f // 97}/file_{f}.py"


def store_files(client, first: int, last: int) -> None:
    entities = [{"id": f"g{f}-{j}", "name": f"n{j}", "type": "function", "file": growth_path(f),
                 "start_line": j * 10, "end_line": j * 10 + 5, "language": "python", "repo": "bench"}
                for f in range(first, last) for j in range(GROWTH_ENTITIES_PER_FILE)]
    for start in range(0, len(entities), 5_000):
        client.upsert_entities_with_fencing("bench", entities[start:start + 5_000], 1, "owner")


def listing_growth(client, db, exclude_types, rounds) -> None:
    db.collection("code_entities").truncate()
    stored, per_call = 0, []
    for files in GROWTH_SIZES:
        store_files(client, stored, files)
        stored = files
        step = files // GROWTH_PROBES
        paths = [growth_path(f) for f in range(0, files, step)][:GROWTH_PROBES]
        expected = [client.get_entities_by_file(path, repo="bench") for path in paths]
        plain_rows = [list(db.aql.execute(PLAIN_FILE_LOOKUP, bind_vars={
            "file": path, "repo": "bench", "exclude_types": exclude_types})) for path in paths]
        if expected != plain_rows or any(len(rows) != GROWTH_ENTITIES_PER_FILE for rows in expected):
            raise RuntimeError("the plain lookup found other rows")
        ours, plain, ratio = median_round_totals(paired_runs(
            paths, lambda path: client.get_entities_by_file(path, repo="bench"),
            lambda path: list(db.aql.execute(PLAIN_FILE_LOOKUP, bind_vars={
                "file": path, "repo": "bench", "exclude_types": exclude_types})), rounds, warm_up=20))
        entities = db.collection("code_entities").count()
        report(f"get_entities_by_file at {entities} entities, per call", ours / len(paths), plain / len(paths),
               ratio, plain_label="plain indexed")
        per_call.append(ours / len(paths))
    print(f"{'get_entities_by_file, large over small collection':<58} ratio "
          f"{ratio_text(per_call[1], per_call[0], '5.3f', names=('the large', 'the small'), at_most=2)}")


def compare(name, items, ours, bare, rounds) -> None:
    """Prints each side's median round total over `items`, the first 20 run before as a warm-up."""
    report(name, *median_round_totals(paired_runs(items, ours, bare, rounds, warm_up=20)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    with graph_store_database("bench_graph_store") as client:
        import quillomar.storage.arango as arango_module

        db = client.db
        compare(f"fenced write, {ENTITIES} entities / {BATCH} per batch", entity_batches("bench"),
                lambda batch: client.upsert_entities_with_fencing("bench", batch, 1, "owner"),
                lambda batch: bare_fenced_write(db, "bench", batch, 1, "owner"), args.rounds)

        db.collection("code_entities").truncate()
        listed = [{"id": f"f{f}-{j}", "name": f"n{j}", "type": "function", "file": f"pkg/d{f % 10}/file{f}.py",
                   "start_line": j * 10, "end_line": j * 10 + 5, "language": "python", "repo": "bench"}
                  for f in range(FILES) for j in range(ENTITIES_PER_FILE)]
        client.upsert_entities_with_fencing("bench", listed, 1, "owner")
        paths = [f"pkg/d{f % 10}/file{f}.py" for f in range(FILES)]
        exclude_types = list(arango_module.NON_CODE_TYPES)
        compare(f"get_entities_by_file, {FILES} files", paths,
                lambda path: client.get_entities_by_file(path),
                lambda path: bare_listing(db, path, exclude_types), args.rounds)
        listing_growth(client, db, exclude_types, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
