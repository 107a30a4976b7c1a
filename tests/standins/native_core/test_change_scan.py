"""Change detection over a working tree: one walk, hashes reused from the stat cache, a
content-hash tree, and the differences against the previous state."""
from __future__ import annotations

import hashlib
import json
import os

import pytest

import quillomar_core_py as core


def scan(root, config, previous=None):
    previous = previous or {}
    request = {"repo": "demo", "repo_path": str(root), "scan_config": config,
               "previous_root_hash": previous.get("root_hash"),
               "previous_stat_cache": previous.get("stat_cache"),
               "previous_trie": previous.get("trie")}
    return json.loads(core.detect_changes_from_repo(json.dumps(request)))


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "work"
    for relative, text in {"a.py": "print(1)\n", "src/b.py": "b\n", "src/deep/c.rs": "fn c() {}\n",
                           "notes.log": "noise\n", "build/out.py": "gen\n", ".gitignore": "*.log\nbuild/\n"}.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text)
    (root / ".git").mkdir()
    (root / ".git/config").write_text("[core]\n")
    yield root
    core.invalidate_ignore_cache(str(root))


def diff(reply):
    return {k: reply["diff"][k] for k in ("added", "modified", "deleted")}


def stat_cache(reply):
    return {line.split(" ", 3)[3]: line.split(" ")[0] for line in reply["stat_cache"].splitlines()}


def test_first_scan_lists_every_admitted_file(tree, make_scan_config):
    reply = scan(tree, make_scan_config(tree))
    assert diff(reply) == {"added": [".gitignore", "a.py", "src/b.py", "src/deep/c.rs"], "modified": [], "deleted": []}
    assert set(reply["files"]) == set(stat_cache(reply)) == set(reply["diff"]["added"])
    assert stat_cache(reply)["src/b.py"] == hashlib.sha256(b"b\n").hexdigest()
    # The trie holds a hash per directory, the root last.
    assert [line.split(" ", 1)[1] for line in reply["trie"].splitlines()] == ["src/deep", "src", "."]
    assert reply["trie"].splitlines()[-1] == f"{reply['root_hash']} ." and len(reply["root_hash"]) == 64
    assert reply["stats"] == {"files": 4, "hashed": 4}


def test_unchanged_tree_reuses_hashes_and_reports_nothing(tree, make_scan_config):
    first = scan(tree, make_scan_config(tree))
    second = scan(tree, make_scan_config(tree), first)
    assert diff(second) == {"added": [], "modified": [], "deleted": []}
    assert second["root_hash"] == first["root_hash"]
    assert second["stats"]["hashed"] == 0


def test_added_modified_deleted(tree, make_scan_config):
    first = scan(tree, make_scan_config(tree))
    (tree / "src/b.py").write_text("changed\n")
    os.utime(tree / "src/b.py", ns=(1, 1))
    (tree / "a.py").unlink()
    (tree / "src/new.go").write_text("package x\n")
    second = scan(tree, make_scan_config(tree), first)
    assert diff(second) == {"added": ["src/new.go"], "modified": ["src/b.py"], "deleted": ["a.py"]}
    assert second["root_hash"] != first["root_hash"]
    assert second["stats"]["hashed"] == 2


@pytest.mark.parametrize("change, stale", [
    (lambda tree: (tree / "src/b.py").write_text("changed\n"), False),
    (lambda tree: (tree / "src/package.json").write_text('{"name": "other"}'), True),
    (lambda tree: (tree / "src/new.py").write_text("new\n"), True),
    (lambda tree: (tree / "a.py").unlink(), True),
])
def test_repo_metadata_is_stale_after_an_added_or_deleted_file_or_a_changed_manifest(tree, make_scan_config, change, stale):
    (tree / "src/package.json").write_text('{"name": "shop"}')
    first = scan(tree, make_scan_config(tree))
    assert first["repo_metadata_stale"] is True
    change(tree)
    assert scan(tree, make_scan_config(tree), first)["repo_metadata_stale"] is stale


def test_touched_but_identical_file_is_not_modified(tree, make_scan_config):
    first = scan(tree, make_scan_config(tree))
    os.utime(tree / "a.py", ns=(5, 5))
    second = scan(tree, make_scan_config(tree), first)
    assert diff(second)["modified"] == [] and second["stats"]["hashed"] == 1


def test_names_with_line_breaks_and_backslashes_survive_the_stat_cache(tree, make_scan_config):
    for name in ["two\nlines.py", "back\\slash.py", "src/trailing\\"]:
        (tree / name).write_text(name)
    first = scan(tree, make_scan_config(tree))
    (tree / "src/b.py").write_text("other content\n")
    second = scan(tree, make_scan_config(tree), first)
    assert diff(second) == {"added": [], "modified": ["src/b.py"], "deleted": []} and second["stats"]["hashed"] == 1


