"""The fuzz targets: one per decoder of outside data that Python code can reach, and
the hostile-object targets (hostile.py), which call every public callable with lying
and hostile Python objects.

Every decoder target lists the exceptions its decoder may raise and checks their text.
A parser target is one row of PARSER_ROWS: a renderer factory and the conversations
whose model replies seed the token streams. A hostile-object target judges each call
itself (hostile.judge).
"""

from __future__ import annotations

import dataclasses
import functools
import io
import json
import math
import pickle
import re
import struct
from typing import Any, Callable

import torch  # noqa: F401  (the native module binds libtorch from the loaded torch)

import mutators
import seeds
from druvo_renderers import _druvo_renderers as native
from harness import Disallowed, Target

# ---- shared checks ------------------------------------------------------------------

# The texts a failed MessagePack or JSON-state read may carry: the reader's templates,
# the JSON reader's own errors, the token-span key check and the tensor decoder's.
SERIAL_ERROR = re.compile(
    r"^(IO error while reading (marker|data): |wrong msgpack marker |array had incorrect length, expected \d+$"
    r"|invalid type: |invalid value: |invalid length |duplicate field `|string found to be invalid utf8: "
    r"|depth limit exceeded$|unknown variant `|unknown field `|missing field `|failed to deserialize tensor: "
    r"|recursion limit exceeded|expected |EOF while parsing|trailing |key must be a string|control character"
    r"|invalid (escape|unicode code point|number)|lone leading surrogate|number out of range"
    r"|unexpected end of hex escape|.* at line \d+ column \d+$|The state |state |Expected |'utf-8' codec)",
    re.S,
)


def check_serial_error(_value: Any, exc: BaseException) -> None:
    if type(exc) not in (ValueError, UnicodeEncodeError, TypeError):
        raise Disallowed(f"{type(exc).__name__} where ValueError was expected: {exc}")
    if type(exc) is ValueError and not SERIAL_ERROR.match(str(exc)):
        raise Disallowed(f"ValueError with a text of no reader template: {exc!r}")


def stable_pickle(obj: Any) -> None:
    """A value that was read must write, read back and write the same bytes again, and
    its state must be JSON text."""
    cls = type(obj)
    repr(obj)
    first = obj.__reduce__()[1][0]
    again = cls.druvo_unpickle_from_bytes(first)
    if type(again) is not cls:
        raise Disallowed(f"unpickling gave {type(again).__name__}, not {cls.__name__}")
    second = again.__reduce__()[1][0]
    if first != second:
        raise Disallowed(f"pickle bytes changed on a round trip: {first!r} then {second!r}")
    state = obj.__getstate__()
    if len(state) > 1 << 16:
        return  # a big tensor: checked for its form by smaller ones
    try:
        json.loads(state)
    except ValueError as exc:
        raise Disallowed(f"__getstate__ wrote text that is not JSON ({exc}): {state!r}") from exc


def record_class(name: str):
    return getattr(native, name)


# ---- MessagePack bytes: druvo_unpickle_from_bytes -------------------------------------


NAME_BYTES = [n.encode() for n in seeds.NAMES]


def unpickle_seeds():
    return list(seeds.msgpack_seeds())


def unpickle_mutate(c, corpus):
    name, data = c.choice(corpus)
    if c.integer(0, 30) == 0:
        name = c.choice(seeds.RECORD_CLASSES)  # another class's bytes
    if c.integer(0, 3) == 0:
        other = c.choice(corpus)[1]
        return name, mutators.mutate_bytes(c, [data, other], NAME_BYTES)
    return name, mutators.mutate_msgpack(c, [data], seeds.NAMES)


def unpickle_execute(value) -> None:
    name, data = value
    cls = record_class(name)
    obj = cls.druvo_unpickle_from_bytes(data)
    if type(obj) is not cls:
        raise Disallowed(f"druvo_unpickle_from_bytes gave {type(obj).__name__}")
    stable_pickle(obj)


# ---- pickle.loads of mutated pickles --------------------------------------------------

ENUM_VALUES = [native.AuthorKind.Model, native.MessageChannel.ToolArtifact, native.ImageFormat.Webp,
               native.AudioFormat.Mel]


class RestrictedUnpickler(pickle.Unpickler):
    """Resolves only what the module's pickles name, so that a mutated pickle cannot call
    anything outside the module."""

    ALLOWED = {("builtins", "getattr"), ("__builtin__", "getattr"), ("_codecs", "encode"),
               ("copyreg", "_reconstructor")}

    def find_class(self, module, name):
        if module.startswith("druvo_renderers") or (module, name) in self.ALLOWED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"refused global {module}.{name}")


