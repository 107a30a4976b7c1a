"""Code units of one source file, read with tree-sitter's packaged grammars.

For the languages with a grammar a file yields its functions, classes (and the structs, traits,
interfaces and enums that play that part), methods and import statements, each with the names it
calls; any other text file yields line-range chunks. A definition longer than a screenful or two
is cut into line-range chunks of the same name, "name[0]", "name[1]", ...
"""
from __future__ import annotations

import importlib
from dataclasses import dataclass, field
from pathlib import PurePosixPath

CHUNK_LINES = 60
MAX_UNIT_LINES = 150


@dataclass
class Unit:
    """A function, class, method, import statement or plain chunk of a file."""
    kind: str                  # "function", "class", "method", "import" or "chunk"
    name: str                  # the simple name: what a call names
    qualified_name: str        # unique within the file: "Outer.method", "Foo[1]", "import os"
    start_line: int
    end_line: int
    text: str
    calls: list[tuple[str, int]] = field(default_factory=list)   # (callee name, line)
    imports: list[str] = field(default_factory=list)             # modules an import statement names


@dataclass(frozen=True)
class Grammar:
    module: str
    entry: str = "language"
    classes: frozenset = frozenset()      # node types that define a class-like unit
    functions: frozenset = frozenset()    # node types that define a function or method
    scopes: frozenset = frozenset()       # node types that only qualify what they hold (Rust impl)
    imports: frozenset = frozenset()
    calls: frozenset = frozenset()


def _types(*names: str) -> frozenset:
    return frozenset(names)


_JS_CLASSES = _types("class_declaration", "abstract_class_declaration", "interface_declaration")
_JS_FUNCTIONS = _types("function_declaration", "generator_function_declaration", "method_definition")

GRAMMARS = {
    "python": Grammar("tree_sitter_python", classes=_types("class_definition"),
                      functions=_types("function_definition"),
                      imports=_types("import_statement", "import_from_statement"), calls=_types("call")),
    "javascript": Grammar("tree_sitter_javascript", classes=_JS_CLASSES, functions=_JS_FUNCTIONS,
                          imports=_types("import_statement"), calls=_types("call_expression", "new_expression")),
    "typescript": Grammar("tree_sitter_typescript", "language_typescript", classes=_JS_CLASSES,
                          functions=_JS_FUNCTIONS, imports=_types("import_statement"),
                          calls=_types("call_expression", "new_expression")),
    "tsx": Grammar("tree_sitter_typescript", "language_tsx", classes=_JS_CLASSES, functions=_JS_FUNCTIONS,
                   imports=_types("import_statement"), calls=_types("call_expression", "new_expression")),
    "go": Grammar("tree_sitter_go", classes=_types("type_spec"),
                  functions=_types("function_declaration", "method_declaration"),
                  imports=_types("import_declaration"), calls=_types("call_expression")),
    "rust": Grammar("tree_sitter_rust", classes=_types("struct_item", "enum_item", "trait_item"),
                    functions=_types("function_item"), scopes=_types("impl_item"),
                    imports=_types("use_declaration"), calls=_types("call_expression")),
    "java": Grammar("tree_sitter_java",
                    classes=_types("class_declaration", "interface_declaration", "enum_declaration",
                                   "record_declaration"),
                    functions=_types("method_declaration", "constructor_declaration"),
                    imports=_types("import_declaration"),
                    calls=_types("method_invocation", "object_creation_expression")),
    "c": Grammar("tree_sitter_c", classes=_types("struct_specifier"), functions=_types("function_definition"),
                 imports=_types("preproc_include"), calls=_types("call_expression")),
    "cpp": Grammar("tree_sitter_cpp", classes=_types("class_specifier", "struct_specifier"),
                   functions=_types("function_definition"), imports=_types("preproc_include"),
                   calls=_types("call_expression")),
}

_parsers: dict = {}


def grammar_for(language: str | None, rel_path: str) -> str | None:
    if language == "typescript" and rel_path.endswith(".tsx"):
        return "tsx"
    return language if language in GRAMMARS else None


