#!/usr/bin/env python3
"""Writes the package's type stubs from the type-stub records of the built module.

The extension module registers, while it loads, a record for every class, method
block and enum it describes (src/python/stubs/). This script reads those records from
the installed module (through its private `_stub_registry` capsule), adds the stub
text of the surfaces that carry no records (tools/stub_fragments/: the parser classes,
the DRUVOv0 classes, the parse-error classes and the module function) and writes one
`.pyi` file per module of the package, plus the `py.typed` marker:

    druvo_renderers/__init__.pyi           re-exports every name
    druvo_renderers/_druvo_renderers.pyi   the private bases and parsers, and re-exports
    druvo_renderers/chat.pyi, renderers.pyi, tokenizers.pyi, v0.pyi, parse_errors.pyi

The output depends only on the records and the fragments, not on which classes the
module happens to register already, so it is the same for every build of one source.

Usage (with the built package importable, e.g. PYTHONPATH=.pytarget):
    tools/stubgen.py                 write the stubs into python/druvo_renderers
    tools/stubgen.py --out DIR       write them into DIR
    tools/stubgen.py --check         compare with python/druvo_renderers; exit 1 and
                                     print a diff when they differ
"""

from __future__ import annotations

import argparse
import ast
import ctypes
import difflib
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_DIR = ROOT / "python" / "druvo_renderers"
FRAGMENTS_DIR = ROOT / "tools" / "stub_fragments"

PACKAGE = "druvo_renderers"
NATIVE = "druvo_renderers._druvo_renderers"
CAPSULE_NAME = b"druvo_renderers._druvo_renderers._stub_registry"

# The modules that define classes, in the order their names appear in the re-exporting
# modules' __all__ (the order in which the module registers its groups).
CLASS_MODULES = ["chat", "parse_errors", "tokenizers", "_druvo_renderers", "renderers", "v0"]

# Classes that the module builds on first use and never adds to itself: the stubs
# define them (they are the types of results) but do not export them.
NOT_EXPORTED = {"MessageListIterator", "BytesLike"}

# Modules whose annotation texts name them in full (collections.abc.Sequence); the
# package's own modules are named by their last component (chat.Message).
STDLIB_MODULES = {"builtins", "collections.abc", "types", "typing"}

HEADER = (
    "# Type stubs of {module}.\n"
    "# Written by tools/stubgen.py from the type-stub records of the extension module. Do not\n"
    "# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.\n"
)
# Signatures longer than this are written one parameter per line.
LINE_LENGTH = 110


class StubError(Exception):
    """The records cannot be turned into stubs (a block without its class, ...)."""


# --- Reading the records ------------------------------------------------------------------


class _Access(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint32),
        ("read_records", ctypes.c_void_p),
        ("render_default", ctypes.c_void_p),
    ]


