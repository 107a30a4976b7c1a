"""The pipeline's code units: definitions, imports and calls from each packaged grammar, chunks
for everything else, and entity ids that both stores take."""
from __future__ import annotations

import uuid

import pytest

from quillomar.indexer.parsing import CHUNK_LINES, MAX_UNIT_LINES, parse_units
from quillomar.indexer.reading import entity_id, read_file
from quillomar.indexer.sources import resolve_import

SOURCES = {
    "python": ("pkg/a.py",
               "import os, sys as system\nfrom .util import helper\n\n"
               "class Store(Base):\n    def save(self):\n        return helper(os.path.join('a'))\n\n"
               "@cached\ndef load(path):\n    def inner():\n        return Store().save()\n    return inner\n"),
    "javascript": ("web/a.js",
                   "import { x } from './lib';\nclass Cart { total() { return sum(x); } }\n"
                   "function sum(v) { return new Cart(); }\nconst f = () => sum(1);\n"),
    "typescript": ("web/a.ts",
                   "import * as fs from 'fs';\ninterface Shape { }\n"
                   "export class Reader { read(): void { fs.readFileSync('x'); } }\n"
                   "export function open() { new Reader().read(); }\n"),
    "go": ("cmd/a.go",
           'package main\nimport (\n  "fmt"\n  "os"\n)\ntype Server struct{}\n'
           "func (s *Server) Run() { fmt.Println(1) }\nfunc main() { s := Server{}; s.Run(); os.Exit(0) }\n"),
    "rust": ("src/a.rs",
             "use std::io;\nstruct Point;\nimpl Point { fn new() -> Point { Point } fn draw(&self) { helper(); } }\n"
             "fn helper() { let p = Point::new(); p.draw(); }\n"),
    "java": ("src/App.java",
             "import java.util.List;\npublic class App {\n  public App() {}\n"
             "  void run() { List.of(); helper(); }\n  static void helper() { new App(); }\n}\n"),
    "c": ("src/a.c",
          '#include <stdio.h>\n#include "point.h"\nstruct point { int x; };\n'
          'static int add(int a) { return a; }\nint main(void) { printf("%d", add(1)); return 0; }\n'),
    "cpp": ("src/a.cpp",
            "#include <vector>\nnamespace geo {\nclass Shape { public: void draw() { paint(); } int area(); };\n"
            "int Shape::area() { return 1; }\nvoid paint() { Shape s; s.draw(); }\n}\n"),
}

EXPECTED = {
    "python": [("import", "import os, sys as system"), ("import", "from .util import helper"), ("class", "Store"),
               ("method", "Store.save"), ("function", "load"), ("function", "load.inner")],
    "javascript": [("import", "import { x } from './lib';"), ("class", "Cart"), ("method", "Cart.total"),
                   ("function", "sum")],
    "typescript": [("import", "import * as fs from 'fs';"), ("class", "Shape"), ("class", "Reader"),
                   ("method", "Reader.read"), ("function", "open")],
    "go": [("import", 'import ( "fmt" "os" )'), ("class", "Server"), ("method", "Server.Run"), ("function", "main")],
    "rust": [("import", "use std::io;"), ("class", "Point"), ("method", "Point.new"), ("method", "Point.draw"),
             ("function", "helper")],
    "java": [("import", "import java.util.List;"), ("class", "App"), ("method", "App.App"), ("method", "App.run"),
             ("method", "App.helper")],
    "c": [("import", "#include <stdio.h>"), ("import", '#include "point.h"'), ("class", "point"),
          ("function", "add"), ("function", "main")],
    "cpp": [("import", "#include <vector>"), ("class", "Shape"), ("method", "Shape.draw"), ("function", "area"),
            ("function", "paint")],
}

