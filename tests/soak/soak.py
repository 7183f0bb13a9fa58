"""The soak: every public method of the module called many times, then threads.

1. Leaks. Every public class's every public method, property, constructor and protocol
   slot (and the module function) is one call in a table; the table is checked against
   the module itself, so a method without a call fails the soak. The calls run in ten
   rounds of --calls / 10 each (100,000 in all by default); after each round the soak
   records the resident set size, the interpreter's object count and allocated blocks,
   and, with the counting allocator table of the allocator tests preloaded
   (DRUVO_SOAK_TABLE), the module's live native blocks. Over the last five rounds none
   of them may grow (the resident set within a small tolerance), and every call's own
   change of the exact counts over those rounds is reported when it is not zero.
   Failure paths (documented exceptions) are calls of their own.
2. Threads. Sixteen threads encode with tokenizer objects shared between them and
   render and parse with renderer objects of their own; every result must equal the
   one-thread result. A renderer or parser used from a thread other than its creator's
   must raise the module's documented thread error (and never crash), and one dropped
   on another thread must be reported as unraisable, not crash.

    python3 tests/soak/soak.py [--calls N] [--only SUBSTRING] [--skip-threads]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import sys
import threading
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "fuzz"))

import torch  # noqa: E402,F401  (the native module binds libtorch from the loaded torch)

import seeds  # noqa: E402
import targets  # noqa: E402
from druvo_renderers import _druvo_machinery_test as probes  # noqa: E402
from druvo_renderers import _druvo_renderers as native  # noqa: E402

warnings.simplefilter("ignore")  # the stand-in vocabularies' one-time warnings

PROTOCOL_SLOTS = {"__new__", "__repr__", "__eq__", "__hash__", "__len__", "__iter__", "__getitem__", "__contains__",
                  "__getstate__", "__setstate__", "__reduce__", "__getnewargs__"}


@dataclass
class Call:
    label: str  # "Class.attribute" (a property write is "Class.attribute=")
    fn: Callable[[], Any]
    expect: type[BaseException] | None = None  # a documented failure path


# ---- measuring ----------------------------------------------------------------------


class Meter:
    def __init__(self):
        self.stats = None
        table = os.environ.get("DRUVO_SOAK_TABLE")
        if table:
            lib = ctypes.CDLL(table)
            self.stats = lib.druvo_test_provider_stats
            self.buffer = (ctypes.c_uint64 * 6)()
        self.page = os.sysconf("SC_PAGE_SIZE")

    def rss(self) -> int:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * self.page

    def live(self) -> int | None:
        if self.stats is None:
            return None
        self.stats(self.buffer)
        return int(self.buffer[5])

    def counts(self) -> dict:
        # No collection here: the module's objects are freed by their reference counts,
        # and a collection per call would cost more than the calls.
        return {"blocks": sys.getallocatedblocks(), "live": self.live()}

    def snapshot(self) -> dict:
        gc.collect()
        return {"rss": self.rss(), "objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks(),
                "live": self.live()}


# ---- the values the calls use -------------------------------------------------------

TEXTS = ["Hello, world!", "The quick brown fox jumps over the lazy dog. " * 3, "\u00e9t\u00e9 \U0001f600 \u4f60\u597d",
         "  leading and trailing  ", "numbers 12345 67.89 and CamelCaseWords", "<|not special|> {json: [1, 2]}",
         "\n\n\t tabs\r\n", "Ω≈ç√∫˜µ≤≥÷", ""]


def conversation():
    return native.MessageList([targets._text("What is the weather in Paris? \u00e9t\u00e9", "User"),
                               targets._text("It is sunny.")])


def prompt():
    return native.MessageList([targets._text("What is the weather in Paris? \u00e9t\u00e9", "User")])


def audio_conversation():
    pointer = native.AudioPointer(seeds.data_uri(seeds.wav_bytes(seconds=0.05)), native.AudioFormat.Wav, 800, 16000)
    return native.MessageList([targets._message({"AudioPointer": json.loads(pointer.__getstate__())}, "User")])


def value_instances() -> dict[str, Any]:
    """One rich instance of every value class (the seed value with the longest state)."""
    out = {}
    for name, value in seeds.record_values():
        if name not in out or len(value.__getstate__()) > len(out[name].__getstate__()):
            out[name] = value
    return out


def renderer_factories() -> dict[str, Callable[[], Any]]:
    """A way to make each renderer class on the module."""
    out = {}
    for name in native.__all__:
        cls = getattr(native, name)
        if isinstance(cls, type) and issubclass(cls, native._RendererBase) and cls is not native._RendererBase:
            out[name] = (lambda c=cls: c(native.O200kBaseChatTokenizer())) if cls is native.Renderer else cls
    return out


def tokenizer_classes() -> list[type]:
    return [getattr(native, n) for n in native.__all__ if isinstance(getattr(native, n), type)
            and issubclass(getattr(native, n), native.Tokenizer) and getattr(native, n) is not native.Tokenizer]


# ---- the call table -----------------------------------------------------------------


def constructor_args(name: str, obj: Any) -> tuple:
    """Arguments that make `obj` again through its class's constructor."""
    if name == "InvokeTool":
        return (native.StructuredToolCall(obj.name, obj.args, obj.metadata, obj.tool_call_id),)
    if name == "ToolSpecJson":
        return (obj.type_name, obj.name, obj.description, json.loads(obj.parameters))
    return obj.__getnewargs__()