def registry_access(native: Any) -> _Access:
    """The access table behind the module's `_stub_registry` capsule."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(native._stub_registry, CAPSULE_NAME)
    access = _Access.from_address(address)
    if access.version != 1:
        raise StubError(f"unknown stub registry version {access.version}")
    return access


def read_records(native: Any) -> dict[str, list[dict[str, Any]]]:
    """The three record lists, each newest registration first."""
    read = ctypes.PYFUNCTYPE(ctypes.py_object)(registry_access(native).read_records)
    records: dict[str, list[dict[str, Any]]] = read()
    return records


def import_native() -> Any:
    import torch  # noqa: F401  (the module binds libtorch from the loaded torch)
    from druvo_renderers import _druvo_renderers

    return _druvo_renderers


# --- The model the writer works on ----------------------------------------------------------


@dataclass
class StubClass:
    name: str
    module: str  # short name: "chat"
    doc: str = ""
    bases: list[dict[str, Any]] = field(default_factory=list)
    final: bool = True
    disjoint_base: bool = False
    equality: bool = False
    hashable: bool = True
    variants: list[tuple[str, str]] = field(default_factory=list)
    properties: dict[str, dict[str, Any]] = field(default_factory=dict)  # name -> {"get", "set", "doc"}
    methods: list[dict[str, Any]] = field(default_factory=list)


def short_module(module: str) -> str:
    return module.rsplit(".", 1)[-1]


def build_classes(records: dict[str, list[dict[str, Any]]]) -> list[StubClass]:
    """Joins the class and enum records with their method blocks, in registration order."""
    by_identity: dict[int, StubClass] = {}
    ordered: list[StubClass] = []
    # The lists hold the newest registration first.
    for record in reversed(records["enums"]):
        cls = StubClass(name=record["name"], module=short_module(record["module"]), doc=record["doc"])
        cls.variants = [(name, doc) for name, doc in record["variants"]]
        add_class(by_identity, ordered, record["identity"], cls)
    for record in reversed(records["classes"]):
        cls = StubClass(
            name=record["name"],
            module=short_module(record["module"]),
            doc=record["doc"],
            bases=record["bases"],
            # A class that may be subclassed carries the native layout of its objects,
            # which makes it a disjoint base for type checkers.
            final=not record["subclassable"],
            disjoint_base=record["subclassable"],
            equality=record["equality"],
            hashable=record["hash"] or not record["equality"],
        )
        add_members(cls, record["getters"], record["setters"])
        add_class(by_identity, ordered, record["identity"], cls)
    blocks = sorted(reversed(records["methods"]), key=lambda b: (b["source_file"], b["line"]))
    for block in blocks:
        cls = by_identity.get(block["identity"])
        if cls is None:
            raise StubError(f"method block at {block['source_file']}:{block['line']} has no class or enum record")
        if block["class_attributes"]:
            raise StubError(f"{cls.name}: class attributes in method blocks are not supported")
        add_members(cls, block["getters"], block["setters"])
        cls.methods.extend(block["methods"])
    return ordered


def add_class(by_identity: dict[int, StubClass], ordered: list[StubClass], identity: int, cls: StubClass) -> None:
    if identity in by_identity:
        raise StubError(f"{cls.name} shares its identity with {by_identity[identity].name}")
    by_identity[identity] = cls
    ordered.append(cls)


def add_members(cls: StubClass, getters: list[dict[str, Any]], setters: list[dict[str, Any]]) -> None:
    for member in getters:
        entry = cls.properties.setdefault(member["name"], {"get": None, "set": None, "doc": ""})
        entry["get"] = member["annotation"]
        entry["doc"] = entry["doc"] or member["doc"]
    for member in setters:
        entry = cls.properties.setdefault(member["name"], {"get": None, "set": None, "doc": ""})
        entry["set"] = member["annotation"]


# --- Writing ----------------------------------------------------------------------------------

# An untyped list, dict or tuple (a bare word, not an attribute and not subscripted):
# written with the Any parameters it stands for, so that the stubs pass
# mypy --strict (which refuses generic types without parameters).
_BARE_GENERIC = re.compile(r"(?<![\w.])(list|dict|tuple)(?![\w\[])")
_BARE_PARAMETERS = {"list": "list[typing.Any]", "dict": "dict[typing.Any, typing.Any]", "tuple": "tuple[typing.Any, ...]"}


class ModuleWriter:
    """Collects the imports and the body of one stub module."""

    def __init__(self, module: str) -> None:
        self.module = module
        self.imports: set[str] = set()
        self.chat_names: set[str] = set()
        self.lines: list[str] = []

    def annotation(self, stub_type: dict[str, Any]) -> str:
        text: str = stub_type["text"]
        for module in stub_type["imports"]:
            self.need(module)
        if "chat" in stub_type["imports"] and self.module != "chat":
            # Texts registered with the short module "chat" name its classes bare.
            self.chat_names.update(re.findall(r"(?<![\w.])([A-Z]\w*)", text))

        def spell(match: re.Match[str]) -> str:
            self.need("typing")
            return _BARE_PARAMETERS[match.group(1)]

        return _BARE_GENERIC.sub(spell, text)

    def need(self, module: str) -> None:
        if module != "chat":
            self.imports.add(module)

    def import_lines(self) -> list[str]:
        stdlib = sorted(m for m in self.imports if m in STDLIB_MODULES)
        own = sorted(short_module(m) for m in self.imports if m.startswith(PACKAGE + "."))
        other = sorted(m for m in self.imports if m not in STDLIB_MODULES and not m.startswith(PACKAGE + "."))
        groups = [[f"import {m}" for m in stdlib], [f"import {m}" for m in other]]
        package_lines = []
        if own:
            package_lines.append(f"from {PACKAGE} import {', '.join(own)}")
        if self.chat_names:
            package_lines.append(f"from {PACKAGE}.chat import {', '.join(sorted(self.chat_names))}")
        groups.append(package_lines)
        lines: list[str] = []
        for group in groups:
            if group:
                lines.extend(group)
                lines.append("")
        return lines


def docstring(text: str, indent: str) -> list[str]:
    escaped = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if escaped.endswith('"'):
        escaped = escaped[:-1] + '\\"'
    lines = escaped.split("\n")
    out = [f'{indent}"""{lines[0]}']
    out.extend(f"{indent}{line}" if line else "" for line in lines[1:])
    out[-1] += '"""'
    return out


