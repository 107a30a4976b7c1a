"""The repositories the stores know: a name a person typed, checked before it is searched."""
from __future__ import annotations

import difflib
from pathlib import Path


def indexed_names() -> list[str]:
    """Every repository with a configuration in the graph store: each index run writes one."""
    from quillomar.storage.arango import get_arango

    return sorted({str(config["name"]) for config in get_arango().list_repos() if config.get("name")})


def require_indexed(name: str) -> dict:
    """The repository's stored configuration; a repository never indexed ends the command with a
    message naming the indexed ones, since searching it would only ever find nothing."""
    from quillomar.storage.arango import get_arango

    config = get_arango().get_repo_config(name)
    if config is not None:
        return config
    names = indexed_names()
    if not names:
        raise SystemExit(f"repository '{name}' is not indexed, and no repository is yet: "
                         "index one with 'scripts/demo REPO_PATH [--repo NAME]'")
    close = difflib.get_close_matches(name, names, n=1)
    guess = f" (did you mean '{close[0]}'?)" if close else ""
    raise SystemExit(f"repository '{name}' is not indexed{guess}; indexed: {', '.join(names)}")


def stored_path(config: dict) -> Path | None:
    """Where the repository was last indexed from, when an index run recorded it."""
    return Path(config["path"]) if config.get("path") else None
