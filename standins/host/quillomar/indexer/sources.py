"""Which repository file an import statement names, for the languages whose imports name files
or modules laid out as files: Python modules, relative JavaScript and TypeScript paths, and C and
C++ includes. Anything else (a package, a system header) is left to the graph's module symbols."""
from __future__ import annotations

import posixpath
from pathlib import Path

_SCRIPT_SUFFIXES = ("", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", "/index.ts", "/index.tsx", "/index.js")


def _candidates(rel_path: str, language: str | None, module: str) -> list[str]:
    folder = posixpath.dirname(rel_path)
    if language == "python":
        dots = len(module) - len(module.lstrip("."))
        parts = module[dots:].split(".") if module[dots:] else []
        if dots:
            base = folder
            for _ in range(dots - 1):
                base = posixpath.dirname(base)
            stem = posixpath.join(base, *parts) if parts else base
            stems = [stem]
        else:
            # Absolute imports: from the repository root, or from a source folder beside the file.
            stems = [posixpath.join(*parts)] if parts else []
        return [candidate for stem in stems for candidate in (stem + ".py", posixpath.join(stem, "__init__.py"))]
    if language in ("javascript", "typescript") and module.startswith("."):
        stem = posixpath.normpath(posixpath.join(folder, module))
        return [stem + suffix for suffix in _SCRIPT_SUFFIXES]
    if language in ("c", "cpp"):
        return [posixpath.normpath(posixpath.join(folder, module)), posixpath.normpath(module)]
    return []


def import_candidates(rel_path: str, language: str | None, module: str) -> list[str]:
    """Every repository path the import could name, whether or not it exists."""
    return [candidate for candidate in _candidates(rel_path, language, module)
            if not candidate.startswith("../") and candidate not in ("", ".")]


def resolve_import(rel_path: str, language: str | None, module: str, repo_root: Path | None,
                   known_paths=None) -> str | None:
    """The repository-relative path of the imported file, or None."""
    for candidate in _candidates(rel_path, language, module):
        if candidate.startswith("../") or candidate in ("", "."):
            continue
        if known_paths is not None:
            if candidate in known_paths:
                return candidate
        elif repo_root is not None and (repo_root / candidate).is_file():
            return candidate
    return None