def parameter_list(writer: ModuleWriter, first: str, method: dict[str, Any]) -> str:
    parts = [first]
    star_written = False
    parameters = method["parameters"]
    # Python passes the arguments of special methods (__getitem__, __contains__, ...)
    # positionally; their slot wrappers take no keywords.
    name = method["name"]
    special = name.startswith("__") and name.endswith("__") and name not in ("__new__", "__init__")
    for index, parameter in enumerate(parameters):
        kind = "positional_only" if special else parameter["kind"]
        if kind == "keyword_only" and not star_written:
            parts.append("*")
            star_written = True
        text = f"{parameter['name']}: {writer.annotation(parameter['annotation'])}"
        if parameter["default"] is not None:
            text += f" = {parameter['default']}"
        if kind == "var_positional":
            text, star_written = "*" + text, True
        elif kind == "var_keyword":
            text = "**" + text
        parts.append(text)
        following = None
        if index + 1 < len(parameters):
            following = "positional_only" if special else parameters[index + 1]["kind"]
        if kind == "positional_only" and following != "positional_only":
            parts.append("/")
    return ", ".join(parts)


def split_parameters(parameters: str) -> list[str]:
    """The comma-separated parts of a parameter list, commas inside brackets kept."""
    parts, depth, current = [], 0, ""
    for char in parameters:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    return [part for part in parts if part]


def write_method(writer: ModuleWriter, method: dict[str, Any]) -> list[str]:
    kind = method["kind"]
    result = writer.annotation(method["result"])
    lines = []
    if kind == "static":
        lines.append("    @staticmethod")
        first = None
    elif kind == "class":
        lines.append("    @classmethod")
        first = "cls"
    elif kind == "new":
        first = "cls"
        if result == "None":
            # A constructor recorded without a result type makes an object of its class.
            writer.need("typing_extensions")
            result = "typing_extensions.Self"
    else:
        first = "self"
    parameters = parameter_list(writer, first or "", method)
    if first is None:
        parameters = parameters.removeprefix(", ")
    signature = f"    def {method['name']}({parameters}) -> {result}:"
    if len(signature) + 4 > LINE_LENGTH and parameters:
        split = "".join(f"        {part},\n" for part in split_parameters(parameters))
        signature = f"    def {method['name']}(\n{split}    ) -> {result}:"
    if method["doc"]:
        lines.append(signature)
        lines.extend(docstring(method["doc"], "        "))
    else:
        lines.append(signature + " ...")
    return lines


