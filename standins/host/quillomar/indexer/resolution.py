"""What a call names: the pipeline resolves each call to a definition of the repository itself,
so the graph gets one request per batch of edges rather than a lookup per edge.

A callee name resolves to a definition of that name in the calling file, else in a file that
the calling file imports, else to the one definition of that name in the repository. A call to
a name the repository does not define (a library or built-in function) or defines in several
unrelated places is left out.
"""
from __future__ import annotations

import json
import os
import re
from collections import defaultdict

from qm_queries import host_query

_CHUNK_SUFFIX = re.compile(r"\[\d+\]$")

# One index lookup per name, not a pass over the whole collection.
DEFINITIONS_NAMED_AQL = host_query("definitions_named")


# The definitions some files hold now, before they are written again.
DEFINITIONS_OF_FILES_AQL = host_query("definitions_of_files")

# The modules each file other than `skip_files` imports, as its import edges record them.
IMPORTS_AQL = host_query("recorded_imports")


def base_name(name: str) -> str:
    return _CHUNK_SUFFIX.sub("", name)


class Definitions:
    """Definitions by name: (file, start line, entity id), the first line of a chunked one kept."""

    def __init__(self):
        self._by_name: dict[str, dict[str, tuple[int, str]]] = defaultdict(dict)

    def add(self, name: str, file: str, start_line: int, eid: str) -> None:
        files = self._by_name[base_name(name)]
        known = files.get(file)
        if known is None or start_line < known[0]:
            files[file] = (start_line, eid)

    def add_from_graph(self, arango, repo: str, names, skip_files) -> None:
        """Definitions of the given names that files other than `skip_files` hold in the graph.

        A definition cut into chunks is stored as "name[0]", "name[1]", ...: its first chunk,
        the one a call resolves to, is asked for by that name."""
        if not names:
            return
        asked = sorted({variant for name in names for variant in (name, f"{name}[0]")})
        rows = arango._aql_list(DEFINITIONS_NAMED_AQL, {"repo": repo, "names": asked,
                                                        "skip_files": sorted(skip_files)})
        for name, file, start_line, key in rows:
            self.add(name, file, start_line or 0, key)

    def add_from_files(self, arango, repo: str, files) -> None:
        """Every definition the graph holds for these files."""
        if not files:
            return
        for name, file, start_line, key in arango._aql_list(DEFINITIONS_OF_FILES_AQL,
                                                            {"repo": repo, "files": sorted(files)}):
            self.add(name, file, start_line or 0, key)

    def targets(self) -> dict[str, dict[str, str]]:
        """What each name resolves to, file by file."""
        return {name: {file: eid for file, (_, eid) in files.items()} for name, files in self._by_name.items()}

    def resolve(self, name: str, file: str, imported_files) -> str | None:
        files = self._by_name.get(name)
        if not files:
            return None
        if file in files:
            return files[file][1]
        near = [files[path] for path in imported_files if path in files]
        if len(near) == 1:
            return near[0][1]
        if len(files) == 1:
            return next(iter(files.values()))[1]
        return None


def changed_names(before: Definitions, after: Definitions) -> set[str]:
    """Names whose definitions differ: a call to one of them may resolve differently now."""
    old, new = before.targets(), after.targets()
    return {name for name in old.keys() | new.keys() if old.get(name) != new.get(name)}


def files_naming(repo_root, paths, names) -> list[str]:
    """The paths whose text holds one of the names: every file whose calls could name one of them.
    The native core reads them, on several threads."""
    import quillomar_core_py as core

    if not names or not paths:
        return []
    request = {"repo_path": os.fspath(repo_root), "paths": list(paths), "needles": sorted(names)}
    return json.loads(core.files_containing(json.dumps(request)))


def files_importing(arango, repo: str, paths, skip_files, language_of) -> list[str]:
    """Files other than `skip_files` with an import that could name one of `paths`: a file that
    appears or goes can change what such an import resolves to."""
    from quillomar.indexer.sources import import_candidates

    if not paths:
        return []
    paths = set(paths)
    rows = arango._aql_list(IMPORTS_AQL, {"repo": repo, "skip_files": sorted(skip_files)})
    found = set()
    for file, module in rows:
        if file in found or not isinstance(module, str):
            continue
        if paths.intersection(import_candidates(file, language_of(file), module)):
            found.add(file)
    return sorted(found)
