"""Document keys derived from names and paths."""
import pytest

from quillomar.storage.arango import ArangoClient


@pytest.mark.parametrize(
    "key, expected",
    [
        ("src/app.py", "src_app_py"),
        ("my-repo", "my-repo"),
        ("__init__", "e__init__"),
        ("a b:c", "a_b_c"),
        ("é", "e_"),
        ("日本", "e__"),  # one "_" per character, not per UTF-8 byte
        ("\U0001f600x", "e_x"),
        ("-x", "-x"),
        ("", ""),
        ("x" * 300, "x" * 254),
        ("_" + "a" * 260, "e_" + "a" * 252),
        ("a" * 253 + "é/", "a" * 253 + "_"),
    ],
)
def test_sanitize_key(key, expected):
    assert ArangoClient._sanitize_key(key) == expected


@pytest.mark.parametrize("bad", [None, 42, b"bytes"])
def test_sanitize_key_rejects_non_text(bad):
    with pytest.raises(TypeError):
        ArangoClient._sanitize_key(bad)


@pytest.mark.parametrize(
    "file_path, repo, expected",
    [
        ("src/app.py", "my-repo", "my-repo__src_app_py"),
        ("src/app.py", None, "src_app_py"),
        ("src/app.py", "", "src_app_py"),
        ("_build/x.py", None, "e_build_x_py"),
        ("x.py", "_tmp", "e_tmp__x_py"),
        ("c", "a__b", "a__b__c"),
        ("b__c", "a", "a__b__c"),
        (7, "r", "r__7"),  # a named repository takes the path's text form
    ],
)
def test_file_key(file_path, repo, expected):
    assert ArangoClient._file_key(file_path, repo) == expected
    assert ArangoClient._file_key(file_path, repo=repo) == expected
    assert ArangoClient._file_vertex_id(file_path, repo=repo) == "files/" + expected


def test_file_key_defaults_to_no_repository_and_needs_a_text_path_without_one():
    assert ArangoClient._file_key("src/app.py") == "src_app_py"
    with pytest.raises(TypeError):
        ArangoClient._file_key(7)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("Exec[1]", "my-repo"), {}, "my-repo__symbol__Exec"),
        (("os.path",), {"kind": "module"}, "global__module__os_path"),
        (("  Foo  ", ""), {}, "global__symbol__Foo"),
        (("X", "global"), {}, "global__symbol__X"),
        (("X",), {}, "global__symbol__X"),
        ((None, "r"), {}, "r__symbol__"),
        (("Foo[0][1]", "r"), {}, "r__symbol__Foo_0_"),
    ],
)
def test_symbol_key(args, kwargs, expected):
    assert ArangoClient._symbol_key(*args, **kwargs) == expected


@pytest.mark.parametrize("kwargs", [{"repo": 5}, {"kind": None}])
def test_symbol_key_rejects_non_text_parts(kwargs):
    with pytest.raises(TypeError):
        ArangoClient._symbol_key("X", **kwargs)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Foo[0]", "Foo"),
        ("Foo[12]", "Foo"),
        ("  Foo[3]  ", "Foo"),
        ("Foo[0][1]", "Foo[0]"),
        ("Foo[x]", "Foo[x]"),
        ("Foo[]", "Foo[]"),
        ("Foo[-1]", "Foo[-1]"),
        ("Foo[ 1]", "Foo[ 1]"),
        ("Foo[1]]", "Foo[1]]"),
        ("Foo [0]", "Foo "),
        ("a[b[3]", "a[b"),
        ("[7]", ""),
        ("Foo[٣]", "Foo"),  # any Unicode decimal digit
        ("\u2003Foo\u00a0", "Foo"),  # Unicode white space at both ends
        (None, ""),
        ("", ""),
        (0, ""),
        (42, "42"),
    ],
)
def test_base_entity_name(name, expected):
    assert ArangoClient._base_entity_name(name) == expected