PICKLE_ERRORS = (pickle.UnpicklingError, EOFError, ValueError, TypeError, AttributeError, KeyError, IndexError,
                 OverflowError, struct.error, ModuleNotFoundError, MemoryError, LookupError)


PICKLE_WORDS = [b"druvo_unpickle_from_bytes", b"from_id", b"Text", b"Message", b"\x94", b"\x93", b"R"]


class _Reduced:
    """Pickles as a call of a class's static reader with the given bytes: the stream a
    value's own pickle has, with another payload."""

    def __init__(self, cls_name: str, payload: bytes):
        self.cls_name, self.payload = cls_name, payload

    def __reduce__(self):
        return record_class(self.cls_name).druvo_unpickle_from_bytes, (self.payload,)


def pickle_seeds():
    return seeds.pickle_seeds() + [pickle.dumps(v, protocol=p) for v in ENUM_VALUES for p in (2, 5)]


def pickle_mutate(c, corpus):
    """Mostly a value's pickle with its MessagePack payload mutated (the module's
    reader behind pickle's machinery); otherwise byte edits of the whole stream."""
    if c.integer(0, 2):
        name, payload = c.choice(seeds.msgpack_seeds())
        payload = mutators.mutate_msgpack(c, [payload], seeds.NAMES) if c.boolean() else \
            mutators.mutate_bytes(c, [payload], NAME_BYTES)
        return pickle.dumps(_Reduced(name, payload), protocol=c.choice([2, 3, 4, 5]))
    return mutators.mutate_bytes(c, [c.choice(corpus), c.choice(corpus)], PICKLE_WORDS, max_edits=4)


def pickle_memory_bomb(data: bytes) -> bool:
    """Whether the stream asks pickle itself for a huge memo or buffer: a memo index or a
    declared length in the billions makes the interpreter's unpickler allocate (and
    clear) that much before it reads on, which has nothing to do with the module and
    only exhausts the machine's memory."""
    import pickletools

    try:
        for op, arg, _ in pickletools.genops(data):
            if op.name in ("LONG_BINPUT", "LONG_BINGET", "BINPUT", "BINGET", "PUT", "GET") and \
                    isinstance(arg, int) and arg > 1_000_000:
                return True
            if op.name == "FRAME" and arg > 10_000_000:
                return True
    except Exception:  # noqa: BLE001 - the ops before the fault were all checked
        pass
    return False


def pickle_execute(data: bytes) -> None:
    if pickle_memory_bomb(data):
        return
    obj = RestrictedUnpickler(io.BytesIO(data)).load()
    if hasattr(obj, "druvo_unpickle_from_bytes") and not isinstance(obj, type):
        stable_pickle(obj)


def check_pickle_error(_value, exc: BaseException) -> None:
    # pickle's own errors name the stream's faults; the module's must be ValueError.
    if isinstance(exc, ValueError) and type(exc) is ValueError and "msgpack" in str(exc):
        check_serial_error(_value, exc)


# ---- JSON states: __setstate__ ------------------------------------------------------


def setstate_seeds():
    return list(seeds.state_seeds())


def setstate_mutate(c, corpus):
    name, text = c.choice(corpus)
    if c.integer(0, 40) == 0:  # not a str at all
        return name, c.choice([None, b"{}", 5, ["{}"], bytearray(b"{}")])
    if c.integer(0, 30) == 0:
        name = c.choice(seeds.RECORD_CLASSES)
    if not isinstance(text, str):
        text = "{}"
    return name, mutators.mutate_json(c, [text], seeds.NAMES)


def setstate_execute(value) -> None:
    name, text = value
    obj = record_class(name).default()
    obj.__setstate__(text)
    stable_pickle(obj)


# ---- tensor-container bytes in DmelTokenSpan states ---------------------------------


CONTAINER_WORDS = [b"\xfe", b"\x80\x80\x80\x80", b"\xff" * 10, b"\x00" * 8]


def container_mutate(c, corpus):
    return mutators.mutate_bytes(c, [c.choice(corpus), c.choice(corpus)], CONTAINER_WORDS)


def container_execute(data: bytes) -> None:
    """The bytes reach the tensor decoder through both serial forms; both must agree."""
    cls = native.DmelTokenSpan
    outcomes = []
    state = json.dumps({"dmel": list(data), "target_audio_token": 5})
    packed = mutators.msgpack_encode(("map", [(("str", b"dmel", None), ("bin", data, None)),
                                              (("str", b"target_audio_token", None), ("int", 5, None))], None, None))
    for read in (lambda: cls.default().__setstate__(state) or None, lambda: cls.druvo_unpickle_from_bytes(packed)):
        try:
            outcomes.append(("ok", read()))
        except ValueError as exc:
            outcomes.append(("error", str(exc)))
    if outcomes[0][0] != outcomes[1][0] or (outcomes[0][0] == "error" and outcomes[0][1] != outcomes[1][1]):
        raise Disallowed(f"the two serial forms disagree on the same container: {outcomes[0]} vs {outcomes[1]}")
    if outcomes[1][0] == "error":
        raise ValueError(outcomes[1][1])
    span = outcomes[1][1]
    stable_pickle(span)