def value_class_calls(name: str, obj: Any) -> list[Call]:
    cls = type(obj)
    calls = []
    packed = obj.__reduce__()[1][0]
    state = obj.__getstate__()
    add = calls.append
    for attr, descriptor in vars(cls).items():
        label = f"{name}.{attr}"
        kind = type(descriptor).__name__
        if attr == "__new__":
            args = constructor_args(name, obj)
            add(Call(label, lambda a=args: cls(*a)))
        elif attr == "__hash__":
            if descriptor is None:
                add(Call(label, lambda: hash(obj), TypeError))
            else:
                add(Call(label, lambda: hash(obj)))
        elif attr == "__repr__":
            add(Call(label, lambda: repr(obj)))
        elif attr == "__eq__":
            other = obj.copy()
            add(Call(label, lambda: obj == other and not (obj != other)))
        elif attr == "__len__":
            add(Call(label, lambda: len(obj)))
        elif attr == "__iter__":
            add(Call(label, lambda: list(obj)))
        elif attr == "__getitem__":
            add(Call(label, lambda: obj[0]))
            add(Call(label, lambda: obj[10**6], IndexError))
        elif attr == "__contains__":
            first = obj[0]
            add(Call(label, lambda: first in obj))
        elif attr == "__getstate__":
            add(Call(label, lambda: obj.__getstate__()))
        elif attr == "__setstate__":
            add(Call(label, lambda: cls.default().__setstate__(state)))
            add(Call(label, lambda: cls.default().__setstate__(state[:-1]), ValueError))
        elif attr == "__reduce__":
            add(Call(label, lambda: obj.__reduce__()))
        elif attr == "__getnewargs__":
            add(Call(label, lambda: obj.__getnewargs__()))
        elif attr == "druvo_unpickle_from_bytes":
            add(Call(label, lambda: cls.druvo_unpickle_from_bytes(packed)))
            add(Call(label, lambda: cls.druvo_unpickle_from_bytes(b"\xc1" + packed), ValueError))
        elif attr == "default":
            add(Call(label, cls.default))
        elif attr == "copy":
            add(Call(label, lambda: obj.copy()))
        elif attr == "from_py":
            add(Call(label, lambda: cls.from_py(obj)))
            add(Call(label, lambda: cls.from_py(5), TypeError))
        elif attr in ("token_count", "to_json"):
            add(Call(label, getattr(obj, attr)))
        elif attr == "to_oss_messages":  # of a list whose contents all have an OpenAI form
            convertible = native.MessageList.from_oss_messages(
                [m for _, m in targets.openai_seeds() if isinstance(m, dict)])
            add(Call(label, convertible.to_oss_messages))
            add(Call(label, obj.to_oss_messages, ValueError))
        elif attr == "append_model_end_sampling":
            add(Call(label, lambda: obj.copy().append_model_end_sampling()))
        elif attr == "from_messages":
            messages = list(obj)
            add(Call(label, lambda: cls.from_messages(messages)))
        elif attr == "from_oss_messages":
            dicts = [m for _, m in targets.openai_seeds() if isinstance(m, dict)]
            add(Call(label, lambda: cls.from_oss_messages(dicts)))
        elif kind in ("getset_descriptor", "member_descriptor"):
            add(Call(label, lambda a=attr: getattr(obj, a)))
            target = obj.copy()
            try:
                setattr(target, attr, getattr(target, attr))
            except (AttributeError, TypeError):
                continue  # read-only
            add(Call(label + "=", lambda a=attr, t=target: setattr(t, a, getattr(t, a))))
        elif not attr.startswith("_"):
            raise SystemExit(f"soak: no call for {label}; add one")
    return calls


