"""What a call names: the pipeline resolves each call to a definition of the repository itself,
so the graph gets one request per batch of edges rather than a lookup per edge.

A callee name resolves to a definition of that name in the calling file, else in a file that
the calling file imports, else to the one definition of that name in the repository. A call to
a name the repository does not define (a library or built-in function) or defines in several
unrelated places is left out.
"""
from __future__ import annotations

import re
from collections import defaultdict

_CHUNK_SUFFIX = re.compile(r"\[\d+\]$")

# One index lookup per name, not a pass over the whole collection.
DEFINITIONS_NAMED_AQL = """
FOR name IN @names
  FOR e IN code_entities
    FILTER e.name == name AND e.repo == @repo AND e.file NOT IN @skip_files AND e.type != "import"
    RETURN [e.name, e.file, e.start_line, e._key]
"""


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
        """Definitions of the given names that files other than `skip_files` hold in the graph."""
        if not names:
            return
        rows = arango._aql_list(DEFINITIONS_NAMED_AQL, {"repo": repo, "names": sorted(names),
                                                        "skip_files": sorted(skip_files)})
        for name, file, start_line, key in rows:
            self.add(name, file, start_line or 0, key)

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
