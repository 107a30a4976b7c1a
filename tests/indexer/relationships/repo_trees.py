"""Small repositories on disk with real manifests, for the native core's metadata scan."""
from __future__ import annotations

import json
from pathlib import Path


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def python_library(root: Path, package: str) -> Path:
    """A Python package that depends on nothing."""
    return write_tree(root, {
        "pyproject.toml": f'[project]\nname = "{package}"\nversion = "1.0"\n',
        "src/lib/core.py": "def f():\n    return 1\n",
        "src/lib/util.py": "X = 2\n",
    })


def web_app(root: Path, python_dependency: str, npm_dev_dependency: str | None = None) -> Path:
    """A Python service that depends on `python_dependency`, with a front end in TypeScript."""
    package_json = {"name": "web-ui", "version": "0.1.0", "dependencies": {}}
    if npm_dev_dependency:
        package_json["devDependencies"] = {npm_dev_dependency: "^1.0.0"}
    return write_tree(root, {
        "pyproject.toml": f'[project]\nname = "web-app"\ndependencies = ["{python_dependency}>=1.0"]\n',
        "app/main.py": "print('hi')\n",
        "ui/package.json": json.dumps(package_json),
        "ui/index.ts": "export const x = 1;\n",
        "ui/view.ts": "export const y = 2;\n",
    })
