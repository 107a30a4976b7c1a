"""Re-indexing after the watcher's hand-offs and after edits: the next scan sees exactly what was
not handled yet, and calls and imports resolve as a full index of the same tree resolves them."""
from __future__ import annotations

import shutil
import uuid

import pytest
from pipeline_trees import new_repository, write_tree
from index_snapshots import relationship_rows

from quillomar.indexer.pipeline import IndexingPipeline

# A class cut into chunks ("Flask[0]", ...) and a two-line class of the same name nested in a test:
# a call by that name in a third file names two definitions, so a full index leaves it out.
BIG_CLASS = "class Flask:\n" + "".join(f"    def m{i}(self):\n        return {i}\n\n" for i in range(60))

FILES = {
    "pkg/__init__.py": "",
    "pkg/app.py": BIG_CLASS,
    "pkg/util.py": "def helper(path):\n    return path\n",
    "pkg/store.py": "from pkg.util import helper\n\ndef save(item):\n    return helper(item) + missing(item)\n",
    "tests/test_config.py": "def test_config():\n    class Flask:\n        pass\n    return Flask()\n",
    "tests/test_basic.py": "def test_server_name_matching():\n    return Flask()\n",
    "web/app.js": "import { render } from './view';\nexport function main() { return render(); }\n",
    # Imports a file and names nothing it defines: only the import ties it to that file.
    "pkg/cli.py": "import pkg.store\n\ndef run():\n    return 0\n",
}


@pytest.fixture
def repository(tmp_path):
    return new_repository(tmp_path, FILES)


async def locked(pipeline, repo):
    from quillomar.storage.redis import IndexLock, get_redis

    async with IndexLock(await get_redis(), pipeline.repo_name) as lock:
        return await pipeline.index_repository(repo, lock=lock, history=False)


def entity_names(graph, repo_name, rel_path):
    return sorted(graph._aql_list("FOR e IN code_entities FILTER e.repo == @repo AND e.file == @file RETURN e.name",
                                  {"repo": repo_name, "file": rel_path}))


async def fresh_relationships(graph, repository, tmp_path):
    copy = tmp_path / f"fresh-{uuid.uuid4().hex[:8]}"
    shutil.copytree(repository, copy, ignore=shutil.ignore_patterns(".git"))
    await locked(IndexingPipeline(copy.name), copy)
    return relationship_rows(graph, copy.name)


async def test_a_watched_edit_reverted_while_nothing_watches_is_what_the_next_run_indexes(stores, repository):
    graph, _ = stores
    name = repository.name
    pipeline = IndexingPipeline(name)
    await locked(pipeline, repository)
    util = repository / "pkg" / "util.py"
    original = util.read_text()

    util.write_text(original + "\ndef added():\n    return 3\n")
    await pipeline.index_file(util, repo_root=repository)
    (repository / "web" / "app.js").unlink()
    await pipeline.remove_file("web/app.js")
    summary = await locked(pipeline, repository)
    assert (summary["files_changed"], summary["files_removed"]) == (0, 0)   # the watch's work is not done again

    util.write_text(original)
    summary = await locked(pipeline, repository)
    assert summary["files_changed"] == 1
    assert entity_names(graph, name, "pkg/util.py") == ["helper"]


CHANGES = {
    # The chunked class is stored as "Flask[0]", ...: a lookup by the plain name missed it.
    "touch a caller of a name two files define": {"tests/test_basic.py": FILES["tests/test_basic.py"] + "\n"},
    "define a name an unchanged file calls": {"pkg/extra.py": "def missing(item):\n    return item\n"},
    "define again a name an unchanged file resolves": {"web/other.js": "export function helper() { return 2; }\n"},
    "remove the only definition of a called name": {"pkg/util.py": None},
    "add the file an unchanged import names": {"web/view.js": "export function render() { return 1; }\n"},
    "remove the file an unchanged import names": {"pkg/store.py": None},
}


@pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
@pytest.mark.parametrize("road", ["reindex", "hand-off"])
async def test_an_incremental_run_resolves_as_a_full_index_of_the_tree(stores, repository, tmp_path, change, road):
    graph, _ = stores
    pipeline = IndexingPipeline(repository.name)
    await locked(pipeline, repository)

    for rel_path, text in change.items():
        path = repository / rel_path
        if text is None:
            path.unlink()
        else:
            write_tree(repository, {rel_path: text})
        if road == "hand-off":
            if text is None:
                await pipeline.remove_file(rel_path)
            else:
                await pipeline.index_file(path, repo_root=repository)
    if road == "reindex":
        await locked(pipeline, repository)

    assert relationship_rows(graph, repository.name) == await fresh_relationships(graph, repository, tmp_path)
