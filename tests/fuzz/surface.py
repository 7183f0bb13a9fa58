"""The public callable surface of the package, as rows: every constructor, method,
class method, static method, property setter and getter, type slot and the module
function of the classes of druvo_renderers.chat, .tokenizers, .renderers, .v0 and
.parse_errors (with their private bases and the parser classes), each with its
parameters and their annotations.

The rows are read from the package's type stubs (druvo_renderers/*.pyi, written from
the module's own type-stub records), so a method that the records describe has a row
as soon as it exists. What the stubs leave out (the pickling and state protocol, the
comparison slots, `from_py`) comes from PROTOCOL, by name, for whichever class has such
an attribute; a getter takes no arguments and needs no description; the few others are
in EXTRA. Classes the module never hands out (BytesLike, which only the test module
carries) have no rows. `runtime_callables` lists what the classes really offer, by
introspection; `missing_rows` is every callable that has no row (the fuzz test fails
on any).
"""

from __future__ import annotations

import ast
import dataclasses
import functools
from pathlib import Path

import torch  # noqa: F401  (the native module binds libtorch from the loaded torch)

import druvo_renderers
from druvo_renderers import _druvo_renderers as native

# The modules whose classes form the public surface, and the stub file of each.
PUBLIC_MODULES = ["chat", "tokenizers", "renderers", "v0", "parse_errors"]
STUB_FILES = PUBLIC_MODULES + ["_druvo_renderers"]


@dataclasses.dataclass(frozen=True)
class Param:
    name: str
    annotation: str  # the stub's annotation text ("builtins.int", "typing.Sequence[chat.ToolArg]", ...)
    has_default: bool = False
    keyword_only: bool = False
    positional_only: bool = False


@dataclasses.dataclass(frozen=True)
class Row:
    """One callable: `owner` is the class name ("" for the module function); `kind` is
    new, method, static, class, get, set, slot or function."""

    owner: str
    name: str
    kind: str
    params: tuple[Param, ...] = ()
    source: str = "stub"

    @property
    def key(self) -> str:
        return f"{self.owner}.{self.name}:{self.kind}"