def enum_calls(cls: type) -> list[Call]:
    name = cls.__name__
    member = cls.variants()[1]
    calls = [Call(f"{name}.from_id", lambda: cls.from_id(1)), Call(f"{name}.from_id", lambda: cls.from_id(99), ValueError),
             Call(f"{name}.from_str", lambda: cls.from_str(member.name.upper())),
             Call(f"{name}.from_str", lambda: cls.from_str("nope"), ValueError),
             Call(f"{name}.variants", cls.variants), Call(f"{name}.name", lambda: member.name),
             Call(f"{name}.value", lambda: member.value), Call(f"{name}.__repr__", lambda: repr(member)),
             Call(f"{name}.__hash__", lambda: hash(member)), Call(f"{name}.__eq__", lambda: member == 1),
             Call(f"{name}.__reduce__", lambda: member.__reduce__())]
    for attr, value in vars(cls).items():
        if isinstance(value, cls):
            calls.append(Call(f"{name}.{attr}", lambda a=attr: getattr(cls, a)))
    return calls


def tokenizer_calls() -> list[Call]:
    calls = []
    for cls in tokenizer_classes():
        tok = cls()
        ids = [tok.encode_ordinary(t) for t in TEXTS]
        flat = [i for row in ids for i in row]
        special_name = tok.special_tokens()[-1]
        special_id = tok.encode_special(special_name)
        n = cls.__name__
        calls += [
            Call(f"{n}.__new__", cls),
            Call("Tokenizer.encode_ordinary", lambda t=tok: [t.encode_ordinary(x) for x in TEXTS]),
            Call("Tokenizer.decode", lambda t=tok, f=flat: t.decode(f)),
            Call("Tokenizer.decode_strict", lambda t=tok, f=flat: t.decode_strict(f)),
            Call("Tokenizer.decode_strict", lambda t=tok: t.decode_strict([2**31]), ValueError),
            Call("Tokenizer.decode_bytes", lambda t=tok, f=flat: t.decode_bytes(f)),
            Call("Tokenizer.encode_special", lambda t=tok, s=special_name: t.encode_special(s)),
            Call("Tokenizer.encode_special", lambda t=tok: t.encode_special("no such token"), ValueError),
            Call("Tokenizer.decode_special", lambda t=tok, i=special_id: t.decode_special(i)),
            Call("Tokenizer.is_special_token", lambda t=tok, i=special_id: t.is_special_token(i)),
            Call("Tokenizer.special_tokens", lambda t=tok: t.special_tokens()),
            Call("Tokenizer.all_special_tokens", lambda t=tok: t.all_special_tokens),
            Call("Tokenizer.eos_token", lambda t=tok: t.eos_token),
            Call("Tokenizer.bos_token", lambda t=tok: t.bos_token),
        ]
    return calls