def check_container_error(_value, exc: BaseException) -> None:
    text = str(exc)
    if not text.startswith("failed to deserialize tensor: INVALID_ARGUMENT: "):
        raise Disallowed(f"container failure without the tensor decoder's text: {text!r}")


# ---- arrays through _dmel_to_tensor_container_bytes ----------------------------------

ARRAY_DTYPES = ["uint8", "int8", "int16", "int32", "int64", "uint16", "uint32", "uint64", "float16", "float32",
                "float64", "bool", "complex64", "object", "V4", "datetime64[s]", "bfloat16"]
ARRAY_LAYOUTS = ["c", "fortran", "strided", "reversed", "transposed", "broadcast", "scalar", "readonly", "sliced_offset"]


class DetachRaises:
    def detach(self):
        raise RuntimeError("detach refused")


class DetachReturns:
    def __init__(self, value):
        self.value = value

    def detach(self):
        return self.value


def array_seeds():
    return [("numpy", "uint8", (3, 80), "c", 0), ("torch", "int64", (2, 3), "transposed", 1),
            ("numpy", "int32", (4,), "strided", 2), ("torch", "uint8", (0, 80), "c", 3)]


def array_mutate(c, corpus):
    source, dtype, shape, layout, fill = c.choice(corpus)
    what = c.integer(0, 5)
    if what == 0:
        source = c.choice(["numpy", "torch", "duck_raises", "duck_int", "duck_array", "list"])
    elif what == 1:
        dtype = c.choice(ARRAY_DTYPES)
    elif what == 2:
        shape = tuple(c.choice([0, 1, 2, 3, 5, 80]) for _ in range(c.integer(0, 4)))
        while shape and math.prod(shape) > 20_000:  # the recipe's own cost stays small
            shape = shape[:-1]
    elif what == 3:
        layout = c.choice(ARRAY_LAYOUTS)
    else:
        fill = c.integer(0, 2**31)
    return source, dtype, shape, layout, fill


def _with_layout(array, layout: str):
    import numpy as np

    if layout == "fortran" and array.ndim >= 2:
        array = array.T.contiguous().T if isinstance(array, torch.Tensor) else np.asfortranarray(array)
    elif layout == "strided" and array.ndim >= 1:
        array = array[::2]
    elif layout == "reversed" and array.ndim >= 1 and not isinstance(array, torch.Tensor):
        array = array[::-1]
    elif layout == "transposed" and array.ndim >= 2:
        array = array.transpose(0, array.ndim - 1) if isinstance(array, torch.Tensor) else array.T
    elif layout == "broadcast" and array.ndim >= 1:
        array = array[:1].expand(4, *array.shape[1:]) if isinstance(array, torch.Tensor) else \
            np.broadcast_to(array[:1], (4,) + array.shape[1:])
    elif layout == "scalar":
        count = array.numel() if isinstance(array, torch.Tensor) else array.size
        if count == 1:
            array = array.reshape(())
    elif layout == "readonly" and not isinstance(array, torch.Tensor):
        array = array.copy()
        array.flags.writeable = False
    elif layout == "sliced_offset" and array.ndim >= 1:
        array = array[1:]
    return array


def build_array(recipe):
    """The object a recipe names (a recipe pickles, while strides and views would not)."""
    import numpy as np

    source, dtype, shape, layout, fill = recipe
    if source in ("duck_raises", "duck_int", "list"):
        return {"duck_raises": DetachRaises(), "duck_int": DetachReturns(5), "list": [1, 2, 3]}[source]
    rng = np.random.default_rng(fill)
    size = int(np.prod(shape)) if shape else 1
    values = rng.integers(-300, 300, size=max(size, 1))[:size].reshape(shape)
    if dtype == "bfloat16" or source == "torch":
        torch_dtype = getattr(torch, dtype, None) if dtype not in ("object", "V4", "datetime64[s]") else None
        if torch_dtype is None or dtype.startswith("uint") and dtype != "uint8":
            torch_dtype = torch.float64
        array = torch.tensor(values.tolist() if shape else int(values)).to(torch_dtype)
    else:
        try:
            array = values.astype(dtype)
        except (TypeError, ValueError):  # a dtype numpy cannot cast integers to
            array = values.astype(object)
    try:
        array = _with_layout(array, layout)
    except Exception:  # noqa: BLE001 - a layout this shape cannot take: the plain array
        pass
    if source == "duck_array":
        return DetachReturns(array)
    return array


