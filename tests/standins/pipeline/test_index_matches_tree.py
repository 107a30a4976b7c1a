"""Whatever road a change takes to the index (the watcher, a re-index, a watch stopped and followed
by a re-index), the stores end up holding what a fresh full index of the same tree holds.

Random sequences of changes (creations, edits, deletions, renames, reverts, new folders filled at
once, paths that the file-key rule maps to one key, files and folders swapped for one another
under one name) go through watch phases and re-index runs;
after each sequence every store is compared with a full index of a copy of the tree under another
repository name.
"""
from __future__ import annotations

import asyncio
import contextlib
import random
import shutil
import time
import uuid
from pathlib import Path

import pytest
from pipeline_trees import git, write_tree
from index_snapshots import difference, state_lag, stored, tree_root_hash

from quillomar.indexer.pipeline import IndexingPipeline

SEEDS = [11, 23, 47, 103, 301, 606]

# Definitions are drawn from a small pool so that calls meet definitions in other files, names
# that several files define, and names defined in no file at all.
NAMES = ["load", "save", "render", "parse", "Store", "helper", "clean", "merge"]

INITIAL = {
    "pkg/__init__.py": "",
    "pkg/core.py": "from pkg.util import helper\n\ndef load(path):\n    return helper(path)\n\n"
                   "class Store:\n    def save(self, item):\n        return parse(item)\n",
    "pkg/util.py": "import os\n\ndef helper(path):\n    return os.fspath(path)\n\ndef parse(text):\n    return clean(text)\n",
    "pkg/a_b.py": "def merge(a, b):\n    return load(a) + save(b)\n",
    "web/app.js": "import { render } from './view';\nexport function main() { return render(); }\n",
    "web/view.js": "export function render() { return parse(1); }\n",
    "cmd/main.go": "package main\n\nfunc main() {\n\tload()\n}\n",
    "README.md": "# Shop\n\nA small shop.\n",
    # A folder named like a source file, so that a folder can become a file from the start.
    "pkg/legacy.py/__init__.py": "def clean(text):\n    return text.strip()\n",
}
# The folders new files go to; they stay folders.
FOLDERS = ["pkg", "web", "cmd", "pkg/sub"]
SOURCE_SUFFIXES = (".py", ".js", ".go")


def python_source(rng: random.Random, modules: list[str]) -> str:
    lines = []
    for module in rng.sample(modules, k=min(len(modules), rng.randint(0, 2))):
        lines.append(f"from {module} import {rng.choice(NAMES)}")
    for name in rng.sample(NAMES, k=rng.randint(1, 3)):
        callee = rng.choice(NAMES + ["undefined_elsewhere"])
        if rng.random() < 0.3:
            lines.append(f"class {name.title()}:\n    def {name}(self):\n        return {callee}(self)")
        else:
            lines.append(f"def {name}(value):\n    return {callee}(value) + {rng.randint(0, 9)}")
    return "\n\n".join(lines) + "\n"


def script_source(rng: random.Random, neighbours: list[str]) -> str:
    lines = [f"import {{ {rng.choice(NAMES)} }} from './{name}';" for name in neighbours[:rng.randint(0, 1)]]
    for name in rng.sample(NAMES, k=rng.randint(1, 2)):
        lines.append(f"export function {name}() {{ return {rng.choice(NAMES)}({rng.randint(0, 9)}); }}")
    return "\n".join(lines) + "\n"