def renderer_calls() -> list[Call]:
    calls = []
    for name, make in renderer_factories().items():
        cls = getattr(native, name)
        renderer = make()
        conv = audio_conversation() if cls is native.Renderer else conversation()
        full = native.MessageList(list(prompt()) + [targets._text("It is sunny.")])
        calls += [
            Call(f"{name}.__new__", make),
            Call(f"{name}.__reduce__", renderer.__reduce__),
            Call("_RendererBase.stop", renderer.stop),
            Call("_RendererBase.tokenizer", lambda r=renderer: r.tokenizer),
            Call("_RendererBase.render_for_sft", lambda r=renderer, m=full: r.render_for_sft(m)),
            Call("_RendererBase.render_for_completion", lambda r=renderer, m=conv: r.render_for_completion(m)),
            Call("_RendererBase.render_for_completion", lambda r=renderer: r.render_for_completion(native.MessageList(
                [targets._message({"ToolDeclareJson": {"tool_specs": [{"type_name": "function", "name": "f",
                                                                        "description": "d", "parameters": "not json"}]}},
                                  "System")])), ValueError),
        ]
        for attr, descriptor in vars(cls).items():
            if type(descriptor).__name__ == "classmethod_descriptor":
                calls.append(Call(f"{name}.{attr}", getattr(cls, attr)))
            elif type(descriptor).__name__ == "getset_descriptor":
                calls.append(Call(f"{name}.{attr}", lambda r=renderer, a=attr: getattr(r, a)))
            elif attr == "render_for_completion_with_effort":
                calls.append(Call(f"{name}.{attr}", lambda r=renderer: r.render_for_completion_with_effort(prompt(), 0.5)))
            elif not attr.startswith("_") and type(descriptor).__name__ != "classmethod_descriptor":
                raise SystemExit(f"soak: no call for {name}.{attr}; add one")
    return calls


