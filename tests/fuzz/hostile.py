"""Hostile and lying Python objects for every parameter of the public surface.

A call input is a recipe (plain tuples, so that it pickles): a row of surface.py, the
receiver to call it on, and a recipe for each argument. Most arguments are well formed
(receivers.py); the others are objects that lie or fight back:

- sequences whose `__len__` is huge (10**12, 2**62, sys.maxsize), too big for an index,
  negative, of the wrong type, raising, or changing between calls; whose `__iter__` or
  `__getitem__` raises part way, returns a non-iterator or acts part way;
- exact lists and tuples, and their subclasses, whose items act on the list being read;
- objects whose `__index__`, `__int__`, `__float__`, `__str__`, `__fspath__`, `__eq__`,
  `__hash__`, `__bool__`, `__len__`, `__iter__` or `__getitem__` raises (an Exception, or
  a BaseException that is none: KeyboardInterrupt, SystemExit, GeneratorExit, a class
  of its own), returns a huge or wrong-typed value, or first acts;
- subclasses of str, int and dict with such methods; dict keys that hash like the keys
  a reader looks for and then raise from `__eq__`; objects whose `__class__` lies or
  raises, and classes whose `__qualname__`, `__name__` or `__module__` raise.

Acting means a re-entrant call into the object being called (its repr, equality,
length, iteration, pickling, copies, its state read or replaced, its properties set,
the same method called again), clearing or growing the argument lists, or a garbage
collection.

`run_call` makes the objects, calls the row and judges the outcome: success, or an
exception of the classes the module documents (TypeError, ValueError, OverflowError,
MemoryError, IndexError, KeyError, RuntimeError with a borrow text), or an exception
that a hostile object raised itself, passed on unchanged. A BaseException that a
hostile object raised must be what the call raises, the very object: never swallowed
and never replaced. Anything else is a finding, as is any re-entrant call that fails
otherwise.
"""

from __future__ import annotations

import ast
import copy
import functools
import gc
import operator
import pickle
import sys
from typing import Any

import receivers
import surface
from druvo_renderers import _druvo_renderers as native
from harness import Disallowed, Shape

# ---- the exceptions the hostile objects raise ----------------------------------------


class HostileBase(BaseException):
    """A BaseException of the caller's own, neither KeyboardInterrupt nor SystemExit."""


class HostileError(Exception):
    """An ordinary exception of the caller's own."""


class NoteRefused(Exception):
    """An ordinary exception whose `add_note` (which the module calls to name the
    argument) raises a KeyboardInterrupt."""

    def add_note(self, note):
        if CTX.armed:
            raise_("add_note", "KeyboardInterrupt")


class Unprintable(Exception):
    """An ordinary exception whose str() (which a reworded error shows) raises a
    KeyboardInterrupt."""

    def __str__(self):
        if CTX.armed:
            raise_("__str__", "KeyboardInterrupt")
        return "unprintable"


RAISABLE = {cls.__name__: cls for cls in (
    ValueError, TypeError, RuntimeError, IndexError, KeyError, OverflowError, MemoryError, AttributeError,
    HostileError, NoteRefused, Unprintable, KeyboardInterrupt, SystemExit, GeneratorExit, HostileBase)}
BASE_ONLY = ["KeyboardInterrupt", "SystemExit", "GeneratorExit", "HostileBase"]

# What the module itself may raise (besides the hostile objects' own exceptions).
ALLOWED = (TypeError, ValueError, OverflowError, MemoryError, IndexError, KeyError)
BORROW_TEXTS = {"Already borrowed", "Already mutably borrowed"}


# ---- the call in progress -------------------------------------------------------------