def write_class(writer: ModuleWriter, cls: StubClass) -> list[str]:
    lines = []
    if cls.final:
        writer.need("typing")
        lines.append("@typing.final")
    if cls.disjoint_base:
        writer.need("typing_extensions")
        lines.append("@typing_extensions.disjoint_base")
    bases = ", ".join(writer.annotation(base) for base in cls.bases)
    lines.append(f"class {cls.name}({bases}):" if bases else f"class {cls.name}:")
    body: list[str] = []
    if cls.doc:
        body.extend(docstring(cls.doc, "    "))
    for name, variant_doc in cls.variants:
        writer.need("typing")
        body.append(f"    {name}: typing.ClassVar[{cls.module}.{cls.name}]")
        writer.need(f"{PACKAGE}.{cls.module}")
        if variant_doc:
            body.extend(docstring(variant_doc, "    "))
    for name, entry in cls.properties.items():
        if entry["get"] is None:
            raise StubError(f"{cls.name}.{name}: a property without a getter")
        getter = f"    def {name}(self) -> {writer.annotation(entry['get'])}:"
        body.append("    @property")
        if entry["doc"]:
            body.append(getter)
            body.extend(docstring(entry["doc"], "        "))
        else:
            body.append(getter + " ...")
        if entry["set"] is not None:
            body.append(f"    @{name}.setter")
            body.append(f"    def {name}(self, value: {writer.annotation(entry['set'])}) -> None: ...")
    for method in cls.methods:
        body.extend(write_method(writer, method))
    if cls.equality:
        writer.need("builtins")
        body.append("    def __eq__(self, other: builtins.object, /) -> builtins.bool: ...")
        body.append("    def __ne__(self, other: builtins.object, /) -> builtins.bool: ...")
    if not cls.hashable:
        writer.need("typing")
        body.append("    __hash__: typing.ClassVar[None]  # type: ignore[assignment]")
    if not body:
        lines[-1] += " ..."
    lines.extend(body)
    return lines


@dataclass
class Fragment:
    imports: list[str]
    body: list[str]
    names: list[str]


def read_fragment(path: Path) -> Fragment:
    """A fragment's import lines, its body (from the first statement after the imports)
    and the names it defines."""
    source = path.read_text(encoding="utf-8")
    tree = ast.parse(source)
    lines = source.splitlines()
    imports = []
    body_start = len(lines)
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            imports.extend(lines[node.lineno - 1 : node.end_lineno])
            continue
        first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])
        body_start = first - 1
        break
    names = [node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))]
    return Fragment(imports, lines[body_start:], names)


def merge_imports(generated: list[str], fragment: list[str]) -> list[str]:
    """One sorted import block from both sets of import lines."""
    plain: set[str] = set()
    from_package: set[str] = set()
    from_chat: set[str] = set()
    for line in [*generated, *fragment]:
        if line.startswith("import "):
            plain.add(line.removeprefix("import ").strip())
        elif line.startswith(f"from {PACKAGE}.chat import "):
            from_chat.update(n.strip() for n in line.split(" import ", 1)[1].split(","))
        elif line.startswith(f"from {PACKAGE} import "):
            from_package.update(n.strip() for n in line.split(" import ", 1)[1].split(","))
        elif line.strip():
            raise StubError(f"unsupported import line in a fragment: {line!r}")
    stdlib = sorted(m for m in plain if m in STDLIB_MODULES)
    other = sorted(m for m in plain if m not in STDLIB_MODULES)
    out: list[str] = []
    for group in ([f"import {m}" for m in stdlib], [f"import {m}" for m in other]):
        if group:
            out.extend(group)
            out.append("")
    package_lines = []
    if from_package:
        package_lines.append(f"from {PACKAGE} import {', '.join(sorted(from_package))}")
    if from_chat:
        package_lines.append(f"from {PACKAGE}.chat import {', '.join(sorted(from_chat))}")
    if package_lines:
        out.extend(package_lines)
        out.append("")
    return out