def array_execute(recipe) -> None:
    """The bytes of any array the function accepts read back as the same values."""
    import numpy as np

    array = build_array(recipe)
    data = native._dmel_to_tensor_container_bytes(array)
    if not isinstance(data, bytes):
        raise Disallowed(f"the function returned {type(data).__name__}")
    span = native.DmelTokenSpan.default()
    span.__setstate__(json.dumps({"dmel": list(data), "target_audio_token": 1}))
    back = span.dmel
    original = array.detach().cpu() if isinstance(array, torch.Tensor) else torch.from_numpy(array.copy(order="C"))
    if back.dtype != original.dtype or not torch.equal(back, original):
        raise Disallowed(f"container bytes read back as {back!r}, not {original!r}")


def check_array_error(recipe, exc: BaseException) -> None:
    if type(exc) is RuntimeError and str(exc) != "detach refused":
        raise Disallowed(f"RuntimeError not raised by the input's own object: {exc}")


# ---- parsers ------------------------------------------------------------------------


def _message(content: dict, kind: str = "Model", name=None, channel="", channel_enum=None, tool_call_id=None):
    metadata = None if tool_call_id is None else {"product_metadata": None, "training_metadata": None,
                                                 "tool_call_id": tool_call_id, "tool_call_duration_seconds": None}
    return seeds.make("Message", {"author": {"kind": kind, "name": name}, "channel": channel,
                                  "channel_enum": channel_enum, "message_metadata": metadata, "content": content})


def _text(text: str, kind: str = "Model", **fields):
    return _message({"Text": {"text": text}}, kind, **fields)


def _call(name: str, args: dict, call_id: str):
    return _message({"InvokeTool": {"name": name, "args": [{"name": k, "value": json.dumps(v)} for k, v in args.items()],
                                    "metadata": [], "tool_call_id": call_id, "text": None, "headerless": False}})


def standard_conversations():
    """(prompt messages, model reply messages): plain, unicode, thinking, tool calls."""
    ask = _text("What is the weather in Paris? \u00e9t\u00e9 \U0001f600 \u4f60\u597d", "User")
    return [
        ([ask], [_text("It is sunny, 25 \u00b0C. \U0001f31e")]),
        ([ask], [_message({"Thinking": {"text": "The user wants weather.\nCheck Paris."}}),
                 _text("Sunny.")]),
        ([ask], [_call("get_weather", {"city": "Paris", "days": 3}, "call_1")]),
        ([ask, _call("get_weather", {"city": "Paris"}, "call_1"),
          _text('{"temp": 25}', "Tool", name="get_weather", tool_call_id="call_1")],
         [_text("It is 25 degrees in Paris.")]),
        ([_text("Write JSON and code", "User")],
         [_text('```json\n{"a": [1, 2, {"b": null}]}\n```\n<tag> & </tag> \\n \t')]),
    ]


def harmony_conversations():
    ask = _text("What is 2+2?", "User")
    return standard_conversations() + [
        ([ask], [_text("Thinking it through.", channel="analysis", channel_enum="Analysis"),
                 _text("4", channel="final", channel_enum="Final")]),
    ]


@dataclasses.dataclass
class ParserRow:
    """One parser target: a renderer and the conversations whose replies seed it."""

    name: str
    renderer: Callable[[], Any]
    conversations: Callable[[], list] = standard_conversations
    # The exception class the parser raises (the DRUVOv0 parser has its own).
    error: Callable[[], type] = lambda: ValueError
    # Warnings the renderer's construction may emit (stand-in vocabularies).
    quiet: bool = True


def _v0_renderer():
    return native.Renderer(native.O200kBaseChatTokenizer())


def _class(name):
    return lambda: getattr(native, name)()


PARSER_ROWS = [
    ParserRow("v0", _v0_renderer, error=lambda: native.ParseError),
    ParserRow("kimi_k2", _class("KimiK2")),
    ParserRow("kimi_k25", _class("KimiK25")),
    ParserRow("qwen3", _class("Qwen3")),
    ParserRow("qwen35", _class("Qwen35")),
    ParserRow("qwen38", _class("Qwen38")),
    ParserRow("nemotron3", _class("Nemotron3")),
    ParserRow("glm52", _class("Glm52")),
    ParserRow("glm53", _class("Glm53")),
    ParserRow("glm53_flash", _class("Glm53Flash")),
    ParserRow("gpt_oss", _class("GptOss"), harmony_conversations),
    ParserRow("deepseek_v3", _class("DeepSeekV3")),
    ParserRow("deepseek_r1", _class("DeepSeekR1")),
    ParserRow("deepseek_v31", _class("DeepSeekV31")),
    ParserRow("deepseek_v4", _class("DeepSeekV4")),
    ParserRow("deepseek_v41", _class("DeepSeekV41")),
]