def parser_calls() -> tuple[list[Call], dict[str, Any]]:
    """Parses of real replies and of broken streams, per parser row; also the kinds of
    the parse failures they raise (for the parse-error classes)."""
    calls, kinds = [], {}
    for row in targets.PARSER_ROWS:
        _, parser, replies, specials, _, error = targets.parser_setup(row.name)
        reply = replies[-1]
        spans = [native.TokenSpan(native.EncodedTextTokenSpan(reply))]
        broken = [reply[:len(reply) // 2], [specials[0]] * 3, reply[:1], reply + reply, [2**31]]
        calls += [Call("_ParserBase.parse_tokens", lambda p=parser, r=reply: p.parse_tokens(r)),
                  Call("_ParserBase.parse", lambda p=parser, s=spans: p.parse(s))]
        for tokens in broken:
            try:
                parser.parse_tokens(tokens)
            except ValueError as exc:
                kinds.setdefault(type(exc.kind).__name__, exc.kind)
                calls.append(Call("_ParserBase.parse_tokens", lambda p=parser, t=tokens: p.parse_tokens(t), error))
    return calls, kinds


def parse_error_calls(real_kinds: dict[str, Any]) -> list[Call]:
    """The kinds' properties, on kinds raised by real parsers where the parsers raise
    them, else on the test module's copies of the classes (the same compiled code)."""
    made = {}
    for group in ("structure", "content", "other", "empty"):
        for index in range(12):
            try:
                kind = probes.parse_error_kind(group, index, ["text", "more"], [1, 2])
            except Exception:  # noqa: BLE001 - past the group's last kind
                break
            made.setdefault(type(kind).__name__, (group, index))
    calls = []
    for name in native.__all__:
        cls = getattr(native, name)
        if not (isinstance(cls, type) and cls.__module__ == "druvo_renderers.parse_errors"):
            continue
        for attr, descriptor in vars(cls).items():
            if attr.startswith("_") and attr != "__repr__":
                continue
            if name in real_kinds:
                kind = real_kinds[name]
                calls.append(Call(f"{name}.{attr}", lambda k=kind, a=attr: repr(k) if a == "__repr__" else getattr(k, a)))
                continue
            sub = next((s for s, where in made.items() if issubclass(getattr(native, s), cls)), None)
            if sub is None:
                raise SystemExit(f"soak: no instance for {name}.{attr}")
            group, index = made[sub]

            def call(g=group, i=index, a=attr):
                kind = probes.parse_error_kind(g, i, ["text", "more"], [1, 2])
                return repr(kind) if a == "__repr__" else getattr(kind, a)

            calls.append(Call(f"{name}.{attr}", call))
    return calls


def openai_calls() -> list[Call]:
    good = [m for _, m in targets.openai_seeds() if isinstance(m, dict)]
    assistant = native.OpenAIMessage.from_oss_dict(good[1])
    messages = native.OpenAIMessage.from_oss_messages(good)
    flat = [m for om in messages for m in om.to_messages()]
    fields = {k: getattr(assistant, k) for k in ("author", "content", "channel", "tool_call_id", "tool_name")}
    n = "OpenAIMessage"
    return [
        Call(f"{n}.__new__", lambda: native.OpenAIMessage(**fields)),
        Call(f"{n}.__repr__", lambda: repr(assistant)),
        Call(f"{n}.__getitem__", lambda: assistant["content"]),
        Call(f"{n}.__getitem__", lambda: assistant["nope"], KeyError),
        Call(f"{n}.__contains__", lambda: "tool_calls" in assistant),
        Call(f"{n}.get", lambda: assistant.get("tool_calls")),
        Call(f"{n}.keys", assistant.keys),
        Call(f"{n}.from_oss_dict", lambda: native.OpenAIMessage.from_oss_dict(good[1])),
        Call(f"{n}.from_oss_dict", lambda: native.OpenAIMessage.from_oss_dict({"role": "nobody"}), ValueError),
        Call(f"{n}.from_oss_messages", lambda: native.OpenAIMessage.from_oss_messages(good)),
        Call(f"{n}.to_oss_dict", assistant.to_oss_dict),
        Call(f"{n}.to_oss_messages", lambda: native.OpenAIMessage.to_oss_messages(messages)),
        Call(f"{n}.to_messages", assistant.to_messages),
        Call(f"{n}.from_messages", lambda: native.OpenAIMessage.from_messages(flat)),
    ] + [Call(f"{n}.{k}", lambda k=k: getattr(assistant, k)) for k in fields] + [
        Call(f"{n}.{k}=", lambda k=k: setattr(assistant, k, getattr(assistant, k)))
        for k in fields if _writable(assistant, k)]


def _writable(obj, attr) -> bool:
    try:
        setattr(obj, attr, getattr(obj, attr))
        return True
    except (AttributeError, TypeError):
        return False


def module_function_calls() -> list[Call]:
    import numpy as np

    dmel = np.arange(160, dtype=np.uint8).reshape(2, 80) % 16
    tensor = torch.from_numpy(dmel.copy())
    f = native._dmel_to_tensor_container_bytes
    return [Call("_dmel_to_tensor_container_bytes", lambda: f(dmel)),
            Call("_dmel_to_tensor_container_bytes", lambda: f(tensor)),
            Call("_dmel_to_tensor_container_bytes", lambda: f("no"), TypeError)]


def all_calls() -> list[Call]:
    calls = []
    instances = value_instances()
    for name in sorted(instances):
        calls += value_class_calls(name, instances[name])
    for name in native.__all__:
        cls = getattr(native, name)
        if isinstance(cls, type) and hasattr(cls, "variants") and hasattr(cls, "from_id"):
            calls += enum_calls(cls)
    calls += tokenizer_calls()
    calls += renderer_calls()
    parse_calls, kinds = parser_calls()
    calls += parse_calls
    calls += parse_error_calls(kinds)
    calls += openai_calls()
    calls += module_function_calls()
    return calls


def public_surface() -> set[str]:
    """Every public callable, property and protocol slot the module's classes define."""
    names = {"_dmel_to_tensor_container_bytes"}
    for name in native.__all__:
        cls = getattr(native, name)
        if not isinstance(cls, type):
            continue
        if issubclass(cls, BaseException):  # the DRUVOv0 ParseError: a plain exception class
            continue
        for attr in vars(cls):
            if attr in PROTOCOL_SLOTS or not attr.startswith("_"):
                if attr == "__hash__" and cls.__module__ == "druvo_renderers.parse_errors":
                    continue
                names.add(f"{name}.{attr}")
    return names


# ---- the leak soak ------------------------------------------------------------------


def run_one(call: Call, times: int) -> None:
    fn, expect = call.fn, call.expect
    if expect is None:
        for _ in range(times):
            fn()
        return
    for _ in range(times):
        try:
            fn()
        except expect:
            continue
        raise AssertionError(f"{call.label} did not raise {expect.__name__}")


def leak_soak(calls: list[Call], total: int, meter: Meter) -> list[str]:
    rounds = 10
    per_round = max(1, total // rounds)
    history = []
    # Made before the first round, so that the bookkeeping's own blocks do not show up
    # as growth.
    per_call_growth = {i: {"blocks": 0, "live": 0} for i in range(len(calls))}
    started = time.monotonic()
    for r in range(rounds):
        for i, call in enumerate(calls):
            before = meter.counts() if r >= rounds // 2 and per_round >= 100 else None
            run_one(call, per_round)
            if before is not None:
                after = meter.counts()
                growth = per_call_growth[i]
                growth["blocks"] += after["blocks"] - before["blocks"]
                if after["live"] is not None:
                    growth["live"] += after["live"] - before["live"]
        snap = meter.snapshot()
        history.append(snap)
        print(f"round {r + 1}/{rounds}: {per_round} calls each of {len(calls)}; rss {snap['rss'] / 2**20:.1f} MiB, "
              f"objects {snap['objects']}, blocks {snap['blocks']}, native live {snap['live']} "
              f"({time.monotonic() - started:.0f} s)", flush=True)
    problems = []
    half, last = history[rounds // 2 - 1], history[-1]
    rss_growth = last["rss"] - half["rss"]
    print(f"resident set: {history[0]['rss'] / 2**20:.1f} MiB after round 1, {half['rss'] / 2**20:.1f} MiB at the "
          f"half, {last['rss'] / 2**20:.1f} MiB at the end ({rss_growth / 2**20:+.1f} MiB over the last half)")
    print(f"objects: {half['objects']} at the half, {last['objects']} at the end; allocated blocks: "
          f"{half['blocks']} -> {last['blocks']}; native live blocks: {half['live']} -> {last['live']}")
    if rss_growth > 8 * 2**20:
        problems.append(f"resident set grew by {rss_growth / 2**20:.1f} MiB over the last half")
    if last["objects"] - half["objects"] > 50:
        problems.append(f"the interpreter's object count grew by {last['objects'] - half['objects']}")
    # A leak grows with the number of calls: one block per call is total / 2 blocks over
    # the last half for one method, and more for the table. The interpreter's block
    # count moves by a few hundred either way as free lists fill and empty, whatever
    # the number of calls; the module's live native blocks are counted exactly.
    last_half = total - total // 2
    if last["blocks"] - half["blocks"] > max(10_000, last_half // 10):
        problems.append(f"allocated blocks grew by {last['blocks'] - half['blocks']}")
    if last["live"] is not None and last["live"] - half["live"] > max(100, last_half // 100):
        problems.append(f"the module's live native blocks grew by {last['live'] - half['live']}")
    for i, growth in sorted(per_call_growth.items()):
        if growth["blocks"] > max(1000, last_half // 20) or growth["live"] > max(100, last_half // 100):
            problems.append(f"{calls[i].label}: +{growth['blocks']} interpreter blocks, +{growth['live']} native "
                            f"blocks over the last half")
    return problems


# ---- threads ------------------------------------------------------------------------


def thread_soak(threads: int = 16, rounds: int = 100) -> list[str]:
    problems: list[str] = []
    shared = [cls() for cls in tokenizer_classes()]
    expected_encode = [[tok.encode_ordinary(t) for t in TEXTS] for tok in shared]
    expected_decode = [[tok.decode(ids) for ids in rows] for tok, rows in zip(shared, expected_encode)]

    def render_all() -> list[bytes]:
        out = []
        for name, make in renderer_factories().items():
            renderer = make()
            conv = conversation()
            examples = renderer.render_for_sft(conv)
            spans, parser = renderer.render_for_completion(prompt())
            out.append(b"".join(e.__reduce__()[1][0] for e in examples))
            out.append(b"".join(s.__reduce__()[1][0] for s in spans))
            row = next((r for r in targets.PARSER_ROWS if type(targets.parser_setup(r.name)[0]).__name__ == name),
                       None)
            if row is not None:
                reply = targets.parser_setup(row.name)[2][-1]
                out.append(b"".join(m.__reduce__()[1][0] for m in parser.parse_tokens(reply)))
        return out

    expected_render = render_all()
    errors: list[str] = []
    barrier = threading.Barrier(threads)

    def worker(k: int) -> None:
        try:
            barrier.wait()
            for r in range(rounds):
                for t, tok in enumerate(shared):
                    got = [tok.encode_ordinary(x) for x in TEXTS]
                    if got != expected_encode[t]:
                        errors.append(f"thread {k}: {type(tok).__name__} encoded differently")
                    if [tok.decode(ids) for ids in got] != expected_decode[t]:
                        errors.append(f"thread {k}: {type(tok).__name__} decoded differently")
                if render_all() != expected_render:
                    errors.append(f"thread {k}: rendering or parsing differs from one thread's")
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(f"thread {k}: {type(exc).__name__}: {exc}")

    pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    started = time.monotonic()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print(f"threads: {threads} threads x {rounds} rounds over {len(shared)} shared tokenizers and "
          f"{len(renderer_factories())} renderer classes in {time.monotonic() - started:.1f} s, "
          f"{len(errors)} differences")
    problems += errors[:20]

    # Objects bound to their creating thread, used and dropped elsewhere.
    panic = None
    for name, make in renderer_factories().items():
        renderer = make()
        _, parser = renderer.render_for_completion(prompt())
        uses = [("render_for_completion", lambda r=renderer: r.render_for_completion(prompt())),
                ("render_for_sft", lambda r=renderer: r.render_for_sft(conversation())),
                ("stop", renderer.stop), ("tokenizer", lambda r=renderer: r.tokenizer),
                ("parse_tokens", lambda p=parser: p.parse_tokens([1, 2, 3])),
                ("parse", lambda p=parser: p.parse([]))]
        for what, use in uses:
            caught: list[BaseException] = []

            def other():
                try:
                    use()
                except BaseException as exc:  # noqa: BLE001 - the thread error is a BaseException
                    caught.append(exc)

            t = threading.Thread(target=other)
            t.start()
            t.join()
            if not caught or "is unsendable, but sent to another thread" not in str(caught[0]) or \
                    type(caught[0]).__name__ != "PanicException":
                problems.append(f"{name}.{what} from another thread: {caught[0] if caught else 'no error'!r}")
            else:
                panic = caught[0]
        # The objects still work on their own thread afterwards.
        renderer.render_for_completion(prompt())

        # Made on another thread, dropped here: reported as unraisable, no crash.
        made: list[Any] = []
        t = threading.Thread(target=lambda m=make: made.append(m()))
        t.start()
        t.join()
        reported: list[str] = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = lambda u: reported.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
        try:
            made.clear()
            gc.collect()
        finally:
            sys.unraisablehook = old_hook
        if not reported or not all("is being dropped on another thread" in r for r in reported):
            problems.append(f"{name} dropped on another thread: {reported}")
    if panic is not None:
        print(f"cross-thread use raises {type(panic).__module__}.{type(panic).__name__}: {panic}")

    # Value objects are not bound: many threads read one message at once.
    message = value_instances()["Message"]
    values: list[bytes] = []

    def reader():
        for _ in range(2000):
            values.append(message.__reduce__()[1][0])

    pool = [threading.Thread(target=reader) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if len(set(values)) != 1:
        problems.append("a shared message read differently on different threads")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=100_000, help="calls of every method (in ten rounds)")
    parser.add_argument("--only", help="run only the calls whose label contains this text")
    parser.add_argument("--skip-threads", action="store_true")
    args = parser.parse_args()

    meter = Meter()
    if meter.stats is None:
        print("soak: DRUVO_SOAK_TABLE not set; native blocks are not counted (the resident set still is)")
    calls = all_calls()
    covered = {c.label.rstrip("=") for c in calls}
    missing = sorted(public_surface() - covered)
    if missing:
        print("soak: public methods without a call:\n  " + "\n  ".join(missing))
        return 1
    if args.only:
        calls = [c for c in calls if args.only in c.label]
    print(f"soak: {len(calls)} calls covering {len(covered)} public methods, {args.calls} times each")
    # Warm up: lazy tables, caches and interned names are made once.
    for call in calls:
        try:
            run_one(call, 3)
        except BaseException as exc:
            print(f"soak: {call.label} failed: {type(exc).__name__}: {exc}")
            raise
    problems = leak_soak(calls, args.calls, meter)
    if not args.skip_threads:
        problems += thread_soak()
    for p in problems:
        print("PROBLEM:", p)
    print("soak: " + ("passed" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