def test_a_state_saved_with_an_object_per_file_is_still_read(tree, make_scan_config):
    first = scan(tree, make_scan_config(tree))
    sizes = {path: (tree / path).stat() for path in first["files"]}
    objects = {path: {"size": info.st_size, "mtime_ns": info.st_mtime_ns, "hash": stat_cache(first)[path]}
               for path, info in sizes.items()}
    (tree / "a.py").unlink()
    second = scan(tree, make_scan_config(tree), {"stat_cache": objects, "root_hash": first["root_hash"]})
    assert diff(second) == {"added": [], "modified": [], "deleted": ["a.py"]} and second["stats"]["hashed"] == 0


def test_ignore_rules_and_symlinks(tree, tmp_path, make_scan_config):
    (tmp_path / "outside.py").write_text("secret\n")
    (tree / "link.py").symlink_to(tmp_path / "outside.py")
    (tree / "linkdir").symlink_to(tmp_path)
    added = scan(tree, make_scan_config(tree, use_gitignore=False))["diff"]["added"]
    assert "notes.log" in added and "build/out.py" in added
    assert not any(p.startswith(("link", ".git/")) for p in added)


# Bytes no decoder accepts: Latin-1, a cut sequence, an encoded surrogate, a cut emoji; and one
# well-formed name for contrast.
RAW_NAMES = [b"caf\xe9.py", b"\xff\xfe/inner.py", b"ok\xc3\xa9.py", b"half\xe2\x82.py", b"sur\xed\xa0\x80.py",
             b"cut\xf0\x9f\x98.py", b"ign\xe9.py"]


def test_names_that_are_not_utf8_travel_as_python_decodes_them(tmp_path, make_scan_config):
    root = tmp_path / "bytes"
    for name in RAW_NAMES:
        path = os.path.join(os.fsencode(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(name)
    (root / ".gitignore").write_bytes(b"ign\xe9.*\n")
    config = make_scan_config(root)
    first = scan(root, config)
    admitted = {os.fsdecode(name) for name in RAW_NAMES if not name.startswith(b"ign")} | {".gitignore"}
    assert set(first["diff"]["added"]) == set(first["files"]) == admitted
    for name in admitted - {".gitignore"}:
        assert (root / name).read_bytes() == os.fsencode(name)
    # Bytes that are not UTF-8 are written \xHH in the state's text.
    assert "\\xff\\xfe" in [line.split(" ", 1)[1] for line in first["trie"].splitlines()]
    assert "caf\\xe9.py" in stat_cache(first)

    # The state is well-formed text, which any store takes, and goes back as json.dumps writes
    # it; the names in it still name the same files.
    first["stat_cache"].encode("utf-8"), first["trie"].encode("utf-8")
    second = scan(root, config, first)
    assert diff(second) == {"added": [], "modified": [], "deleted": []} and second["stats"]["hashed"] == 0
    os.remove(os.path.join(os.fsencode(root), b"caf\xe9.py"))
    third = scan(root, config, first)
    assert diff(third) == {"added": [], "modified": [], "deleted": ["caf\udce9.py"]}
    passes = [core.should_index_path(json.dumps({"scan_config": config, "path": str(root / name)}))
              for name in ["ok\udcc3\udca9.py", "ign\udce9.py", "ign\udce9"]]
    assert passes == [True, False, True]
    core.invalidate_ignore_cache(str(root))


@pytest.mark.parametrize("change", [
    {"previous_stat_cache": []},
    {"previous_stat_cache": {"a.py": {"size": 1}}},
    {"previous_stat_cache": "0" * 64 + " 12 not-a-time a.py\n"},
    {"previous_stat_cache": 7},
    {"scan_config": None},
    {"repo_path": 7},
])
def test_malformed_requests(tree, make_scan_config, change):
    request = {"repo": "demo", "repo_path": str(tree), "scan_config": make_scan_config(tree), **change}
    with pytest.raises(ValueError):
        core.detect_changes_from_repo(json.dumps(request))


def nested_trie(depth):
    return '{"entries":{"d":' * depth + '"h"' + "}}" * depth


def test_previous_trie_nesting_is_bounded(tree, make_scan_config):
    def request(trie_text):
        return '{"repo_path": %s, "scan_config": %s, "previous_trie": %s}' % (
            json.dumps(str(tree)), json.dumps(make_scan_config(tree)), trie_text)
    reply = json.loads(core.detect_changes_from_repo(request(nested_trie(200))))
    assert reply["stats"]["files"] == 4
    with pytest.raises(ValueError, match="nested deeper"):
        core.detect_changes_from_repo(request(nested_trie(200_000)))


def test_missing_root_is_an_os_error(tmp_path, make_scan_config):
    with pytest.raises(FileNotFoundError):
        scan(tmp_path / "gone", make_scan_config(tmp_path / "gone"))