class Call:
    """What the hostile objects of one call see: the objects they act on, the argument
    lists they may clear, and the record of every exception they raised."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.targets: list[Any] = []
        self.lists: list[Any] = []
        self.raised: list[tuple[str, BaseException, tuple]] = []
        self.nested: list[str] = []
        self.depth = 0
        self.again = None  # the same call with well-formed arguments
        self.armed = False  # the hooks misbehave only while the call runs
        self.fired: list[str] = []  # the hooks that misbehaved, in order
        self.grown = False


CTX = Call()


def raise_(hook: str, name: str):
    exc = RAISABLE[name](f"hostile {hook}")
    CTX.raised.append((hook, exc, exc.args))
    raise exc


def behave(hook: str, behaviour, default):
    """One misbehaviour of a hook: ("raise", class name), ("return", recipe),
    ("act", action, target, then) or ("default",)."""
    kind = behaviour[0]
    if not CTX.armed:
        kind = "default"
    elif kind != "default":
        CTX.fired.append(hook)
    if kind == "raise":
        raise_(hook, behaviour[1])
    if kind == "return":
        return build(behaviour[1])
    if kind == "act":
        act(behaviour[1], behaviour[2])
        return behave(hook, behaviour[3], default)
    return default() if callable(default) else default


# ---- re-entrant actions -------------------------------------------------------------

ACTIONS = ["repr", "eq", "len", "iter", "pickle", "copy", "deepcopy", "getstate", "setstate_default", "setstate_self",
           "append", "set_properties", "again", "clear_lists", "grow_lists", "gc"]


def _settable(obj) -> list[str]:
    cls = type(obj)
    return [row.name for row in surface.rows() if row.kind == "set" and row.owner == cls.__name__]


def _action(name: str, target):
    if name == "repr":
        repr(target)
    elif name == "eq":
        _ = target == target
    elif name == "len":
        len(target)
    elif name == "iter":
        list(iter(target))
    elif name == "pickle":
        pickle.loads(pickle.dumps(target))
    elif name == "copy":
        copy.copy(target)
    elif name == "deepcopy":
        copy.deepcopy(target)
    elif name == "getstate":
        target.__getstate__()
    elif name == "setstate_default":
        target.__setstate__(type(target).default().__getstate__())
    elif name == "setstate_self":
        target.__setstate__(target.__getstate__())
    elif name == "append":
        target.append_model_end_sampling()
    elif name == "set_properties":
        fresh = type(target).default() if hasattr(type(target), "default") else target
        for prop in _settable(target):
            setattr(target, prop, getattr(fresh, prop))
    elif name == "again" and CTX.again is not None:
        CTX.again()
    elif name == "clear_lists":
        for lst in CTX.lists:
            del lst[:]
    elif name == "grow_lists" and not CTX.grown:
        # Once per call: items that grow the list again would make any reader, the
        # interpreter's own list iterator included, read for ever.
        CTX.grown = True
        for lst in CTX.lists:
            lst.extend(lst[:4] * 50 if lst else [0] * 200)
    elif name == "gc":
        gc.collect()


def act(name: str, target_index: int) -> None:
    """Runs one action (a call back into the module, mostly) while a call is in
    progress. Its own failures are judged like a call's; the allowed ones are dropped
    so that the hook goes on with its behaviour."""
    if CTX.depth >= 2:
        return
    target = CTX.targets[target_index % len(CTX.targets)] if CTX.targets else None
    if target is None and name not in ("clear_lists", "grow_lists", "gc", "again"):
        return
    CTX.depth += 1
    try:
        _action(name, target)
    except BaseException as exc:  # noqa: BLE001 - judged below
        problem = _unexpected(exc, nested=True)
        if problem is not None:
            CTX.nested.append(f"re-entrant {name} on {type(target).__name__}: {problem}")
        if any(exc is e for _, e, _ in CTX.raised):
            raise  # a hostile object's own exception goes on up
    finally:
        CTX.depth -= 1


# ---- hostile objects ----------------------------------------------------------------


def _hook(hook: str, default):
    def method(self, *args):
        return behave(hook, self._behaviour, default)

    method.__name__ = hook
    return method


_DEFAULTS = {"__index__": 1, "__int__": 1, "__float__": 0.5, "__str__": "hostile", "__repr__": "hostile",
             "__fspath__": "/nonexistent/hostile", "__eq__": NotImplemented, "__hash__": 7, "__bool__": True,
             "__len__": 0, "__bytes__": b"hostile"}


@functools.cache
def hook_class(hook: str) -> type:
    """A class whose one special method `hook` misbehaves (the rest is object's)."""
    body: dict[str, Any] = {"__slots__": ("_behaviour",), hook: _hook(hook, _DEFAULTS.get(hook))}
    if hook == "__eq__":
        body["__hash__"] = lambda self: 7
    if hook == "__iter__":
        body[hook] = _hook(hook, lambda: iter(()))
    if hook == "__getitem__":
        misbehaving = _hook(hook, lambda: raise_(hook, "IndexError"))

        def getitem(self, index):
            # A sequence of four items at most: one that answers every index would make
            # any reader, the interpreter's own iteration included, read for ever.
            if isinstance(index, int) and index >= 4:
                raise IndexError(index)
            return misbehaving(self, index)

        body[hook] = getitem
    return type(f"Hostile{hook.strip('_').title()}", (), body)


def hooked(hook: str, behaviour):
    obj = hook_class(hook)()
    obj._behaviour = behaviour
    return obj


def _evil(obj, hook: str, default):
    """The behaviour of an Evil* object's hook: `_only` names the one hook that
    misbehaves (None: every hook does)."""
    if obj._only is not None and obj._only != hook:
        return default()
    return behave(hook, obj._behaviour, default)


class EvilStr(str):
    """A str whose comparison, hash and conversions misbehave."""

    def __eq__(self, other):
        return _evil(self, "__eq__", lambda: str.__eq__(self, other))

    def __hash__(self):
        return _evil(self, "__hash__", lambda: str.__hash__(self))

    def __str__(self):
        return _evil(self, "__str__", lambda: str.__str__(self))

    def __len__(self):
        return _evil(self, "__len__", lambda: str.__len__(self))


class EvilInt(int):
    def __index__(self):
        return _evil(self, "__index__", lambda: int(self))

    def __int__(self):
        return _evil(self, "__int__", lambda: int(self))

    def __float__(self):
        return _evil(self, "__float__", lambda: float(int(self)))

    def __eq__(self, other):
        return _evil(self, "__eq__", lambda: int.__eq__(self, other))

    def __hash__(self):
        return _evil(self, "__hash__", lambda: int.__hash__(self))

    def __bool__(self):
        return _evil(self, "__bool__", lambda: int.__bool__(self))


class EvilFloat(float):
    def __float__(self):
        return _evil(self, "__float__", lambda: float.__float__(self))


class EvilDict(dict):
    """A dict whose own methods misbehave (readers should use the dict's storage)."""

    def __getitem__(self, key):
        return _evil(self, "__getitem__", lambda: dict.__getitem__(self, key))

    def get(self, key, default=None):
        return _evil(self, "get", lambda: dict.get(self, key, default))

    def keys(self):
        return _evil(self, "keys", lambda: dict.keys(self))

    def items(self):
        return _evil(self, "items", lambda: dict.items(self))

    def __iter__(self):
        return _evil(self, "__iter__", lambda: dict.__iter__(self))

    def __len__(self):
        return _evil(self, "__len__", lambda: dict.__len__(self))

    def __contains__(self, key):
        return _evil(self, "__contains__", lambda: dict.__contains__(self, key))


class HashKey:
    """A dict key that hashes like `text` (so a lookup of `text` compares with it) and
    then misbehaves in `__eq__`."""

    def __init__(self, text, behaviour):
        self.text, self._behaviour = text, behaviour

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return behave("__eq__", self._behaviour, False)

    def __repr__(self):
        return f"HashKey({self.text!r})"


class LyingMeta(type):
    """A metaclass whose classes answer `__qualname__`, `__name__` and `__module__`, and
    their repr(), with their behaviour (the type-name lookups of error texts and NumPy
    checks)."""

    def __getattribute__(cls, name):
        if name in ("__qualname__", "__name__", "__module__"):
            behaviour = type.__getattribute__(cls, "_behaviour")
            return behave(name, behaviour, lambda: type.__getattribute__(cls, name))
        return type.__getattribute__(cls, name)

    def __repr__(cls):
        return behave("__repr__", type.__getattribute__(cls, "_behaviour"), lambda: type.__repr__(cls))


def lying_type_instance(behaviour):
    cls = LyingMeta("LyingType", (), {"_behaviour": behaviour})
    return cls()


class LyingClass:
    """An object whose `__class__` claims a class of the module (or misbehaves)."""

    def __init__(self, claimed, behaviour):
        self._claimed, self._behaviour = claimed, behaviour

    @property
    def __class__(self):
        return behave("__class__", self._behaviour, lambda: getattr(native, self._claimed))


class HostileSeq:
    """A sequence that lies: `len_b` for `__len__`, `iter_b` for `__iter__`, `get_b` for
    `__getitem__`; its true items are `items`."""

    def __init__(self, items, len_b, iter_b, get_b):
        self.items, self.len_b, self.iter_b, self.get_b = items, len_b, iter_b, get_b
        self.len_calls = 0

    def __len__(self):
        self.len_calls += 1
        b = self.len_b
        if b[0] == "true":
            return len(self.items)
        if b[0] == "changing":  # the true length first, then the lie, then the truth again
            return b[1] if self.len_calls % 2 == 0 else len(self.items)
        return behave("__len__", b, len(self.items))

    def __getitem__(self, index):
        b = self.get_b
        if b[0] == "at" and index == b[1]:
            return behave("__getitem__", b[2], lambda: self.items[index])
        return self.items[index]

    def __iter__(self):
        b = self.iter_b
        if b[0] == "items":
            return iter(self.items)
        if b[0] == "at":
            return self._iterate(b[1], b[2])
        return behave("__iter__", b, lambda: iter(self.items))

    def _iterate(self, at, behaviour):
        for i, item in enumerate(self.items):
            if i == at:
                behave("__next__", behaviour, None)
            yield item
        if at >= len(self.items):
            behave("__next__", behaviour, None)


class NoIterSeq(HostileSeq):
    """The same without `__iter__`: iteration goes through `__getitem__`."""

    __iter__ = None  # type: ignore[assignment]


class EvilList(list):
    def __iter__(self):
        return _evil(self, "__iter__", lambda: list.__iter__(self))

    def __len__(self):
        return _evil(self, "__len__", lambda: list.__len__(self))

    def __getitem__(self, index):
        return _evil(self, "__getitem__", lambda: list.__getitem__(self, index))


class EvilTuple(tuple):
    def __iter__(self):
        return _evil(self, "__iter__", lambda: tuple.__iter__(self))

    def __len__(self):
        return _evil(self, "__len__", lambda: tuple.__len__(self))


# ---- recipes ------------------------------------------------------------------------
#
# A recipe is a tuple whose first element says what to build:
#   ("const", value)                      the value itself
#   ("record", class, i) / ("enum", class, i) / ("openai_obj", i) / ("openai_dict", i)
#   ("tensor", i) / ("ndarray", i) / ("tokenizer", name) / ("numpy", dtype, value)
#   ("state", class, i) / ("msgpack", class, i)  a record's JSON state or its bytes
#   ("slice", start, stop, step)          each a recipe
#   ("list", container, [recipes], behaviour)   list, tuple, EvilList, EvilTuple
#   ("seq", [recipes], len_b, iter_b, get_b, getitem_only)
#   ("dict", [(key recipe, value recipe)], evil behaviour or None)
#   ("hashkey", text, behaviour)
#   ("hook", hook, behaviour)
#   ("evil", "str"|"int"|"float", value, behaviour[, the one hook that misbehaves])
#   ("lying_type", behaviour) / ("lying_class", class, behaviour)
#   ("receiver",)                         the object being called


def build(recipe):
    kind = recipe[0]
    if kind == "const":
        return recipe[1]
    if kind == "record":
        obj = receivers.record(recipe[1], recipe[2])
        CTX.targets.append(obj)
        return obj
    if kind == "enum":
        return receivers.receiver(recipe[1], recipe[2])
    if kind == "openai_obj":
        obj = receivers.openai_object(recipe[1])
        CTX.targets.append(obj)
        return obj
    if kind == "openai_dict":
        return receivers.openai_dict(recipe[1])
    if kind == "tensor":
        return receivers.tensor(recipe[1])
    if kind == "ndarray":
        return receivers.ndarray(recipe[1])
    if kind == "tokenizer":
        return receivers.tokenizer(recipe[1])
    if kind == "numpy":
        import numpy as np

        return getattr(np, recipe[1])(recipe[2])
    if kind == "state":
        return receivers.record(recipe[1], recipe[2]).__getstate__()
    if kind == "msgpack":
        return receivers.record(recipe[1], recipe[2]).__reduce__()[1][0]
    if kind == "slice":
        return slice(build(recipe[1]), build(recipe[2]), build(recipe[3]))
    if kind == "list":
        container, items, behaviour = recipe[1], recipe[2], recipe[3]
        built = [build(r) for r in items]
        if container == "list":
            CTX.lists.append(built)
            return built
        if container == "tuple":
            return tuple(built)
        if container == "bytes":
            return bytes(x % 256 for x in built if isinstance(x, int))
        if container == "bytearray":
            data = bytearray(x % 256 for x in built if isinstance(x, int))
            CTX.lists.append(data)
            return data
        obj = EvilList(built) if container == "evil_list" else EvilTuple(built)
        obj._behaviour, obj._only = behaviour, None
        if container == "evil_list":
            CTX.lists.append(obj)
        return obj
    if kind == "seq":
        items, len_b, iter_b, get_b, getitem_only = recipe[1:]
        cls = NoIterSeq if getitem_only else HostileSeq
        obj = cls([build(r) for r in items], len_b, iter_b, get_b)
        CTX.lists.append(obj.items)
        return obj
    if kind == "dict":
        pairs = [(build(k), build(v)) for k, v in recipe[1]]
        if recipe[2] is None:
            return dict(pairs)
        obj = EvilDict(pairs)
        obj._behaviour, obj._only = recipe[2], None
        return obj
    if kind == "hashkey":
        return HashKey(recipe[1], recipe[2])
    if kind == "hook":
        return hooked(recipe[1], recipe[2])
    if kind == "evil":
        cls = {"str": EvilStr, "int": EvilInt, "float": EvilFloat}[recipe[1]]
        obj = cls(recipe[2])
        obj._behaviour = recipe[3]
        obj._only = recipe[4] if len(recipe) > 4 else None
        return obj
    if kind == "lying_type":
        return lying_type_instance(recipe[1])
    if kind == "lying_class":
        return LyingClass(recipe[1], recipe[2])
    if kind == "receiver":
        return CTX.targets[0] if CTX.targets else None
    raise ValueError(f"unknown recipe {recipe!r}")


# ---- well-formed values by annotation ---------------------------------------------

STRS = ["", "x", "hello world", "get_weather", "caf\u00e9 \U0001f600", "{}", '{"a": 1}']
INTS = [0, 1, 2, 5, 255, 4294967295]
FLOATS = [0.0, 0.5, 1.0, -2.5, 1e-7]
SPECIAL_NAMES = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|start|>", "<|end|>", "<|return|>"]
OPENAI_KEYS = ["role", "content", "tool_calls", "tool_call_id", "name", "missing"]
CONTENT_CLASSES = ["Text", "Thinking", "ToolError", "ImagePointer", "ModelEndSampling", "ThinkingEffort", "InvokeTool",
                   "ToolDeclareJson", "AudioPointer"]
SPAN_CLASSES = ["EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan", "PaddingTokenSpan"]


@functools.cache
def parse_annotation(text: str):
    return ast.parse(surface.SPECIAL_ANNOTATIONS.get(text, text), mode="eval").body


def _leaf(node) -> str:
    return ast.unparse(node).split(".")[-1]


def alternatives(node) -> list:
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return alternatives(node.left) + alternatives(node.right)
    if isinstance(node, ast.Subscript) and _leaf(node.value) == "Optional":
        return [ast.Constant(None)] + alternatives(node.slice)
    return [node]


def _class_names() -> set[str]:
    return set(receivers.record_names()) | set(receivers.ENUMS) | {"OpenAIMessage", "Tokenizer"}


def any_value(c):
    return c.choice([("const", 0), ("const", -1), ("const", "x"), ("const", None), ("const", 1.5),
                     ("slice", ("const", None), ("const", None), ("const", -1)), ("record", "Text", 1),
                     ("record", "Message", c.integer(0, 11)), ("list", "list", [("const", 1)], None),
                     ("const", ()), ("receiver",)])


def valid(node, c, hint: str | None = None):
    """A well-formed value for an annotation (a recipe)."""
    if hint is not None:
        return valid_hint(hint, c)
    options = alternatives(node)
    node = c.choice(options)
    if isinstance(node, ast.Constant):
        return ("const", node.value)
    if isinstance(node, ast.Subscript):
        head = _leaf(node.value)
        if head in ("Sequence", "list"):
            inner = node.slice
            return ("list", c.choice(["list", "list", "tuple"]),
                    [valid(inner, c) for _ in range(c.integer(0, 3))], None)
        if head == "Literal":
            values = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            return ("const", c.choice(values).value)
        if head == "dict":
            return ("dict", [(("const", "type"), ("const", "object"))], None)
        if head == "ndarray":
            return ("ndarray", c.integer(0, 2))
        return valid(node.slice, c)
    leaf = _leaf(node)
    table = {"str": lambda: ("const", c.choice(STRS)), "int": lambda: ("const", c.choice(INTS)),
             "float": lambda: ("const", c.choice(FLOATS)), "bool": lambda: ("const", c.boolean()),
             "bytes": lambda: ("msgpack", "Text", 1), "object": lambda: any_value(c), "Any": lambda: any_value(c),
             "EllipsisType": lambda: ("const", ...), "Tensor": lambda: ("tensor", c.integer(0, 3)),
             "ndarray": lambda: ("ndarray", c.integer(0, 2)),
             "Tokenizer": lambda: ("tokenizer", c.choice(receivers.TOKENIZERS[:3])),
             "dict": lambda: ("dict", [], None), "list": lambda: ("list", "list", [], None),
             "None": lambda: ("const", None)}
    if leaf in table:
        return table[leaf]()
    if leaf in receivers.ENUMS:
        return ("enum", leaf, c.integer(0, 4))
    if leaf == "OpenAIMessage":
        return ("openai_obj", c.integer(0, 4))
    if leaf in receivers.record_names():
        return ("record", leaf, c.integer(0, 11))
    raise ValueError(f"no well-formed value for annotation {ast.unparse(node)}")


def valid_hint(hint: str, c):
    if hint == "state":
        return ("state", c.choice(receivers.record_names()), c.integer(0, 11))
    if hint == "msgpack":
        return ("msgpack", c.choice(receivers.record_names()), c.integer(0, 11))
    if hint == "openai_dict":
        return ("openai_dict", c.integer(0, 4))
    if hint == "openai_dicts":
        return ("list", "list", [("openai_dict", c.integer(0, 4)) for _ in range(c.integer(0, 3))], None)
    if hint == "special":
        return ("const", c.choice(SPECIAL_NAMES + ["nope"]))
    if hint == "enum_name":
        return ("const", c.choice(["Png", "Wav", "Main", "User", "Model", "nope", ""]))
    if hint == "index":
        return c.choice([("const", c.integer(-4, 4)), ("slice", ("const", c.integer(-3, 3)), ("const", None),
                                                       ("const", c.choice([1, 2, -1])))])
    if hint == "openai_key":
        return ("const", c.choice(OPENAI_KEYS))
    if hint == "content":
        return ("record", c.choice(CONTENT_CLASSES), c.integer(0, 3))
    if hint == "span":
        return ("record", c.choice(SPAN_CLASSES), 0)
    if hint == "update":
        return ("record", c.choice(["StreamingMessageHeader", "StreamingContent", "Message"]), c.integer(0, 3))
    if hint == "messages":
        return ("list", "list", [("record", "Message", c.choice([0, 4, 6, 10])) for _ in range(c.integer(0, 3))],
                None)
    if hint == "json_dict":
        return ("dict", [(("const", "type"), ("const", "object")),
                         (("const", "properties"), ("dict", [(("const", "a"), ("const", 1))], None))], None)
    if hint == "kind_name":
        return ("const", c.choice(sorted(receivers.kind_classes()) + ["Nope"]))
    if hint == "kind_fields":
        fields = [("const", c.choice(["args", "object", "detail", 12, 2**40])) for _ in range(c.integer(0, 3))]
        return ("list", "tuple", fields, None)
    if hint == "token_ids":
        return ("list", "list", [("const", c.integer(0, 1000)) for _ in range(c.integer(0, 6))], None)
    raise ValueError(hint)


def param_hint(row: surface.Row, param: surface.Param) -> str | None:
    """Values that the annotation alone would not make well formed."""
    owner, name = row.owner, param.name
    if param.annotation in ("state_text", "pickle_bytes", "kind_name", "kind_fields"):
        return {"state_text": "state", "pickle_bytes": "msgpack"}.get(param.annotation, param.annotation)
    if row.name == "from_oss_dict":
        return "openai_dict"
    if row.name == "from_oss_messages":
        return "openai_dicts"
    if row.name == "encode_special":
        return "special"
    if row.name == "from_str":
        return "enum_name"
    if owner == "MessageList" and row.name == "__getitem__":
        return "index"
    if owner == "OpenAIMessage" and (name == "key" or row.name == "__contains__"):
        return "openai_key"
    if owner == "Message" and (name == "content" or row.name == "from_py"):
        return "content"
    if owner == "TokenSpan" and name in ("span", "v"):
        return "span"
    if owner == "ParseUpdate" and name in ("update", "v") or owner == "StreamingContent" and row.name == "from_py":
        return "update"
    if name == "messages" and "MessageList" in param.annotation:
        return "messages"
    if owner == "ToolSpecJson" and name == "parameters" and row.kind == "new":
        return "json_dict"
    if name in ("token_ids", "tokens") and "int" in param.annotation:
        return "token_ids"
    return None


# ---- hostile values by annotation -------------------------------------------------

HUGE_LENGTHS = [10**12, 2**62, sys.maxsize, sys.maxsize + 1, 2**64, -1, -(2**63), 0]
HUGE_INTS = [2**31, 2**32, 2**63 - 1, 2**63, 2**64, 2**64 + 1, -1, -(2**63) - 1, 10**100, sys.maxsize]
WRONG = [("const", "x"), ("const", 1.5), ("const", None), ("const", b"x"), ("const", []), ("const", 2**70),
         ("const", -1), ("const", float("nan")), ("const", ...), ("const", True)]


def misbehaviour(c, hook: str, depth: int = 0):
    """What a hook does: raise (often a BaseException), return something huge or of the
    wrong type, or act first."""
    what = c.integer(0, 9)
    if what <= 3:
        return ("raise", c.choice(BASE_ONLY) if what <= 1 else c.choice(list(RAISABLE)))
    if what <= 5:
        if hook in ("__len__", "__index__", "__int__", "__hash__"):
            return ("return", ("const", c.choice(HUGE_INTS + HUGE_LENGTHS)))
        if hook in STR_HOOKS and c.boolean():  # a str whose own methods then misbehave
            return ("return", ("evil", "str", "Name", ("raise", c.choice(BASE_ONLY))))
        return ("return", c.choice(WRONG + [("const", c.choice(HUGE_INTS))]))
    if what <= 8 and depth == 0:
        return ("act", c.choice(ACTIONS), c.integer(0, 3), misbehaviour(c, hook, 1) if c.boolean() else ("default",))
    return ("default",)


STR_HOOKS = {"__str__", "__repr__", "__qualname__", "__name__", "__module__", "__fspath__"}
SCALAR_HOOKS = ["__index__", "__int__", "__float__", "__str__", "__repr__", "__fspath__", "__eq__", "__hash__",
                "__bool__", "__len__", "__iter__", "__getitem__", "__bytes__"]


def generic_hostile(c):
    """A hostile object for any parameter."""
    what = c.integer(0, 7)
    if what <= 2:
        hook = c.choice(SCALAR_HOOKS)
        return ("hook", hook, misbehaviour(c, hook))
    if what == 3:
        return ("lying_type", misbehaviour(c, "__qualname__"))
    if what == 4:
        claimed = c.choice(sorted(_class_names() - {"Tokenizer"}))
        return ("lying_class", claimed, misbehaviour(c, "__class__") if c.boolean() else ("default",))
    if what == 5:
        return c.choice(WRONG)
    if what == 6:
        return ("receiver",)
    return hostile_sequence(c, None)


def hostile_sequence(c, element, node=None):
    """A lying sequence whose items are well formed (for `element`) or hostile."""
    items = [element_value(c, element) for _ in range(c.integer(0, 4))]
    what = c.integer(0, 9)
    if what <= 4:
        len_kind = c.integer(0, 4)
        if len_kind == 0:
            len_b = ("true",)
        elif len_kind == 1:
            len_b = ("return", ("const", c.choice(HUGE_LENGTHS)))
        elif len_kind == 2:
            len_b = ("changing", c.choice(HUGE_LENGTHS))
        else:
            len_b = misbehaviour(c, "__len__")
        iter_kind = c.integer(0, 3)
        if iter_kind == 0:
            iter_b = ("items",)
        elif iter_kind == 1:
            iter_b = ("at", c.integer(0, len(items)), misbehaviour(c, "__next__"))
        else:
            iter_b = misbehaviour(c, "__iter__")
        get_b = ("at", c.integer(0, len(items)), misbehaviour(c, "__getitem__")) if c.boolean() else ("none",)
        return ("seq", items, len_b, iter_b, get_b, c.integer(0, 3) == 0)
    if what <= 7:
        container = c.choice(["list", "list", "tuple"])
        return ("list", container, items + [acting_item(c, element)], None)
    if what == 8:
        container = c.choice(["evil_list", "evil_tuple"])
        return ("list", container, items, misbehaviour(c, "__iter__"))
    return ("list", c.choice(["bytes", "bytearray"]), [("const", c.integer(0, 300)) for _ in range(c.integer(0, 5))],
            None)


def acting_item(c, element):
    """An item that acts on the list being read (or the object called) when converted."""
    hook = {"int": "__index__", "float": "__float__"}.get(_leaf(element) if element is not None else "", None)
    if hook is None:
        hook = c.choice(["__index__", "__float__", "__eq__", "__hash__", "__str__"])
    action = c.choice(["clear_lists", "grow_lists", "gc", "again", "setstate_default", "append", "set_properties"])
    then = c.choice([("default",), ("raise", c.choice(BASE_ONLY)), ("raise", "ValueError")])
    return ("hook", hook, ("act", action, c.integer(0, 3), then))


def element_value(c, element):
    if element is None:
        return c.choice([("const", 1), ("record", "Text", 1), ("const", "x")])
    if c.integer(0, 4):
        return valid(element, c)
    return hostile_for(c, element)


def hostile_for(c, node):
    """A hostile value aimed at an annotation's conversion."""
    leaves = [n for n in alternatives(node) if not isinstance(n, ast.Constant)]
    if not leaves or c.integer(0, 5) == 0:
        return generic_hostile(c)
    node = c.choice(leaves)
    if isinstance(node, ast.Subscript):
        head = _leaf(node.value)
        if head in ("Sequence", "list"):
            return hostile_sequence(c, node.slice)
        if head == "dict":
            return hostile_dict(c)
        if head == "Literal":
            return c.choice([("evil", "str", "low", misbehaviour(c, "__eq__")),
                             ("hook", "__str__", misbehaviour(c, "__str__")), ("const", "LOW"), ("const", 5)])
        return generic_hostile(c)
    leaf = _leaf(node)
    if leaf == "int":
        if c.integer(0, 2):
            return c.choice([("hook", c.choice(["__index__", "__int__"]), misbehaviour(c, "__index__")),
                             ("evil", "int", c.choice(INTS), misbehaviour(c, "__index__"),
                              c.choice([None, "__index__", "__int__", "__eq__", "__hash__"]))])
        return c.choice([("const", c.choice(HUGE_INTS)), ("numpy", "uint64", 2**64 - 1), ("numpy", "int64", -5),
                         ("const", 1.0), ("const", True)])
    if leaf == "float":
        if c.integer(0, 2):
            return c.choice([("hook", c.choice(["__float__", "__index__"]), misbehaviour(c, "__float__")),
                             ("evil", "float", 0.5, misbehaviour(c, "__float__"))])
        return c.choice([("const", 2**2000), ("const", c.choice(HUGE_INTS)), ("numpy", "float32", 0.25),
                         ("const", float("inf"))])
    if leaf == "bool":
        return c.choice([("hook", "__bool__", misbehaviour(c, "__bool__")), ("numpy", "bool_", True),
                         ("lying_type", misbehaviour(c, "__module__")), ("const", 2), ("const", 0),
                         ("evil", "int", 1, misbehaviour(c, "__bool__"))])
    if leaf == "str":
        if c.integer(0, 2):
            return c.choice([("evil", "str", c.choice(STRS), misbehaviour(c, "__str__"),
                              c.choice([None, "__str__", "__eq__", "__hash__", "__len__"])),
                             ("hook", c.choice(["__str__", "__fspath__"]), misbehaviour(c, "__str__"))])
        return c.choice([("const", "\ud800"), ("const", "x\x00y"), ("const", b"bytes")])
    if leaf == "dict":
        return hostile_dict(c)
    if leaf in ("Tensor", "ndarray"):
        return c.choice([("hook", "__index__", misbehaviour(c, "__index__")), ("lying_class", "DmelTokenSpan",
                                                                                ("default",)),
                         ("list", "list", [("const", 1)], None), generic_hostile(c)])
    return generic_hostile(c)


def hostile_dict(c):
    """A dict with keys that collide with the keys a reader looks up, hostile values, or
    a dict subclass whose methods misbehave."""
    what = c.integer(0, 3)
    base = [(("const", k), ("const", v)) for k, v in receivers.openai_dict(c.integer(0, 4)).items()
            if isinstance(v, str)]
    if what == 0:
        key = c.choice(OPENAI_KEYS[:5] + ["type", "text", "function", "arguments", "url"])
        return ("dict", base + [(("hashkey", key, misbehaviour(c, "__eq__")), ("const", "v"))], None)
    if what == 1:
        return ("dict", base, misbehaviour(c, "__getitem__"))
    if what == 2:
        return ("dict", base + [(("const", c.choice(OPENAI_KEYS)), generic_hostile(c))], None)
    return ("dict", [(("const", "type"), generic_hostile(c))], None)


# ---- calls --------------------------------------------------------------------------


@functools.cache
def row_table() -> dict[str, surface.Row]:
    return {row.key: row for row in surface.rows()}


def make_call(c, keys: list[str], hostile: bool = True):
    """A call of one of the rows `keys`: the receiver, hostile or well-formed arguments
    (each passed by position or keyword as the parameter allows), the same call with
    well-formed arguments only (for re-entrant calls), and for an iterator an action
    between its steps."""
    key = c.choice(keys)
    row = row_table()[key]
    args, plain = [], []
    by_keyword = False
    for param in row.params:
        node = parse_annotation(param.annotation)
        hint = param_hint(row, param)
        skip = param.has_default and c.integer(0, 3) == 0
        if skip:
            by_keyword = True
            continue
        good = valid(node, c, hint)
        value = hostile_for(c, node) if hostile and c.boolean() else good
        mode = "kw" if param.keyword_only or (not param.positional_only and (by_keyword or c.integer(0, 3) == 0)) \
            else "pos"
        by_keyword = by_keyword or mode == "kw"
        args.append((param.name, mode, value))
        plain.append((param.name, mode, good))
    if hostile and row.kind not in ("get", "set", "slot") and c.integer(0, 30) == 0:
        # A keyword no parameter has, named by a str whose str() misbehaves (the
        # binder's "unexpected keyword argument" text shows the name).
        args.append((("evil", "str", "bogus", misbehaviour(c, "__str__"), "__str__"), "kw", ("const", 1)))
    during = ("act", c.choice(ACTIONS), 0) if row.name in ("__iter__", "__next__") else None
    return ("call", key, c.integer(0, 11), tuple(args), tuple(plain), during)


def receiver_for(row: surface.Row, index: int):
    if row.kind in ("new", "static", "class", "function"):
        return None
    return receivers.receiver(row.owner, index)


_OPERATORS = {"__eq__": operator.eq, "__ne__": operator.ne, "__lt__": operator.lt, "__le__": operator.le,
              "__gt__": operator.gt, "__ge__": operator.ge}


def invoke(row: surface.Row, recv, pos: list, kw: dict, during=None):
    """Calls the row the way Python code reaches it."""
    owner = getattr(native, row.owner, None) if row.owner else None
    if owner is None and row.owner:
        owner = type(recv) if recv is not None else receivers.receiver(row.owner, 0).__class__
    if row.kind == "function":
        return getattr(native, row.name)(*pos, **kw)
    if row.kind == "new":
        return owner(*pos, **kw)
    if row.kind in ("static", "class"):
        return getattr(owner, row.name)(*pos, **kw)
    if row.kind == "get":
        return getattr(recv, row.name)
    if row.kind == "set":
        value = pos[0] if pos else next(iter(kw.values()))
        setattr(recv, row.name, value)
        return None
    if row.kind == "slot":
        arg = pos[0] if pos else (next(iter(kw.values())) if kw else None)
        if row.name in _OPERATORS:
            return _OPERATORS[row.name](recv, arg)
        if row.name == "__repr__":
            return repr(recv)
        if row.name == "__hash__":
            return hash(recv)
        if row.name == "__int__":
            return int(recv)
        if row.name == "__len__":
            return len(recv)
        if row.name == "__getitem__":
            return recv[arg]
        if row.name == "__contains__":
            return arg in recv
        if row.name in ("__iter__", "__next__"):
            out = []
            for item in (iter(recv) if row.name == "__iter__" else recv):
                out.append(item)
                if during is not None:
                    act(during[1], during[2])
            return out
    return getattr(recv, row.name)(*pos, **kw)


def run_call(recipe) -> Shape:
    """Builds and makes one call; returns the shape of its outcome or raises Disallowed."""
    _, key, recv_index, args, plain, during = recipe
    row = row_table()[key]
    CTX.reset()
    recv = receiver_for(row, recv_index)
    if recv is not None:
        CTX.targets.append(recv)
    pos, kw = [], {}
    for name, mode, r in args:
        value = build(r)
        if mode == "pos":
            pos.append(value)
        else:
            kw[build(name) if isinstance(name, tuple) else name] = value

    def again():
        p, k = [], {}
        for name, mode, r in plain:
            (p.append(build(r)) if mode == "pos" else k.__setitem__(name, build(r)))
        invoke(row, recv, p, k)

    CTX.again = again
    CTX.armed = True
    try:
        result = invoke(row, recv, pos, kw, during)
    except Disallowed:
        raise
    except BaseException as exc:  # noqa: BLE001 - the outcome is judged
        CTX.armed = False
        return Shape(judge(row, exc))
    CTX.armed = False
    return Shape(judge(row, None, result))


def _ours(exc) -> tuple[str, tuple] | None:
    for hook, e, args in CTX.raised:
        if e is exc:
            return hook, args
    return None


# Python modules the module calls and whose exceptions it documents to pass on
# unchanged: json.dumps of a tool's parameters and of OpenAI tool-call arguments.
PASSED_ON_FROM = ("json",)


def _raised_in(exc: BaseException) -> str:
    """The module name of the Python frame that raised `exc` ("" for native code)."""
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_globals.get("__name__", "") if tb is not None else ""


def _unexpected(exc: BaseException, nested: bool = False) -> str | None:
    """Why an exception that no hostile object raised is not one the module may raise
    (None when it may)."""
    if _ours(exc) is not None:
        return None
    if isinstance(exc, Exception) and _raised_in(exc).split(".")[0] in PASSED_ON_FROM:
        return None
    name = f"{type(exc).__module__}.{type(exc).__qualname__}"
    if isinstance(exc, SystemError) or "Panic" in type(exc).__name__:
        return f"{name}: {exc}"
    if not isinstance(exc, Exception):
        return f"BaseException {name} that no hostile object raised: {exc}"
    if type(exc) is RuntimeError:
        return None if str(exc) in BORROW_TEXTS else f"undocumented RuntimeError: {exc}"
    if isinstance(exc, ALLOWED):
        return None if (str(exc) or isinstance(exc, MemoryError)) else f"{name} without a message"
    if nested and isinstance(exc, (BufferError, AttributeError, pickle.PicklingError)):
        return None  # the interpreter's own refusals of a re-entrant action
    return f"{name}: {exc}"


def judge(row: surface.Row, exc: BaseException | None, result: Any = None) -> str:
    if CTX.nested:
        raise Disallowed(f"{row.key}: {CTX.nested[0]}")
    first_base = next(((hook, e) for hook, e, _ in CTX.raised if not isinstance(e, Exception)), None)
    if first_base is not None and exc is not first_base[1]:
        hook, base = first_base
        what = "swallowed (the call returned)" if exc is None else \
            f"replaced by {type(exc).__module__}.{type(exc).__qualname__}: {exc}"
        raise Disallowed(f"{row.key}: {type(base).__name__} raised by {hook} was {what}")
    if exc is None:
        return f"{row.key}:ok"
    ours = _ours(exc)
    if ours is not None:
        hook, args = ours
        if exc.args != args:
            raise Disallowed(f"{row.key}: the {type(exc).__name__} of {hook} changed its arguments to {exc.args!r}")
        return f"{row.key}:own {type(exc).__name__} from {hook}"
    problem = _unexpected(exc)
    if problem is not None:
        raise Disallowed(f"{row.key}: {problem}") from exc
    return f"{row.key}:{type(exc).__name__}"


# ---- the targets ----------------------------------------------------------------------

SPAN_OWNERS = {"EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan", "PaddingTokenSpan", "TokenSpan",
               "TrainingExample", "AudioPointer", "ImageFormat", "AudioFormat"}
MESSAGE_OWNERS = {"Message", "MessageList", "MessageListIterator", "OpenAIMessage"}
# One fuzz target per group of rows, so that the groups run in children side by side.
GROUPS = ["hostile_chat", "hostile_messages", "hostile_spans", "hostile_tokenizers", "hostile_renderers"]


def group_of(row: surface.Row) -> str:
    if row.owner in SPAN_OWNERS:
        return "hostile_spans"
    if row.owner in MESSAGE_OWNERS:
        return "hostile_messages"
    module = surface.public_classes()[row.owner].__module__ if row.owner else ""
    if module == "druvo_renderers.chat":
        return "hostile_chat"
    if module == "druvo_renderers.tokenizers":
        return "hostile_tokenizers"
    return "hostile_renderers"


@functools.cache
def group_keys(group: str) -> tuple[str, ...]:
    return tuple(row.key for row in surface.rows() if group_of(row) == group)


# Annotations whose conversion runs the argument's own code (its __index__, __float__,
# __len__, __iter__, ...): the parameters where hostile objects have most to do.
_PROTOCOL_WORDS = ("int", "float", "bool", "Sequence", "list", "dict", "Any", "Tensor", "state_text", "pickle_bytes",
                   "kind_fields")


def weight(row: surface.Row) -> int:
    """How often a row is drawn: once, plus three times for each parameter whose
    conversion runs the argument's code and once for any other parameter. The
    comparison slots, whose argument the module only type-checks, count once."""
    if row.name in _OPERATORS:
        return 1
    return 1 + sum(3 if any(w in p.annotation for w in _PROTOCOL_WORDS) else 1 for p in row.params)


def weighted_keys(group: str) -> list[str]:
    return [row.key for row in surface.rows() if group_of(row) == group for _ in range(weight(row))]


def prepare() -> None:
    """Caps the child's address space (a huge reservation fails instead of eating the
    machine's memory; not under the sanitizer, whose shadow memory is huge) and quiets
    the stand-in vocabularies' warnings."""
    import os
    import resource
    import warnings

    warnings.simplefilter("ignore")
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        limit = 8 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def seeds_of(group: str):
    import random

    import mutators

    keys = weighted_keys(group)
    # Every row once, with well-formed arguments only.
    return [make_call(mutators.RandomChooser(random.Random(i)), [key], hostile=False)
            for i, key in enumerate(group_keys(group))] + \
        [make_call(mutators.RandomChooser(random.Random(10_000 + i)), keys) for i in range(20)]


def mutate_of(group: str):
    keys = weighted_keys(group)

    def mutate(c, corpus):
        if corpus and c.integer(0, 2) == 0:
            return make_call(c, [c.choice(corpus)[1]])  # another call of a row that gave a new outcome
        return make_call(c, keys)

    return mutate