CALLS = {
    "python": {"Store.save": ["helper", "join"], "load.inner": ["save", "Store"]},
    "javascript": {"Cart.total": ["sum"], "sum": ["Cart"]},
    "typescript": {"Reader.read": ["readFileSync"], "open": ["read", "Reader"]},
    "go": {"Server.Run": ["Println"], "main": ["Run", "Exit"]},
    "rust": {"Point.draw": ["helper"], "helper": ["new", "draw"]},
    "java": {"App.run": ["of", "helper"], "App.helper": ["App"]},
    "c": {"main": ["printf", "add"]},
    "cpp": {"Shape.draw": ["paint"], "paint": ["draw"]},
}

IMPORTS = {
    "python": [["os", "sys"], [".util"]], "javascript": [["./lib"]], "typescript": [["fs"]], "go": [["fmt", "os"]],
    "rust": [["std::io"]], "java": [["java.util.List"]], "c": [["stdio.h"], ["point.h"]], "cpp": [["vector"]],
}


@pytest.mark.parametrize("language", sorted(SOURCES))
def test_definitions_imports_and_calls_per_language(language):
    rel_path, text = SOURCES[language]
    units = parse_units(rel_path, language, text)
    assert [(unit.kind, unit.qualified_name) for unit in units] == EXPECTED[language]
    calls = {unit.qualified_name: [name for name, _ in unit.calls] for unit in units if unit.calls}
    assert {name: calls.get(name) for name in CALLS[language]} == CALLS[language]
    assert [unit.imports for unit in units if unit.kind == "import"] == IMPORTS[language]
    lines = text.splitlines()
    for unit in units:
        # A unit's text is exactly its lines, and its simple name is the last part of its qualified one.
        assert unit.text == "\n".join(lines[unit.start_line - 1:unit.end_line])
        if unit.kind != "import":
            assert unit.qualified_name.split(".")[-1] == unit.name


def test_tsx_uses_its_own_grammar():
    units = parse_units("ui/App.tsx", "typescript",
                        "import React from 'react';\nexport function App() { return <div>{render()}</div>; }\n")
    assert [(unit.kind, unit.name, unit.calls) for unit in units] == [
        ("import", "import React from 'react';", []), ("function", "App", [("render", 2)])]


@pytest.mark.parametrize("rel_path, language, text, expected", [
    ("README.md", "markdown", "# Title\n\nwords\n", [("chunk", "README.md", 1, 3)]),
    ("conf/settings.py", "python", "import os\nDEBUG = True\n",
     [("import", "import os", 1, 1), ("chunk", "settings.py", 1, 2)]),
    ("data/big.yaml", "yaml", "k: v\n" * (CHUNK_LINES + 5),
     [("chunk", "big.yaml[0]", 1, CHUNK_LINES), ("chunk", "big.yaml[1]", CHUNK_LINES + 1, CHUNK_LINES + 5)]),
    ("notes.txt", None, "", []),
])
def test_files_without_definitions_become_line_chunks(rel_path, language, text, expected):
    units = parse_units(rel_path, language, text)
    assert [(unit.kind, unit.name, unit.start_line, unit.end_line) for unit in units] == expected


def test_a_long_definition_is_cut_into_named_chunks_and_repeated_names_stay_distinct():
    body = "".join(f"    x{i} = {i}\n" for i in range(MAX_UNIT_LINES + 10))
    text = f"def big():\n{body}\ndef twin():\n    pass\n\ndef twin():\n    pass\n"
    units = parse_units("m.py", "python", text)
    assert [(unit.kind, unit.name, unit.qualified_name) for unit in units] == [
        ("function", "big[0]", "big[0]"), ("function", "big[1]", "big[1]"), ("function", "big[2]", "big[2]"),
        ("function", "twin", "twin"), ("function", "twin", "twin#2")]
    assert units[1].start_line == CHUNK_LINES + 1
    assert units[2].end_line == MAX_UNIT_LINES + 11