def _parser(name: str):
    """The grammar's parser and the query that captures every node a unit is made of."""
    known = _parsers.get(name)
    if known is None:
        import tree_sitter

        grammar = GRAMMARS[name]
        language = tree_sitter.Language(getattr(importlib.import_module(grammar.module), grammar.entry)())
        node_types = grammar.classes | grammar.functions | grammar.scopes | grammar.imports | grammar.calls
        # The JavaScript and TypeScript grammars share one table; each knows its own node types.
        node_types = [kind for kind in node_types if language.id_for_node_kind(kind, True) is not None]
        query = tree_sitter.Query(language, " ".join(f"({node_type}) @node" for node_type in sorted(node_types)))
        known = _parsers[name] = (tree_sitter.Parser(language), query)
    return known


def line_chunks(name: str, lines: list[str], first_line: int = 1, kind: str = "chunk",
                qualified_name: str | None = None) -> list[Unit]:
    qualified_name = qualified_name or name
    pieces = [(start, lines[start:start + CHUNK_LINES]) for start in range(0, len(lines), CHUNK_LINES)]
    if len(pieces) == 1:
        return [Unit(kind, name, qualified_name, first_line, first_line + len(lines) - 1, "\n".join(lines))]
    return [Unit(kind, f"{name}[{number}]", f"{qualified_name}[{number}]", first_line + start,
                 first_line + start + len(piece) - 1, "\n".join(piece))
            for number, (start, piece) in enumerate(pieces)]


def parse_units(rel_path: str, language: str | None, text: str) -> list[Unit]:
    """The units of one file, in source order."""
    lines = text.splitlines()
    if not lines:
        return []
    grammar = grammar_for(language, rel_path)
    if grammar is not None:
        data = text.encode("utf-8", errors="surrogatepass")
        parser, query = _parser(grammar)
        units = _Walker(GRAMMARS[grammar], data, lines).run(parser.parse(data).root_node, query)
        if any(unit.kind != "import" for unit in units):
            return units
        # A file of statements only (a script, a configuration module) is searched by its chunks.
        return units + line_chunks(PurePosixPath(rel_path).name, lines)
    return line_chunks(PurePosixPath(rel_path).name, lines)


def _text(node) -> str:
    return node.text.decode("utf-8", errors="replace") if node is not None else ""


def _last_name(node) -> str:
    """The final identifier of a callee or declarator expression: `a.b.c(...)` calls "c"."""
    while node is not None:
        if node.type in ("identifier", "field_identifier", "property_identifier", "type_identifier",
                         "destructor_name", "operator_name"):
            return _text(node)
        for field_name in ("name", "field", "property", "attribute", "declarator", "function", "type"):
            child = node.child_by_field_name(field_name)
            if child is not None:
                node = child
                break
        else:
            named = [child for child in node.named_children if child.type != "argument_list"]
            node = named[-1] if named else None
    return ""


def _definition_name(node) -> str:
    name = node.child_by_field_name("name")
    if name is not None:
        return _text(name)
    declarator = node.child_by_field_name("declarator")   # C and C++ functions
    return _last_name(declarator) if declarator is not None else ""


def _import_modules(node) -> list[str]:
    kind = node.type
    if kind == "import_statement" and node.child_by_field_name("source") is None:   # Python `import a, b`
        names = []
        for child in node.named_children:
            target = child.child_by_field_name("name") if child.type == "aliased_import" else child
            names.append(_text(target))
        return [name for name in names if name]
    source = node.child_by_field_name("source") or node.child_by_field_name("module_name") \
        or node.child_by_field_name("path") or node.child_by_field_name("argument")
    if source is not None:
        return [_text(source).strip("\"'<>`")]
    if kind == "import_declaration":
        paths = [item.child_by_field_name("path") for item in _descendants(node, "import_spec")]
        if paths:   # Go
            return [_text(path).strip('"`') for path in paths if path is not None]
        named = [child for child in node.named_children if child.type in ("scoped_identifier", "identifier")]
        return [_text(named[0])] if named else []   # Java
    return []


