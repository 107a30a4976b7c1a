"""Relationship edge identity: keys, canonical source labels, absolute paths, resolution markers."""
import pytest
from quillomar.storage.arango import ArangoClient

LONG = "x" * 300


@pytest.mark.parametrize("repo, file_path, line, source, rel_type, target, key", [
    ("demo", "src/app.py", 12, "src/app.py", "imports", "os.path",
     "demo__src_app_py__12__src_app_py__imports__os_path"),
    (None, None, 0, "foo", "calls", "bar", "global__unknown__0__foo__calls__bar"),
    ("", "", 0, "foo", "calls", "bar", "global__unknown__0__foo__calls__bar"),
    ("_x", "a.py", 3, "f", "calls", "g", "e_x__a_py__3__f__calls__g"),
    ("r", "a.py", 1, "é€", "calls", "g", "r__a_py__1______calls__g"),
    ("r", "a.py", 1, "a.b", "calls", "g", "r__a_py__1__a_b__calls__g"),
    ("r", "a.py", 1, "a/b", "calls", "g", "r__a_py__1__a_b__calls__g"),
])
def test_edge_key(repo, file_path, line, source, rel_type, target, key):
    assert ArangoClient._relationship_edge_key(repo=repo, file_path=file_path, line=line, from_entity=source,
                                               rel_type=rel_type, to_entity=target) == key


def test_long_identities_are_cut_and_collide():
    def key(target):
        return ArangoClient._relationship_edge_key(repo="r", file_path="a.py", line=1, from_entity=LONG,
                                                   rel_type="calls", to_entity=target)
    assert len(key("one")) == 254
    assert key("one") == key("two")


@pytest.mark.parametrize("field", ["from_entity", "rel_type", "to_entity", "repo"])
def test_non_text_parts_are_refused(field):
    parts = dict(repo="r", file_path="a.py", line=1, from_entity="f", rel_type="calls", to_entity="g")
    parts[field] = 5
    with pytest.raises(TypeError):
        ArangoClient._relationship_edge_key(**parts)


def test_edge_key_takes_keywords_only():
    with pytest.raises(TypeError):
        ArangoClient._relationship_edge_key("r", "a.py", 1, "f", "calls", "g")


@pytest.mark.parametrize("rel_type, file_path, label", [
    ("imports", "src/a.py", "src/a.py"),
    ("Imports", "src/a.py", "scope"),
    ("imports", "", "scope"),
    ("imports", None, "scope"),
    ("calls", "src/a.py", "scope"),
])
def test_canonical_source_label(rel_type, file_path, label):
    assert ArangoClient._canonical_relationship_from_entity(
        from_entity="scope", rel_type=rel_type, file_path=file_path) == label


@pytest.mark.parametrize("value, absolute", [
    ("/usr/lib/x.py", True), ("  /srv/x", True), ("d:/x", True), ("C:\\src\\a.py", True),
    ("src/a.py", False), ("C:", False), ("c:a.py", False), ("\\\\host\\share", False), ("", False),
    (None, False), (0, False),
])
def test_absolute_filesystem_path(value, absolute):
    assert ArangoClient._is_absolute_filesystem_path(value) is absolute


@pytest.mark.parametrize("kinds, rel_type, status", [
    (("file", "symbol"), "imports", "imports:file_to_symbol"),
    (("code_entity", "code_entity"), "calls", "calls:code_entity_to_code_entity"),
    (("symbol", "symbol"), "calls", "calls:symbol_to_symbol"),
    (("symbol", "file"), "", ":symbol_to_file"),
])
def test_resolution_status(kinds, rel_type, status):
    assert ArangoClient._relationship_resolution_status(*kinds, rel_type) == status