class Tree:
    """The working tree and the random changes made to it."""

    def __init__(self, root, rng: random.Random):
        self.root = root
        self.rng = rng
        self.history: dict[str, list[str]] = {path: [text] for path, text in INITIAL.items()}
        self.serial = 0

    def files(self) -> list[str]:
        return sorted(path.relative_to(self.root).as_posix() for path in self.root.rglob("*")
                      if path.is_file() and ".git" not in path.relative_to(self.root).parts)

    def sources(self) -> list[str]:
        return [path for path in self.files() if path.endswith(SOURCE_SUFFIXES)]

    def folders(self) -> list[str]:
        return sorted(path.relative_to(self.root).as_posix() for path in self.root.rglob("*")
                      if path.is_dir() and ".git" not in path.relative_to(self.root).parts)

    def writable(self, rel_path: str) -> bool:
        """No folder is at the path and no file above it, whatever swaps happened."""
        path = self.root / rel_path
        return not path.is_dir() and not any(parent.is_file() for parent in path.parents)

    def write(self, rel_path: str, text: str) -> None:
        path = self.root / rel_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        self.history.setdefault(rel_path, []).append(text)

    def text_for(self, rel_path: str) -> str:
        if rel_path.endswith(".js"):
            folder = rel_path.rsplit("/", 1)[0]
            neighbours = [p.rsplit("/", 1)[1][:-3] for p in self.sources() if p.startswith(folder + "/")
                          and p.endswith(".js") and p != rel_path]
            return script_source(self.rng, neighbours)
        if rel_path.endswith(".go"):
            name = self.rng.choice(NAMES)
            return f"package main\n\nfunc {name.title()}() {{\n\t{self.rng.choice(NAMES)}()\n}}\n"
        modules = sorted({p[:-3].replace("/", ".") for p in self.sources() if p.endswith(".py") and " " not in p
                          and "." not in p[:-3]})
        return python_source(self.rng, modules)

    def new_path(self, folder: str | None = None) -> str:
        self.serial += 1
        folder = folder or self.rng.choice(FOLDERS)
        suffix = {"web": ".js", "cmd": ".go"}.get(folder, ".py")
        return f"{folder}/m{self.serial}{suffix}"

    # -- the changes --

    def create(self) -> str:
        path = self.new_path()
        self.write(path, self.text_for(path))
        return f"create {path}"

    def modify(self) -> str:
        path = self.rng.choice(self.sources())
        self.write(path, self.text_for(path))
        return f"modify {path}"

    def delete(self) -> str:
        path = self.rng.choice(self.sources())
        (self.root / path).unlink()
        return f"delete {path}"

    def rename(self) -> str:
        old = self.rng.choice(self.sources())
        new = self.new_path(old.rsplit("/", 1)[0])
        new = new.rsplit(".", 1)[0] + "." + old.rsplit(".", 1)[1]
        (self.root / old).rename(self.root / new)
        self.history.setdefault(new, []).append((self.root / new).read_text())
        return f"rename {old} {new}"

    def revert(self) -> str:
        candidates = [path for path, texts in self.history.items() if len(texts) > 1 and self.writable(path)]
        if not candidates:
            return self.modify()
        path = self.rng.choice(sorted(candidates))
        self.write(path, self.history[path][0])
        return f"revert {path}"

    def new_folder(self) -> str:
        self.serial += 1
        folder = f"pkg/d{self.serial}"
        for _ in range(3):
            path = self.new_path(folder)
            self.write(path, self.text_for(path))
        return f"new folder {folder}"

    def collide(self) -> str:
        """A path that the file-key rule maps to the key of an existing one."""
        candidates = [path for path in self.sources() if "_" in path.rsplit("/", 1)[-1]]
        if not candidates:
            return self.create()
        path = self.rng.choice(candidates)
        folder, name = path.rsplit("/", 1)
        twin = f"{folder}/{name.replace('_', self.rng.choice([' ', '.']), 1)}"
        if (self.root / twin).exists():
            return self.modify()
        self.write(twin, self.text_for(twin))
        return f"collide {twin}"

    def file_to_folder(self) -> str:
        """A source file replaced by a folder of the same name holding a source file."""
        path = self.rng.choice(self.sources())
        (self.root / path).unlink()
        inner = f"{path}/{self.rng.choice(['__init__', 'inner'])}{Path(path).suffix}"
        self.write(inner, self.text_for(inner))
        return f"file to folder {path}"

    def folder_to_file(self) -> str:
        """A folder named like a source file, with all it holds, replaced by a source file of its name.
        (The watcher hands off no file without a language, so another name would never reach the
        stored change state until a re-index.)"""
        folders = [path for path in self.folders() if path not in FOLDERS and path.endswith(SOURCE_SUFFIXES)]
        if not folders:
            return self.file_to_folder()
        path = self.rng.choice(folders)
        shutil.rmtree(self.root / path)
        self.write(path, self.text_for(path))
        return f"folder to file {path}"

    def change(self) -> str:
        kinds = [self.create, self.modify, self.modify, self.delete, self.rename, self.revert, self.new_folder,
                 self.collide, self.file_to_folder, self.folder_to_file]
        if len(self.sources()) < 4:
            kinds = [self.create, self.new_folder, self.collide]
        return self.rng.choice(kinds)()


# -- the two roads --

async def reindex(repo, name: str) -> dict:
    from quillomar.storage.redis import IndexLock, get_redis

    async with IndexLock(await get_redis(), name, wait=True, wait_timeout=60) as lock:
        return await IndexingPipeline(name).index_repository(repo, lock=lock, history=False)