def _receiver_type(receiver) -> str:
    return next((_text(node) for node in _descendants(receiver, "type_identifier")), "")


def _descendants(node, node_type: str):
    for child in node.named_children:
        if child.type == node_type:
            yield child
        yield from _descendants(child, node_type)


class _Walker:
    """One pass over the captures of a file, in source order, with the open definitions on a stack:
    the innermost one owns the calls within it and qualifies the definitions within it."""

    def __init__(self, grammar: Grammar, data: bytes, lines: list[str]):
        self.grammar = grammar
        self.data = data
        self.lines = lines
        self.units: list[Unit] = []
        self.seen: dict[str, int] = {}

    def run(self, root, query) -> list[Unit]:
        from tree_sitter import QueryCursor

        captured = [node for nodes in QueryCursor(query).captures(root).values() for node in nodes]
        captured.sort(key=lambda node: (node.start_byte, -node.end_byte))
        stack: list[tuple[int, list[str], Unit | None, bool]] = []   # (end byte, scope, owner, in class)
        for node in captured:
            while stack and stack[-1][0] <= node.start_byte:
                stack.pop()
            scope, owner, in_class = stack[-1][1:] if stack else ([], None, False)
            opened = self._take(node, scope, owner, in_class)
            if opened is not None:
                stack.append((node.end_byte, *opened))
        return self.units

    def _unique(self, qualified: str) -> str:
        # Overloads and conditional definitions repeat a name; their ids must still differ.
        count = self.seen.get(qualified, 0)
        self.seen[qualified] = count + 1
        return qualified if count == 0 else f"{qualified}#{count + 1}"

    def _add(self, kind: str, name: str, qualified: str, node) -> Unit:
        start, end = node.start_point[0], node.end_point[0]
        if node.end_point[1] == 0 and end > start:
            end -= 1
        body = self.lines[start:end + 1]
        qualified = self._unique(qualified)
        if len(body) > MAX_UNIT_LINES:
            pieces = line_chunks(name, body, start + 1, kind, qualified)
        else:
            pieces = [Unit(kind, name, qualified, start + 1, end + 1, "\n".join(body))]
        self.units.extend(pieces)
        return pieces[0]

    def _take(self, node, scope: list[str], owner: Unit | None, in_class: bool):
        """Records one captured node; returns what it opens for the nodes inside it, if anything."""
        grammar = self.grammar
        kind = node.type
        if kind in grammar.imports:
            # Named by its statement, so that no call or import of a module resolves to it.
            label = " ".join(_text(node).split())[:120] or "import"
            self._add("import", label, label, node).imports = _import_modules(node)
            return None
        if kind in grammar.calls:
            if owner is not None:
                callee = node.child_by_field_name("function") or node.child_by_field_name("name") \
                    or node.child_by_field_name("constructor") or node.child_by_field_name("type")
                name = _last_name(callee)
                if name:
                    owner.calls.append((name, node.start_point[0] + 1))
            return None
        if kind in grammar.scopes:
            target = node.child_by_field_name("type")
            return scope + ([_last_name(target)] if target is not None else []), owner, True
        is_class = kind in grammar.classes
        if kind in ("struct_specifier", "class_specifier") and node.child_by_field_name("body") is None:
            return None   # a use of the type, not its definition
        if kind == "type_spec":
            declared = node.child_by_field_name("type")
            if declared is None or declared.type not in ("struct_type", "interface_type"):
                return None
        name = _definition_name(node)
        if not name:
            return None
        receiver = node.child_by_field_name("receiver")   # Go methods belong to their type
        prefix = scope + ([_receiver_type(receiver)] if receiver is not None else [])
        unit_kind = "class" if is_class else ("method" if in_class or receiver is not None else "function")
        unit = self._add(unit_kind, name, ".".join(prefix + [name]), node)
        return prefix + [name], unit, is_class