# Attributes the stubs do not describe, by name: their kind and parameters. A class
# gets a row for each of these that it really has.
_OBJECT = "builtins.object"
PROTOCOL: dict[str, tuple[str, tuple[Param, ...]]] = {
    "default": ("static", ()),
    "__getstate__": ("method", ()),
    "__setstate__": ("method", (Param("state", "state_text"),)),
    "__getnewargs__": ("method", ()),
    "__reduce__": ("method", ()),
    "druvo_unpickle_from_bytes": ("static", (Param("x", "pickle_bytes"),)),
    "from_py": ("static", (Param("v", "typing.Any"),)),
    "__repr__": ("slot", ()),
    "__hash__": ("slot", ()),
    "__int__": ("slot", ()),
    "__len__": ("slot", ()),
    "__iter__": ("slot", ()),
    "__next__": ("slot", ()),
    "__getitem__": ("slot", (Param("index", "typing.Any", positional_only=True),)),
    "__contains__": ("slot", (Param("item", "typing.Any", positional_only=True),)),
    **{name: ("slot", (Param("other", _OBJECT, positional_only=True),))
       for name in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__")},
}
# Callables with parameters that the stubs do not describe at all, by class (a class
# gets a row for one of these only when it has the attribute).
EXTRA: dict[str, dict[str, tuple[str, tuple[Param, ...]]]] = {
    "Message": {"copy": ("method", (
        Param("content", "typing.Any", has_default=True), Param("author", "chat.Author", has_default=True),
        Param("channel", "builtins.str", has_default=True),
        Param("channel_enum", "typing.Optional[chat.MessageChannel]", has_default=True),
        Param("message_metadata", "typing.Optional[chat.MessageMetadata]", has_default=True)))},
    # What a parse-error kind's pickle calls: the kind class's name and its fields.
    "ParseErrorKind": {"_restore": ("static", (
        Param("name", "kind_name", positional_only=True), Param("fields", "kind_fields", positional_only=True)))},
}
# Annotations of the tables above that name a value the stubs' types do not pin down:
# the type each is, for hostile values, and the well-formed value the fuzzer makes.
SPECIAL_ANNOTATIONS = {"state_text": "builtins.str", "pickle_bytes": "builtins.bytes", "kind_name": "builtins.str",
                       "kind_fields": "typing.Sequence[typing.Any]"}
# Stub methods that the interpreter reaches through a type slot.
SLOT_NAMES = {name for name, (kind, _) in PROTOCOL.items() if kind == "slot"}


def stub_dir() -> Path:
    """The stubs installed next to the module (the same build), else the source tree's."""
    installed = Path(druvo_renderers.__file__).resolve().parent
    if (installed / "chat.pyi").exists():
        return installed
    return Path(__file__).resolve().parents[2] / "python" / "druvo_renderers"


def _params(fn: ast.FunctionDef, drop_first: bool) -> tuple[Param, ...]:
    args = fn.args
    positional = list(args.posonlyargs) + list(args.args)
    if drop_first and positional:
        positional = positional[1:]
    first_default = len(list(args.posonlyargs) + list(args.args)) - len(args.defaults)
    offset = 1 if drop_first else 0
    out = []
    for i, a in enumerate(positional):
        index = i + offset
        out.append(Param(a.arg, ast.unparse(a.annotation) if a.annotation else "typing.Any",
                         has_default=index >= first_default,
                         positional_only=index < len(args.posonlyargs)))
    for a, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append(Param(a.arg, ast.unparse(a.annotation) if a.annotation else "typing.Any",
                         has_default=default is not None, keyword_only=True))
    return tuple(out)


def _decorators(fn: ast.FunctionDef) -> list[str]:
    return [ast.unparse(d) for d in fn.decorator_list]


@functools.cache
def stub_rows() -> tuple[Row, ...]:
    rows: dict[str, Row] = {}
    for module in STUB_FILES:
        tree = ast.parse((stub_dir() / f"{module}.pyi").read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                row = Row("", node.name, "function", _params(node, False))
                rows[row.key] = row
            if not isinstance(node, ast.ClassDef):
                continue
            for fn in node.body:
                if not isinstance(fn, ast.FunctionDef):
                    continue
                decorators = _decorators(fn)
                if "property" in decorators:
                    row = Row(node.name, fn.name, "get")
                elif any(d.endswith(".setter") for d in decorators):
                    row = Row(node.name, fn.name, "set", _params(fn, True))
                elif "staticmethod" in decorators:
                    row = Row(node.name, fn.name, "static", _params(fn, False))
                elif "classmethod" in decorators:
                    row = Row(node.name, fn.name, "class", _params(fn, True))
                elif fn.name == "__new__":
                    row = Row(node.name, fn.name, "new", _params(fn, True))
                elif fn.name in SLOT_NAMES:
                    row = Row(node.name, fn.name, "slot", _params(fn, True))
                else:
                    row = Row(node.name, fn.name, "method", _params(fn, True))
                rows[row.key] = row
    return tuple(rows.values())


def public_classes() -> dict[str, type]:
    """Every class of the public modules, their private bases, the parser classes the
    renderers hand out and the iterator of MessageList, by name."""
    import importlib

    classes: dict[str, type] = {}
    for module in PUBLIC_MODULES:
        mod = importlib.import_module(f"druvo_renderers.{module}")
        for name in mod.__all__:
            obj = getattr(mod, name)
            if isinstance(obj, type):
                classes[name] = obj
    for name in dir(native):
        obj = getattr(native, name)
        if isinstance(obj, type) and name.startswith("_") and obj.__module__.startswith("druvo_renderers"):
            classes[name] = obj
    classes["MessageListIterator"] = type(iter(native.MessageList([])))
    for cls in list(classes.values()):
        for base in cls.__mro__:
            if base.__module__.startswith("druvo_renderers"):
                classes.setdefault(base.__name__, base)
    return classes


_KINDS = {
    "method_descriptor": "method",
    "staticmethod": "static",
    "classmethod_descriptor": "class",
    "classmethod": "class",
    "wrapper_descriptor": "slot",
    "getset_descriptor": "get",
}
_SKIPPED = {"__doc__", "__module__", "__weakref__", "__dict__", "__text_signature__", "__new__"}


def runtime_callables() -> list[tuple[str, str, str]]:
    """(class, attribute, kind) of everything the classes themselves define that Python
    code can call, plus the module function; a writable property counts twice (get and
    set). Members of the exception classes inherited from the interpreter are not the
    module's."""
    out = [("", name, "function") for name in dir(native) if not name.startswith("__")
           and callable(getattr(native, name)) and not isinstance(getattr(native, name), type)]
    for cls_name, cls in sorted(public_classes().items()):
        own = vars(cls)
        if "__new__" in own and type(own["__new__"]).__name__ == "builtin_function_or_method" and \
                not issubclass(cls, BaseException):
            out.append((cls_name, "__new__", "new"))
        for attr, value in own.items():
            if attr in _SKIPPED or isinstance(value, cls) or value is None:
                continue
            kind = _KINDS.get(type(value).__name__)
            if kind is None:
                raise AssertionError(f"{cls_name}.{attr}: a {type(value).__name__} the surface does not know")
            out.append((cls_name, attr, kind))
            if kind == "get" and writable(cls, attr):
                out.append((cls_name, attr, "set"))
    return out


def writable(cls: type, attr: str) -> bool:
    """Whether a property takes values: a read-only one refuses any assignment with
    AttributeError, before it looks at the value."""
    import receivers

    try:
        obj = receivers.receiver(cls.__name__, 0)
    except KeyError:
        return False
    try:
        setattr(obj, attr, _Unassignable())
    except AttributeError:
        return False
    except Exception:  # noqa: BLE001 - the value was refused: the property is writable
        return True
    return True


class _Unassignable:
    """A value of no type any property accepts."""


@functools.cache
def rows() -> tuple[Row, ...]:
    """The stub rows, then a PROTOCOL row for every attribute a class really has that
    the stubs leave out."""
    classes = public_classes()
    table = {row.key: row for row in stub_rows() if not row.owner or row.owner in classes}
    for cls_name, attr, kind in runtime_callables():
        if attr in PROTOCOL:
            proto_kind, params = PROTOCOL[attr]
            table.setdefault(f"{cls_name}.{attr}:{proto_kind}", Row(cls_name, attr, proto_kind, params, "protocol"))
        elif attr in EXTRA.get(cls_name, {}):
            extra_kind, params = EXTRA[cls_name][attr]
            table.setdefault(f"{cls_name}.{attr}:{extra_kind}", Row(cls_name, attr, extra_kind, params, "extra"))
        elif kind == "get":  # a getter takes no arguments: nothing to describe
            table.setdefault(f"{cls_name}.{attr}:get", Row(cls_name, attr, "get", (), "runtime"))
    return tuple(sorted(table.values(), key=lambda r: r.key))


def missing_rows() -> list[str]:
    """The callables the classes offer that no row covers (by owner or, for an inherited
    stub row, by the class that defines it)."""
    keys = {row.key for row in rows()}
    return [f"{owner}.{attr}:{kind}" for owner, attr, kind in runtime_callables()
            if f"{owner}.{attr}:{kind}" not in keys]