@contextlib.asynccontextmanager
async def watching(repo, name: str):
    """A live watch of the tree, yielding the results of its hand-offs; on leaving, it is stopped
    once every change is handed off."""
    from quillomar.watcher import FileWatcher

    raw, handed = [], []

    class Watcher(FileWatcher):
        def _filter_changes(self, changes):
            raw.append({path for _, path in changes})
            return super()._filter_changes(changes)

    watcher = Watcher(str(repo), name, debounce_ms=100, ingest_commits=False)
    task = asyncio.create_task(watcher.watch(callback=handed.append))
    try:
        probe = repo / "watch-probe.bin"
        deadline = time.monotonic() + 60
        while not any(str(probe) in batch for batch in raw):
            assert time.monotonic() < deadline and not task.done(), "the watch never went live"
            probe.write_bytes(b"\0" + uuid.uuid4().bytes)
            await asyncio.sleep(0.2)
        probe.unlink()
        yield handed
        # Handed off when the stored state is the tree's and no hand-off came for a while.
        from quillomar.storage.arango import get_arango

        target = tree_root_hash(repo)
        deadline = time.monotonic() + 120
        quiet_since, seen = time.monotonic(), len(handed)
        while True:
            assert not task.done(), "the watch ended"
            assert time.monotonic() < deadline, \
                f"the watch never caught up with the tree: {state_lag(get_arango(), repo, name)}"
            if len(handed) != seen:
                quiet_since, seen = time.monotonic(), len(handed)
            state = get_arango().load_change_detection_state(name) or {}
            if state.get("root_hash") == target and time.monotonic() - quiet_since > 1.0:
                break
            await asyncio.sleep(0.1)
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task


async def assert_holds_a_full_index(graph, vectors, repo, name: str, copy, fresh: str, context: str = "") -> None:
    """Every store holds for `name` what a full index of a copy of the tree, as `fresh`, holds."""
    shutil.copytree(repo, copy, ignore=shutil.ignore_patterns(".git"))
    await reindex(copy, fresh)
    have, want = await stored(graph, vectors, name), await stored(graph, vectors, fresh)
    for part in want:
        assert have[part] == want[part], f"{part} differ{context}: {difference(have[part], want[part])}"


@pytest.mark.parametrize("seed", SEEDS)
async def test_every_road_leaves_the_index_a_full_index_of_the_tree_would_build(stores, tmp_path, seed):
    graph, vectors = stores
    rng = random.Random(seed)
    repo = tmp_path / "shop"
    write_tree(repo, INITIAL)
    git(repo, "init", "-q")
    tree = Tree(repo, rng)
    name = f"shop-{seed}"
    await reindex(repo, name)

    log = []
    for sequence in range(3):
        for phase in range(rng.randint(1, 3)):
            road = rng.choice(["watch", "reindex"])
            changes = []
            if road == "watch":
                async with watching(repo, name):
                    for _ in range(rng.randint(1, 5)):
                        changes.append(tree.change())
                        if rng.random() < 0.5:
                            await asyncio.sleep(rng.choice([0.02, 0.3]))
            else:
                changes = [tree.change() for _ in range(rng.randint(1, 5))]
                await reindex(repo, name)
            log.append((road, changes))

        await assert_holds_a_full_index(graph, vectors, repo, name, tmp_path / f"copy-{sequence}",
                                        f"fresh-{seed}-{sequence}", f" after {log}")


THING = "def thing():\n    return 1\n"
INNER = "def inner():\n    return 2\n"


@pytest.mark.parametrize("before, swapped, after, status", [
    ({"thing.py": THING}, "thing.py", {"thing.py/inner.py": INNER}, "removed"),
    ({}, "pkg/util.py", {"pkg/util.py/__init__.py": INNER}, "removed"),
    ({"thing.py/inner.py": INNER}, "thing.py", {"thing.py": THING}, "indexed"),
], ids=["file to folder", "nested file to folder", "folder to file"])
async def test_a_watched_swap_of_file_and_folder_leaves_what_a_full_index_of_the_tree_holds(
        stores, tmp_path, before, swapped, after, status):
    graph, vectors = stores
    repo = tmp_path / "shop"
    write_tree(repo, {**INITIAL, **before})
    git(repo, "init", "-q")
    name = f"swap-{uuid.uuid4().hex[:8]}"
    await reindex(repo, name)
    async with watching(repo, name) as handed:
        path = repo / swapped
        if path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink()
        write_tree(repo, after)
    assert [result for result in handed if result.get("status") == "error"] == []
    assert status in {result.get("status") for result in handed if result.get("file") == swapped}
    await assert_holds_a_full_index(graph, vectors, repo, name, tmp_path / "copy", f"fresh-{name}")