def _flat(spans) -> list[int]:
    out = []
    for span in spans:
        inner = span.span
        if not hasattr(inner, "int_tokens"):
            return []
        out.extend(inner.int_tokens)
    return out


@functools.cache
def parser_setup(row_name: str):
    """The row's renderer, a parser for its first conversation and the reply token
    streams that parse cleanly (the seeds)."""
    import warnings

    row = next(r for r in PARSER_ROWS if r.name == row_name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        renderer = row.renderer()
    tokenizer = renderer.tokenizer
    replies = []
    parser = None
    for prompt, reply in row.conversations():
        try:
            examples = renderer.render_for_sft(native.MessageList(prompt + reply))
            prompt_spans, candidate = renderer.render_for_completion(native.MessageList(prompt))
        except ValueError:
            continue  # a content kind this format does not render
        full = _flat(examples[-1].input_token_spans) if examples else []
        head = _flat(prompt_spans)
        if not full or full[:len(head)] != head:
            continue
        tokens = full[len(head):]
        try:
            candidate.parse_tokens(tokens)
        except ValueError:
            continue
        replies.append(tokens)
        parser = parser or candidate
    if parser is None:
        raise RuntimeError(f"parser row {row_name}: no rendered reply parses back; the row's conversations are wrong")
    specials = sorted({tokenizer.encode_special(s) for s in tokenizer.special_tokens()})
    vocab = _vocabulary_size(tokenizer, max(max(specials, default=0), max((max(r) for r in replies if r), default=0)))
    return renderer, parser, replies, specials, vocab, row.error()


def _vocabulary_size(tokenizer, known: int) -> int:
    """One past the largest id the tokenizer decodes, searched upwards from a known one."""
    def decodes(token: int) -> bool:
        try:
            tokenizer.decode_bytes([token])
            return True
        except (ValueError, OverflowError):
            return tokenizer.is_special_token(token)

    lo, hi = known, known + 1
    while decodes(hi) and hi < 2**32 - 1:
        lo, hi = hi, min(2 * hi, 2**32 - 1)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if decodes(mid) else (lo, mid)
    return lo + 1


def parser_target(row: ParserRow) -> Target:
    def initial():
        return list(parser_setup(row.name)[2])

    def mutate(c, corpus):
        _, _, _, specials, vocab, _ = parser_setup(row.name)
        return mutators.mutate_tokens(c, corpus, specials, vocab)

    def execute(tokens: list[int]) -> None:
        _, parser, _, _, _, error = parser_setup(row.name)
        try:
            first = parser.parse_tokens(tokens)
        except ValueError as exc:
            # The same stream as one span must fail the same way.
            try:
                parser.parse([native.TokenSpan(native.EncodedTextTokenSpan(tokens))])
            except ValueError as again:
                if str(again) != str(exc) or list(again.sampled_tokens) != list(exc.sampled_tokens):
                    raise Disallowed(f"parse and parse_tokens fail differently: {exc!r} vs {again!r}") from again
            else:
                raise Disallowed(f"parse succeeded where parse_tokens failed with {exc!r}") from exc
            raise
        second = parser.parse_tokens(tokens)
        if first != second:
            raise Disallowed(f"two parses of one stream differ: {first!r} vs {second!r}")
        for message in first:
            if type(message) is not native.Message:
                raise Disallowed(f"parse_tokens returned a {type(message).__name__}")
            stable_pickle(message)

    def check(tokens, exc: BaseException) -> None:
        expected = parser_setup(row.name)[5]
        if type(exc) is not expected:
            raise Disallowed(f"{type(exc).__name__} raised; the parser's failures are {expected.__name__}: {exc}")
        kind = getattr(exc, "kind", None)
        if kind is None or type(kind).__module__ != "druvo_renderers.parse_errors":
            raise Disallowed(f"parse failure without a parse-error kind: {exc!r} kind={kind!r}")
        sampled = getattr(exc, "sampled_tokens", None)
        if not isinstance(sampled, list) or not all(type(t) is int and 0 <= t < 2**32 for t in sampled):
            raise Disallowed(f"sampled_tokens is not a list of token ids: {sampled!r}")
        repr(kind)
        str(kind)

    return Target(f"parse_tokens_{row.name}", initial, mutate, execute, (ValueError,), check)


# ---- OpenAI-shaped dicts ------------------------------------------------------------


class HostileDict(dict):
    """A dict subclass whose own item hooks must not be consulted."""

    def __getitem__(self, key):
        raise RuntimeError("the subclass hook was consulted")

    def get(self, key, default=None):
        raise RuntimeError("the subclass hook was consulted")


class Attrs:
    """A tool call given as an object with attributes."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class RaisingAttrs:
    def __getattr__(self, name):
        raise RuntimeError(f"attribute {name} refused")


class Weird:
    def __str__(self):
        raise RuntimeError("str refused")

    def __index__(self):
        raise RuntimeError("index refused")


def _b64(data: bytes) -> str:
    import base64

    return base64.b64encode(data).decode()


ROLES = ["user", "assistant", "system", "tool", "tool_declare", "Assistant", "developer", ""]
PART_TYPES = ["text", "thinking", "tool_error", "image_url", "input_audio", "Text", "refusal"]
DECLARATIONS = [
    '[{"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object", '
    '"properties": {"a": {"type": "integer"}}}}}]',
    "[]", "{}", "[1]", '[{"function": null}]', '[{"function": {"name": 5}}]', '[{"type": "function"}]',
    '[{"function": {"name": "f", "parameters": null}}]', '[{"function": {"name": "f", "parameters": {"x": 1e999}}}]',
    "[" * 200, "not json", '[{"function": {"name": "f", "description": 3, "parameters": {"a": [1, 2.5, -0]}}}]',
]
ARGUMENTS = ['{"city": "Paris", "n": [1, 2]}', "[1, 2]", "null", "{", '{"a":1e999}', '{"\\ud800": 1}', "{}", '""']
URLS = ["https://example.invalid/a.png", "data:image/png,abc", "DATA:image/png;base64,AAAA", "data:;BASE64,!!!!",
        "data:base64,AAAA", "data:image/png;charset=x;base64,iVBORw0KGgo="]


def hostile_scalar(c):
    return c.choice([None, True, False, 0, -1, 2**32, 2**64, -(2**70), 1.5, float("nan"), "", "\ud800", "x" * 300,
                     "\x00", b"text", Weird(), RaisingAttrs(), (), HostileDict(type="text", text="x")]) \
        if c.integer(0, 2) else c.text(8)


def hostile_value(c, depth: int = 0):
    kind = c.integer(0, 5)
    if depth >= 3 or kind <= 2:
        return hostile_scalar(c)
    if kind == 3:
        return [hostile_value(c, depth + 1) for _ in range(c.integer(0, 3))]
    if kind == 4:
        return {c.choice(["type", "text", "url", "data", "format", "function", "name", "arguments", "id"]):
                hostile_value(c, depth + 1) for _ in range(c.integer(0, 3))}
    looped: list = [1]
    looped.append(looped)  # a list that holds itself
    return looped


def maybe(c, value):
    return value if c.integer(0, 5) else hostile_value(c)


def image_part(c):
    images = seeds.image_seeds()
    if c.integer(0, 3):
        data = mutators.mutate_bytes(c, images, max_edits=c.choice([0, 0, 2, 4]))
        url = f"data:{c.choice(['image/png', '', 'x;y', 'image/gif'])};base64," + _b64(data)
    else:
        url = c.choice(URLS)
    shape = c.integer(0, 2)
    if shape == 0:
        return {"type": "image_url", "image_url": maybe(c, url)}
    inner = {"url": maybe(c, url), "width": maybe(c, c.integer(0, 5000))}
    if shape == 1:
        inner["height"] = maybe(c, c.integer(0, 5000))
        if c.boolean():
            inner["format"] = maybe(c, c.choice(["png", "WEBP", "jpg", "Jpeg"]))
    return {"type": "image_url", "image_url": inner}


def audio_part(c):
    data = _b64(mutators.mutate_bytes(c, seeds.audio_seeds()[:3], max_edits=c.choice([0, 0, 3])))
    if c.integer(0, 9) == 0:
        data = data[:-1] + "!"
    audio = {"data": maybe(c, data), "format": maybe(c, c.choice(["wav", "WAV", "mp3", "flac", "ogg", "dmel"]))}
    if c.boolean():
        audio["num_frames"] = maybe(c, c.integer(0, 2**33))
    if c.boolean():
        audio["sample_rate"] = maybe(c, c.choice([0, 16000, 44100, 2**32]))
    return {"type": "input_audio", "input_audio": maybe(c, audio)}


def content_part(c):
    kind = c.integer(0, 5)
    if kind == 0:
        return image_part(c)
    if kind == 1:
        return audio_part(c)
    if kind == 2:
        return hostile_value(c)
    part_type = c.choice(PART_TYPES)
    return {"type": maybe(c, part_type), c.choice(["text", "thinking"]): maybe(c, c.text(20))}


def tool_call(c):
    function = {"name": maybe(c, c.choice(["get_weather", "f", ""])),
                "arguments": maybe(c, c.choice(ARGUMENTS)) if c.integer(0, 4) else {"a": [1, 2]}}
    if c.integer(0, 6) == 0:
        del function[c.choice(["name", "arguments"])]
    kind = c.integer(0, 4)
    if kind == 0:
        return Attrs(function=Attrs(**function), id=maybe(c, "call_1"))
    if kind == 1:
        return hostile_value(c)
    return {"type": "function", "function": maybe(c, function), "id": maybe(c, c.choice(["call_1", "x"]))}


def openai_message(c):
    role = c.choice(ROLES)
    message = {"role": maybe(c, role)}
    if role == "tool_declare":
        message["content"] = maybe(c, c.choice(DECLARATIONS))
    elif c.integer(0, 2):
        message["content"] = [content_part(c) for _ in range(c.integer(0, 3))]
    else:
        message["content"] = maybe(c, c.text(20))
    if c.integer(0, 2) == 0:
        message["tool_calls"] = maybe(c, [tool_call(c) for _ in range(c.integer(0, 3))])
    for key in ("tool_call_id", "name"):
        if c.integer(0, 3) == 0:
            message[key] = maybe(c, c.text(6))
    for key in list(message):
        if c.integer(0, 15) == 0:
            del message[key]
    return message


def openai_seeds():
    good = [
        {"role": "user", "content": "hi"},
        {"role": "assistant", "content": [{"type": "text", "text": "hello"}, {"type": "thinking", "thinking": "hm"}],
         "tool_calls": [{"type": "function", "id": "call_1",
                         "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}]},
        {"role": "tool", "content": "25", "tool_call_id": "call_1", "name": "get_weather"},
        {"role": "tool_declare", "content": DECLARATIONS[0]},
        {"role": "user", "content": [{"type": "image_url", "image_url": {
            "url": "data:image/png;base64," + _b64(seeds.image_seeds()[0])}},
            {"type": "input_audio", "input_audio": {"data": _b64(seeds.audio_seeds()[0]), "format": "wav"}}]},
    ]
    return [("dict", m) for m in good] + [("messages", good), ("message_list", good)]


def openai_mutate(c, corpus):
    how = c.integer(0, 9)
    if how <= 3:
        return "dict", openai_message(c)
    if how <= 5:
        return c.choice(["messages", "message_list"]), [openai_message(c) for _ in range(c.integer(0, 4))]
    if how == 6:
        return c.choice(["dict", "messages", "message_list"]), hostile_value(c)
    kind, payload = c.choice(corpus)
    if kind == "dict" and isinstance(payload, dict) and payload:
        payload = dict(payload)
        key = c.choice(list(payload))
        payload[key] = hostile_value(c) if c.boolean() else openai_message(c).get(key, None)
    return kind, payload


def _image_probe_errors():
    from PIL import Image

    return (OSError, SyntaxError, struct.error, IndexError, EOFError, Image.DecompressionBombError)


# Failures of the reader (ValueError, TypeError, OverflowError) and those of the image
# probe, which pass through unchanged: PIL's for an unreadable or oversized image.
OPENAI_ERRORS = (ValueError, TypeError, OverflowError, KeyError, RuntimeError) + _image_probe_errors()


def openai_execute(value) -> None:
    how, payload = value
    if how == "dict":
        messages = [native.OpenAIMessage.from_oss_dict(payload)]
    elif how == "messages":
        messages = native.OpenAIMessage.from_oss_messages(payload)
    else:
        native.MessageList.from_oss_messages(payload)
        return
    for m in messages:
        repr(m)
        for key in ("role", "content", "tool_calls", "tool_call_id", "name"):
            m.get(key)
        try:
            m.to_oss_dict()
        except ValueError:
            pass  # raw-text calls and contents that have no OpenAI form


# Raised by the hostile objects' own methods (Weird, RaisingAttrs): the interpreter's
# conversions pass them on, as they do any exception of the caller's code.
OWN_FAILURES = ("index refused", "str refused")


def check_openai_error(value, exc: BaseException) -> None:
    if isinstance(exc, KeyError):
        raise Disallowed(f"KeyError escaped the reader: {exc!r}")
    text = str(exc)
    if "subclass hook was consulted" in text:
        raise Disallowed("a dict subclass's item hook was consulted")
    if type(exc) is RuntimeError and text not in OWN_FAILURES:
        raise Disallowed(f"RuntimeError not raised by the input's own objects: {exc}")


# ---- audio through the DRUVOv0 renderer ---------------------------------------------


@functools.cache
def audio_renderer():
    return _v0_renderer()


AUDIO_WORDS = [b"RIFF", b"WAVE", b"fmt ", b"data", b"fLaC", b"OggS", b"\xff\xfb", b"ID3", b"LIST"]
AUDIO_MIMES = ["audio/wav", "audio/mpeg", "audio/flac", "application/octet-stream"]


def audio_seeds():
    return [("audio/wav", data) for data in seeds.audio_seeds()]


def audio_mutate(c, corpus):
    mime, data = c.choice(corpus)
    if c.integer(0, 10) == 0:
        mime = c.choice(AUDIO_MIMES)
    return mime, mutators.mutate_bytes(c, [data, c.choice(corpus)[1]], AUDIO_WORDS, max_edits=6)


def audio_execute(value) -> None:
    mime, data = value
    pointer = native.AudioPointer(seeds.data_uri(data, mime), native.AudioFormat.Wav, 1600, 16000)
    messages = native.MessageList([_text("Listen:", "User"), _message({"AudioPointer": json.loads(
        pointer.__getstate__())}, "User")])
    spans, _ = audio_renderer().render_for_completion(messages)
    dmel = [s.span for s in spans if type(s.span) is native.DmelTokenSpan]
    if len(dmel) != 1:
        raise Disallowed(f"{len(dmel)} dmel spans for one audio message")
    stable_pickle(dmel[0])


def check_audio_error(_value, exc: BaseException) -> None:
    if type(exc) is not ValueError:
        raise Disallowed(f"{type(exc).__name__} from rendering audio: {exc}")


# ---- rank texts (through the test module's probe) -----------------------------------


RANK_WORDS = [b" ", b"\n", b"\r\n", b"=", b"+", b"-", b"==", b"4294967296", b"IQ==", b"////"]


def rank_mutate(c, corpus):
    return mutators.mutate_bytes(c, [c.choice(corpus), c.choice(corpus)], RANK_WORDS)


def rank_execute(data: bytes) -> None:
    from druvo_renderers import _druvo_machinery_test as probes

    count = probes.parse_rank_text(data)
    if not isinstance(count, int) or count < 0:
        raise Disallowed(f"parse_rank_text returned {count!r}")


def check_rank_error(_value, exc: BaseException) -> None:
    if not str(exc).startswith("INVALID_ARGUMENT: "):
        raise Disallowed(f"rank-text failure without its status text: {exc!r}")


# ---- the table ----------------------------------------------------------------------


@functools.cache
def all_targets() -> tuple[Target, ...]:
    targets = [
        Target("unpickle_msgpack", unpickle_seeds, unpickle_mutate, unpickle_execute, (ValueError,), check_serial_error),
        Target("pickle_loads", pickle_seeds, pickle_mutate, pickle_execute, PICKLE_ERRORS, check_pickle_error,
               needs_text=False),
        Target("setstate_json", setstate_seeds, setstate_mutate, setstate_execute, (ValueError, TypeError),
               check_serial_error),
        Target("dmel_container", seeds.container_seeds, container_mutate, container_execute, (ValueError,),
               check_container_error),
        Target("dmel_arrays", array_seeds, array_mutate, array_execute, (TypeError, ValueError, RuntimeError),
               check_array_error),
        Target("openai_dicts", openai_seeds, openai_mutate, openai_execute, OPENAI_ERRORS, check_openai_error,
               cost=2.0),
        Target("v0_audio", audio_seeds, audio_mutate, audio_execute, (ValueError,), check_audio_error, cost=20.0),
        Target("rank_text", seeds.rank_text_seeds, rank_mutate, rank_execute, (ValueError,), check_rank_error),
    ]
    targets += [parser_target(row) for row in PARSER_ROWS]
    targets += hostile_targets()
    return tuple(targets)


def get(name: str) -> Target:
    for target in all_targets():
        if target.name == name:
            return target
    raise KeyError(f"no fuzz target named {name}")


# ---- hostile objects for every public callable (hostile.py) ---------------------------


def hostile_targets() -> list[Target]:
    """One target per group of the public surface; each runs a call of every row of its
    group first (run_seeds), then hostile calls."""
    import hostile

    costs = {"hostile_renderers": 2.0}
    return [Target(group, functools.partial(hostile.seeds_of, group), hostile.mutate_of(group), hostile.run_call, (),
                   prepare=hostile.prepare, run_seeds=True, cost=costs.get(group, 1.0)) for group in hostile.GROUPS]