def all_list(names: list[str]) -> list[str]:
    if not names:
        return ["__all__: list[str] = []", ""]
    return ["__all__ = [", *(f'    "{name}",' for name in names), "]", ""]


def generate(records: dict[str, list[dict[str, Any]]]) -> dict[str, str]:
    """File name -> text of every stub file."""
    classes = build_classes(records)
    fragments = {module: read_fragment(FRAGMENTS_DIR / f"{module}.pyi") for module in ("_druvo_renderers", "parse_errors", "v0")}
    exported: dict[str, list[str]] = {}
    files: dict[str, str] = {}
    for module in CLASS_MODULES:
        writer = ModuleWriter(module)
        body: list[str] = []
        names: list[str] = []
        for cls in classes:
            if cls.module != module:
                continue
            body.extend(write_class(writer, cls))
            body.append("")
            if cls.name not in NOT_EXPORTED:
                names.append(cls.name)
        fragment = fragments.get(module)
        if fragment is not None:
            body.extend(fragment.body)
            body.append("")
            names.extend(fragment.names)
        exported[module] = names
        imports = merge_imports(writer.import_lines(), fragment.imports if fragment else [])
        files[module] = (imports, names, body)

    everything = [name for module in CLASS_MODULES for name in exported[module]]
    out: dict[str, str] = {}
    for module, (imports, names, body) in files.items():
        full = f"{PACKAGE}.{module}"
        reexports: list[str] = []
        all_names = names
        if module == "_druvo_renderers":
            # The extension module itself holds every class; the classes of the other
            # modules are re-exported here, in their own module's order.
            for other in CLASS_MODULES:
                if other != module:
                    reexports.extend(f"from {PACKAGE}.{other} import {n} as {n}" for n in exported[other])
            all_names = everything
        text = [HEADER.format(module=full), *imports]
        if reexports:
            text.extend([*reexports, ""])
        text.extend(all_list(all_names))
        text.extend(body)
        out[f"{module}.pyi"] = "\n".join(text).rstrip("\n") + "\n"

    init = [HEADER.format(module=PACKAGE)]
    init.extend(f"from {NATIVE} import {n} as {n}" for n in everything)
    init.append("")
    init.extend(all_list(everything))
    out["__init__.pyi"] = "\n".join(init).rstrip("\n") + "\n"
    out["py.typed"] = ""
    return out


def _blank_runs(text: str) -> str:
    """Two blank lines before every top-level class or function, one elsewhere at most."""
    lines = text.split("\n")
    out: list[str] = []
    for line in lines:
        if line == "" and out and out[-1] == "":
            continue
        top_level = line.startswith(("class ", "def ", "@"))
        if top_level and out and not out[-1].startswith("@"):
            while out and out[-1] == "":
                out.pop()
            out.extend(["", ""])
        out.append(line)
    return "\n".join(out)


def render(records: dict[str, list[dict[str, Any]]]) -> dict[str, str]:
    return {name: (_blank_runs(text) if name.endswith(".pyi") else text) for name, text in generate(records).items()}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=PACKAGE_DIR, help="directory to write the stubs into")
    parser.add_argument("--check", action="store_true", help="compare with the files in --out instead of writing")
    args = parser.parse_args(argv)

    files = render(read_records(import_native()))
    if args.check:
        differences = []
        for name, text in sorted(files.items()):
            path = args.out / name
            current = path.read_text(encoding="utf-8") if path.exists() else None
            if current != text:
                differences.extend(
                    difflib.unified_diff(
                        (current or "").splitlines(keepends=True),
                        text.splitlines(keepends=True),
                        f"committed/{name}",
                        f"generated/{name}",
                    )
                )
                if current is None:
                    differences.append(f"missing: {path}\n")
        if differences:
            sys.stdout.writelines(differences)
            print("The committed stubs differ from the records of the built module: run `make stubs`.")
            return 1
        return 0
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (args.out / name).write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