# A swap of file and folder under one name: the files before it, the path swapped and the files
# after it. The folder's module imports the name the file takes, so the file, handed off while the
# folder's module is still indexed, is a path that import could name.
SWAPS = {
    "file to folder": ({}, "pkg/util.py", {"pkg/util.py/__init__.py": INNER}),
    "folder to file": ({"pkg/old.py/__init__.py": "from pkg.old import clean\n\ndef tidy(text):\n    return clean(text)\n"},
                       "pkg/old.py", {"pkg/old.py": "def clean(text):\n    return text.strip()\n"}),
}


# Watchfiles reports the swapped path and the files below it in any order and batching, so the
# watcher may hand them off in any order, and the swapped path as a removal, a hand-off of what is
# there now, or both.
@pytest.mark.parametrize("swap, hand_offs", [
    ("file to folder", [("index", "pkg/util.py"), ("index", "pkg/util.py/__init__.py")]),
    ("file to folder", [("index", "pkg/util.py/__init__.py"), ("index", "pkg/util.py")]),
    ("file to folder", [("remove", "pkg/util.py"), ("index", "pkg/util.py/__init__.py")]),
    ("file to folder", [("index", "pkg/util.py/__init__.py"), ("remove", "pkg/util.py"), ("index", "pkg/util.py")]),
    ("folder to file", [("index", "pkg/old.py"), ("remove", "pkg/old.py/__init__.py")]),
    ("folder to file", [("remove", "pkg/old.py/__init__.py"), ("index", "pkg/old.py")]),
])
async def test_a_swap_of_file_and_folder_handed_off_in_any_order_leaves_what_a_full_index_holds(
        stores, tmp_path, swap, hand_offs):
    graph, vectors = stores
    before, swapped, after = SWAPS[swap]
    repo = tmp_path / "shop"
    write_tree(repo, {**INITIAL, **before})
    git(repo, "init", "-q")
    name = f"swap-{uuid.uuid4().hex[:8]}"
    await reindex(repo, name)
    shutil.rmtree(repo / swapped) if (repo / swapped).is_dir() else (repo / swapped).unlink()
    write_tree(repo, after)
    pipeline = IndexingPipeline(name)
    for kind, rel_path in hand_offs:
        if kind == "index":
            await pipeline.index_file(repo / rel_path, repo_root=repo)
        else:
            await pipeline.remove_file(rel_path)
    await assert_holds_a_full_index(graph, vectors, repo, name, tmp_path / "copy", f"fresh-{name}")


# Files that keep their language but lose their last entity, by their text before and after: a
# full index makes no file vertex for such a file, whoever imports it and whatever shares its key.
EMPTIED = {
    "emptied": {"pkg/__init__.py": ("def boot():\n    return 1\n", "")},
    "emptied while imported": {"pkg/util.py": (INITIAL["pkg/util.py"], "")},
}


@pytest.mark.parametrize("road", ["hand-off", "reindex"])
@pytest.mark.parametrize("emptied", list(EMPTIED.values()), ids=list(EMPTIED))
async def test_a_file_that_loses_its_last_entity_leaves_what_a_full_index_holds(stores, tmp_path, emptied, road):
    graph, vectors = stores
    repo = tmp_path / "shop"
    write_tree(repo, {**INITIAL, **{path: texts[0] for path, texts in emptied.items()}})
    git(repo, "init", "-q")
    name = f"emptied-{uuid.uuid4().hex[:8]}"
    await reindex(repo, name)
    write_tree(repo, {path: texts[1] for path, texts in emptied.items()})
    if road == "hand-off":
        pipeline = IndexingPipeline(name)
        for rel_path in emptied:
            await pipeline.index_file(repo / rel_path, repo_root=repo)
    else:
        await reindex(repo, name)
    await assert_holds_a_full_index(graph, vectors, repo, name, tmp_path / "copy", f"fresh-{name}")


async def test_a_file_turned_binary_leaves_the_vertex_its_twin_wrote_in_an_earlier_batch(stores, tmp_path, monkeypatch):
    from quillomar.indexer import pipeline

    graph, vectors = stores
    repo = tmp_path / "shop"
    # "pkg/a b.py" shares the key of "pkg/a_b.py" and comes first in path order, so it names the vertex.
    write_tree(repo, {**INITIAL, "pkg/a b.py": "def twin():\n    return 2\n"})
    git(repo, "init", "-q")
    name = f"binary-{uuid.uuid4().hex[:8]}"
    await reindex(repo, name)
    (repo / "pkg" / "a_b.py").write_bytes(b"def merge():\0\n")
    monkeypatch.setattr(pipeline, "BATCH_FILES", 1)
    await reindex(repo, name)
    await assert_holds_a_full_index(graph, vectors, repo, name, tmp_path / "copy", f"fresh-{name}")
