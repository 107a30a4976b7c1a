"""Relationship graph overhead against bare python-arango doing the same server work.

Two workloads, each run by `quillomar.storage.arango.ArangoClient` and by plain python-arango
sending the same AQL texts (read from the module's query files) with the same bind variables,
alternately, on one ArangoDB server holding 1,000 code entities in 100 files:

  batch write      add_relationships_batch of 10,000 edges whose ends are code entities (found in
                   the edge's file or repository-wide), importing files and symbol fallbacks
  reconciliation   reconcile_relationship_endpoints over 10,000 dangling edges, restored before
                   each run

Prints each side's median time over the rounds and the ratio ours / bare (target: at most 1.10).

Usage: .venv/bin/python bench/relationships.py [--rounds N]
Uses the server of QUILLOMAR_ARANGO_URL (scripts/services start; set -a; . .services/env) or starts
the local services itself.
"""
from __future__ import annotations

import argparse
import re
import sys

from harness import expecting, graph_store_database, median_round_totals, paired_runs, report
from qm_queries import graph_query

REPO = "bench"
FILES = 100
ENTITIES_PER_FILE = 10
EDGES = 10_000

ENTITY_PROBES = graph_query("entity_probes")
INSERT_MISSING_FILE_VERTICES = graph_query("insert_missing_file_vertices")
UPSERT_SYMBOL_VERTICES = graph_query("upsert_symbol_vertices")
UPSERT_RELATIONSHIP_EDGES = graph_query("upsert_relationship_edges")
RECONCILIATION_CANDIDATES = graph_query("reconciliation_candidates")
UPDATE_RELATIONSHIP_ENDPOINTS = graph_query("update_relationship_endpoints")

# --- the same rules, written out in Python for the bare side -------------------------------------

NOT_KEY_CHAR = re.compile(r"[^A-Za-z0-9_-]")
CHUNK_SUFFIX = re.compile(r"\[\d+\]$")
CALL_LIKE = ("calls", "inherits", "embeds", "instantiates", "tests")


def sanitize(text: str) -> str:
    key = NOT_KEY_CHAR.sub("_", text)
    return ("e" + key if key.startswith("_") else key)[:254]


def base_name(name: str) -> str:
    return CHUNK_SUFFIX.sub("", name.strip())


def kind_of(vertex_id: str) -> str:
    return {"code_entities": "code_entity", "files": "file", "symbol_nodes": "symbol"}.get(
        vertex_id.split("/", 1)[0], "custom")


class BareEnds:
    """Edge ends resolved together: one probe query, one write per vertex collection."""

    def __init__(self, db):
        self.db = db
        self.ends: list[dict] = []
        self.probes: dict[tuple, int] = {}
        self.files: dict[str, dict] = {}
        self.symbols: dict[str, dict] = {}

    def add(self, source, label, rel_type, repo, file):
        end = {"imports": rel_type == "imports", "label": label, "repo": repo}
        if end["imports"] and source and (file or label):
            path = file or label
            key = sanitize(f"{repo}__{path}") if repo else sanitize(path)
            vertex = {"_key": key, "path": path}
            if repo:
                vertex["repo"] = repo
            self.files.setdefault(key, vertex)
            end["id"] = f"files/{key}"
        elif label and base_name(label):
            end["probe"] = self.probes.setdefault((base_name(label), repo, file or None), len(self.probes))
        self.ends.append(end)
        return len(self.ends) - 1

    def resolve(self):
        chosen = []
        if self.probes:
            probes = [{"name": name, "repo": repo, "file": file} for name, repo, file in self.probes]
            for row in self.db.aql.execute(ENTITY_PROBES, bind_vars={"probes": probes, "local_limit": 1,
                                                                      "wide_limit": 6}):
                chosen.append(choose(row["local"], row["wide"]))
        for end in self.ends:
            if "id" in end:
                continue
            if "probe" in end and chosen[end["probe"]]:
                end["id"] = chosen[end["probe"]]
                continue
            kind = "module" if end["imports"] else "symbol"
            name = base_name(end["label"])
            key = sanitize(f"{end['repo'] or 'global'}__{kind}__{base_name(name)}")
            vertex = {"_key": key, "name": name, "kind": kind}
            if end["repo"]:
                vertex["repo"] = end["repo"]
            self.symbols[key] = vertex
            end["id"] = f"symbol_nodes/{key}"
        for query, vertices in ((INSERT_MISSING_FILE_VERTICES, self.files), (UPSERT_SYMBOL_VERTICES, self.symbols)):
            if vertices:
                list(self.db.aql.execute(query, bind_vars={"vertices": list(vertices.values())}))

    def id(self, slot):
        return self.ends[slot]["id"]


def choose(local, wide):
    if local:
        return local[0]["id"]
    if not wide:
        return None
    files = {str(row["file"] or "") for row in wide}
    return wide[0]["id"] if len(files) == 1 else None


def bare_batch(db, items, repo):
    ends = BareEnds(db)
    prepared = []
    for item in items:
        rel_type, file, line = str(item.get("type") or ""), str(item.get("file") or ""), int(item.get("line") or 0)
        source = file if rel_type == "imports" and file else str(item.get("from_entity") or "")
        target = str(item.get("to_entity") or "")
        key = sanitize("__".join([repo or "global", file or "unknown", str(line), source, rel_type, target]))
        prepared.append((key, source, target, rel_type, file, line,
                         ends.add(True, source, rel_type, repo or None, file or None),
                         ends.add(False, target, rel_type, repo or None, file or None)))
    ends.resolve()
    documents = []
    for key, source, target, rel_type, file, line, from_slot, to_slot in prepared:
        from_id, to_id = ends.id(from_slot), ends.id(to_slot)
        from_kind, to_kind = kind_of(from_id), kind_of(to_id)
        document = {"_key": key, "_from": from_id, "_to": to_id, "from_name": source, "to_name": target,
                    "type": rel_type, "from_kind": from_kind, "to_kind": to_kind,
                    "resolution_status": f"{rel_type}:{from_kind}_to_{to_kind}"}
        if repo:
            document["repo"] = repo
        if file:
            document["file"] = file
        if line:
            document["line"] = line
        documents.append(document)
    return len(list(db.aql.execute(UPSERT_RELATIONSHIP_EDGES, bind_vars={"edges": documents})))