def test_entity_ids_are_uuids_stable_and_distinct_per_repository_path_and_name():
    first = entity_id("shop", "src/app.py", "Cart.total")
    assert uuid.UUID(first).version == 5
    assert first == entity_id("shop", "src/app.py", "Cart.total")
    others = {entity_id("shop2", "src/app.py", "Cart.total"), entity_id("shop", "src/app2.py", "Cart.total"),
              entity_id("shop", "src/app.py", "Cart.total#2"), entity_id("sho", "p\0src/app.py", "Cart.total")}
    assert first not in others and len(others) == 4


@pytest.mark.parametrize("rel_path, language, module, expected", [
    ("pkg/a.py", "python", "pkg.util", "pkg/util.py"),
    ("pkg/a.py", "python", ".util", "pkg/util.py"),
    ("pkg/sub/a.py", "python", "..", "pkg/__init__.py"),
    ("pkg/a.py", "python", "pkg", "pkg/__init__.py"),
    ("pkg/a.py", "python", "os", None),
    ("web/a.js", "javascript", "./lib", "web/lib.js"),
    ("web/a.ts", "typescript", "../shared/types", "shared/types/index.ts"),
    ("web/a.js", "javascript", "react", None),
    ("src/a.c", "c", "point.h", "src/point.h"),
    ("src/a.cpp", "cpp", "include/geo.hpp", "include/geo.hpp"),
    ("src/a.c", "c", "../../etc/passwd", None),
    ("cmd/a.go", "go", "fmt", None),
])
def test_imports_resolve_to_repository_files(rel_path, language, module, expected):
    known = {"pkg/util.py", "pkg/__init__.py", "web/lib.js", "shared/types/index.ts", "src/point.h",
             "include/geo.hpp"}
    assert resolve_import(rel_path, language, module, None, known) == expected


@pytest.mark.parametrize("rel_path", ["thing.py", "pkg/util.py/__init__.py", "gone.py"],
                         ids=["a folder where the file was", "a file where its folder was", "gone"])
def test_a_source_path_that_is_no_file_now_reads_as_gone(tmp_path, rel_path):
    # thing.py is a folder now, and pkg/util.py a file: whoever listed the paths saw them otherwise.
    (tmp_path / "thing.py").mkdir()
    (tmp_path / "thing.py/inner.py").write_text("def inner():\n    return 2\n")
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg/util.py").write_text("def helper():\n    return 1\n")
    index = read_file("r", tmp_path, rel_path)
    assert (index.status, index.language, index.entities) == ("skipped", "python", [])


async def test_worker_processes_read_batches_in_order_as_this_process_does(tmp_path, monkeypatch):
    from quillomar.indexer import reading

    files = {f"pkg/m{i}.py": f"from pkg.m{i - 1} import f{i - 1}\n\ndef f{i}():\n    return f{i - 1}()\n"
             for i in range(1, 13)}
    files["notes.bin"] = "\0"
    for rel_path, text in files.items():
        (tmp_path / rel_path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel_path).write_text(text)
    batches = [sorted(files)[start:start + 5] for start in range(0, len(files), 5)]

    async def read_all(threshold):
        monkeypatch.setattr(reading, "POOL_THRESHOLD", threshold)
        found = []
        with reading.BatchReader("r", tmp_path, set(files), batches) as reader:
            assert (reader.pool is not None) == (threshold == 1)
            while (batch := await reader.next_batch()) is not None:
                found.append([(index.rel_path, index.status, [(e["id"], e["name"], e["start_line"]) for e in index.entities],
                               [(caller["id"], callee) for caller, callee, _ in index.calls], index.imports)
                              for index in batch])
        return found

    inline = await read_all(threshold=10_000)
    assert [[row[0] for row in batch] for batch in inline] == batches
    assert inline[0][0][1] == "skipped"
    assert inline[0][1][4] == [("pkg.m0", 1, None)] and inline[0][2][4] == [("pkg.m9", 1, "pkg/m9.py")]
    assert await read_all(threshold=1) == inline