def bare_reconcile(db, repo, limit):
    rows = [row for row in db.aql.execute(RECONCILIATION_CANDIDATES, bind_vars={"repo": repo, "limit": max(limit, 1)})
            if isinstance(row, dict)]
    if not rows:
        return 0
    ends = BareEnds(db)
    slots = []
    for row in rows:
        rel_type = str(row.get("type") or "")
        scope = [None if row.get(field) is None else str(row.get(field) or "") for field in ("repo", "file")]
        slots.append((ends.add(True, str(row.get("from_name") or ""), rel_type, *scope),
                      ends.add(False, str(row.get("to_name") or ""), rel_type, *scope)))
    ends.resolve()
    updates = []
    for row, (from_slot, to_slot) in zip(rows, slots):
        from_id, to_id = ends.id(from_slot), ends.id(to_slot)
        from_kind, to_kind = kind_of(from_id), kind_of(to_id)
        status = f"{row.get('type') or ''}:{from_kind}_to_{to_kind}"
        current = [str(row.get(f) or "") for f in ("current_from", "current_to", "current_from_kind",
                                                    "current_to_kind", "current_status")]
        if current != [from_id, to_id, from_kind, to_kind, status]:
            updates.append({"_key": row["key"], "_from": from_id, "_to": to_id, "from_kind": from_kind,
                            "to_kind": to_kind, "resolution_status": status})
    if not updates:
        return 0
    return len(list(db.aql.execute(UPDATE_RELATIONSHIP_ENDPOINTS, bind_vars={"updates": updates})))


# --- workloads ------------------------------------------------------------------------------------

def entities():
    for f in range(FILES):
        for j in range(ENTITIES_PER_FILE - 2):
            yield {"id": f"e{f}_{j}", "name": f"func_{f}_{j}", "type": "function", "file": f"src/m{f}.py",
                   "start_line": j * 10 + 1, "end_line": j * 10 + 9, "language": "python", "repo": REPO}
        for chunk in range(2):  # one long entity in two chunks
            yield {"id": f"big{f}_{chunk}", "name": f"Big_{f}[{chunk}]", "type": "class", "file": f"src/m{f}.py",
                   "start_line": 100 + chunk * 50, "end_line": 149 + chunk * 50, "language": "python", "repo": REPO}


def relationship(i):
    """Every fourth edge of each kind: within a file, to another file's entity, an import, a call
    to something no entity carries."""
    f, j = i % FILES, i % (ENTITIES_PER_FILE - 2)
    caller = f"func_{f}_{j}"
    line = i // FILES + 1
    kind = i % 4
    if kind == 0:
        return {"type": "calls", "file": f"src/m{f}.py", "line": line, "from_entity": caller,
                "to_entity": f"func_{f}_{(j + 1) % (ENTITIES_PER_FILE - 2)}"}
    if kind == 1:
        return {"type": "inherits", "file": f"src/m{f}.py", "line": line, "from_entity": caller,
                "to_entity": f"Big_{(f + 1) % FILES}"}
    if kind == 2:
        return {"type": "imports", "file": f"src/m{f}.py", "line": line, "from_entity": "<module>",
                "to_entity": f"pkg.mod{i % 50}"}
    return {"type": "calls", "file": f"src/m{f}.py", "line": line, "from_entity": caller,
            "to_entity": f"external_{i % 200}"}


def dangling_edges():
    edges = []
    for i in range(EDGES):
        item = relationship(i)
        edges.append({"_key": f"d{i}", "_from": f"code_entities/gone_{i}", "_to": f"code_entities/gone_t{i}",
                      "from_name": item["file"] if item["type"] == "imports" else item["from_entity"],
                      "to_name": item["to_entity"], "type": item["type"], "repo": REPO, "file": item["file"],
                      "line": item["line"], "from_kind": "code_entity", "to_kind": "code_entity"})
    return edges


def compare(name, ours, bare, rounds, reset=None):
    """Runs both sides once per round, after one round that warms up; each run must write every
    edge. Prints the median times."""
    runs = paired_runs([None], expecting(EDGES, "edges", ours), expecting(EDGES, "edges", bare), rounds,
                       warm_up=1, reset=reset)
    report(name, *median_round_totals(runs))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with graph_store_database("bench_relationships") as client:
        db = client.db
        client.upsert_entities_with_fencing(REPO, list(entities()), 1, "owner")
        items = [relationship(i) for i in range(EDGES)]
        compare(f"add_relationships_batch, {EDGES} edges",
                lambda: client.add_relationships_batch(items, REPO), lambda: bare_batch(db, items, REPO),
                args.rounds)

        stale = dangling_edges()

        def restore_dangling_edges():
            db.collection("relationships").truncate()
            list(db.aql.execute("FOR d IN @docs INSERT d INTO relationships", bind_vars={"docs": stale}))
        compare(f"reconcile_relationship_endpoints, {EDGES} dangling edges",
                lambda: client.reconcile_relationship_endpoints(REPO), lambda: bare_reconcile(db, REPO, 50000),
                args.rounds, reset=restore_dangling_edges)
    return 0


if __name__ == "__main__":
    sys.exit(main())
