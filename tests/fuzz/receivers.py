"""Objects to call the public methods on (receivers) and well-formed argument values,
both made fresh from small recipes so that a call's input pickles and a re-entrant
mutation of one call never leaks into the next."""

from __future__ import annotations

import functools
import json
import warnings

import torch

import seeds
from druvo_renderers import _druvo_machinery_test as probes
from druvo_renderers import _druvo_renderers as native

ENUMS = {
    "ImageFormat": ["Png", "Jpeg", "Webp"],
    "AudioFormat": ["Wav", "Mp3", "Flac", "Dmel", "Mel"],
    "MessageChannel": ["Main", "Analysis", "Final", "Commentary", "ToolArtifact"],
    "AuthorKind": ["User", "Model", "Tool", "System"],
}

# One constructor call of each parse-error kind class of the test module (group,
# index, texts, numbers), for the getters of the kind classes.
PARSE_KINDS = [
    ("structure", 0, ["<|x|>"], [12]), ("structure", 1, [], []), ("structure", 2, ["no header"], []),
    ("structure", 3, ["<|content_text|>", "break"], [12]), ("structure", 4, ["clear"], [2**40, 512]),
    ("content", 0, [], []), ("content", 1, ["expected value"], []), ("content", 2, ["EOF"], []),
    ("content", 3, ["name"], []), ("content", 4, ["args", "object"], []),
    ("content", 5, ["args.city", "duplicate argument name"], []), ("content", 6, ["bad byte"], []),
    ("content", 7, ["unclosed <a>"], []), ("content", 8, ["video"], []), ("content", 9, ["br"], []),
    ("empty", 0, [], []), ("other", 0, ["model said no"], []),
]

TOKENIZERS = ["O200kBaseChatTokenizer", "Qwen3Tokenizer", "HarmonyTokenizer", "DeepSeekV3Tokenizer", "GlmTokenizer",
              "KimiK25Tokenizer"]


def _quiet(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make()


@functools.cache
def tokenizer(name: str):
    return _quiet(getattr(native, name))


@functools.cache
def renderer_names() -> tuple[str, ...]:
    classes = {n: getattr(native, n) for n in native.__all__}
    return tuple(n for n, cls in classes.items()
                 if isinstance(cls, type) and issubclass(cls, native._RendererBase) and cls is not native._RendererBase)


@functools.cache
def renderer(name: str):
    cls = getattr(native, name)
    if cls is native.Renderer:
        return native.Renderer(tokenizer("O200kBaseChatTokenizer"))
    return _quiet(cls)


def user_turn() -> native.MessageList:
    return native.MessageList([seeds.make("Message", seeds.message({"Text": {"text": "What is 2+2?"}},
                                                                    {"kind": "User", "name": None}, "", None))])


@functools.cache
def parser_renderers() -> dict[str, str]:
    """The class name of each renderer's parser, mapped to a renderer that makes it."""
    out: dict[str, str] = {}
    for name in renderer_names():
        _, parser = renderer(name).render_for_completion(user_turn())
        out.setdefault(type(parser).__name__, name)
    return out


def parser(name: str, index: int):
    """A fresh parser of class `name` (or, for the base class, of the index-th renderer)."""
    if name == "_ParserBase":
        owner = renderer_names()[index % len(renderer_names())]
    else:
        owner = parser_renderers()[name]
    return renderer(owner).render_for_completion(user_turn())[1]


@functools.cache
def kind_classes() -> dict[str, list[int]]:
    out: dict[str, list[int]] = {}
    for i, args in enumerate(PARSE_KINDS):
        for base in type(probes.parse_error_kind(*args)).__mro__:
            out.setdefault(base.__name__, []).append(i)
    return out


def _states(name: str) -> list[dict]:
    if name == "DmelTokenSpan":
        return [{"dmel": list(data), "target_audio_token": 200} for data in seeds.container_seeds()[-3:]]
    return seeds.STATES[name]


def record(name: str, index: int):
    states = _states(name)
    return seeds.make(name, states[index % len(states)])


def record_names() -> list[str]:
    return sorted(list(seeds.STATES) + ["DmelTokenSpan"])


def receiver(cls_name: str, index: int):
    """A fresh object of class `cls_name` (or of a subclass, for a base class)."""
    if cls_name in ENUMS:
        members = ENUMS[cls_name]
        return getattr(getattr(native, cls_name), members[index % len(members)])
    if cls_name in seeds.STATES or cls_name == "DmelTokenSpan":
        return record(cls_name, index)
    if cls_name == "OpenAIMessage":
        return openai_object(index)
    if cls_name == "MessageListIterator":
        return iter(record("MessageList", 0))
    if cls_name == "Tokenizer":
        return tokenizer(TOKENIZERS[index % len(TOKENIZERS)])
    cls = getattr(native, cls_name, None)
    if isinstance(cls, type) and issubclass(cls, native.Tokenizer):
        return tokenizer(cls_name)
    if cls_name == "_RendererBase":
        return renderer(renderer_names()[index % len(renderer_names())])
    if cls_name in renderer_names():
        return renderer(cls_name)
    if cls_name == "_ParserBase" or cls_name in parser_renderers():
        return parser(cls_name, index)
    if cls_name in kind_classes():
        choices = kind_classes()[cls_name]
        return probes.parse_error_kind(*PARSE_KINDS[choices[index % len(choices)]])
    raise KeyError(f"no receiver for class {cls_name}")


# ---- OpenAI-shaped messages ---------------------------------------------------------

OPENAI_DICTS = [
    {"role": "user", "content": "hi"},
    {"role": "assistant", "content": [{"type": "text", "text": "hello"}, {"type": "thinking", "thinking": "hm"}],
     "tool_calls": [{"type": "function", "id": "call_1",
                     "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}]},
    {"role": "tool", "content": "25", "tool_call_id": "call_1", "name": "get_weather"},
    {"role": "system", "content": [{"type": "text", "text": "be brief"}]},
    {"role": "tool_declare", "content": '[{"type": "function", "function": {"name": "f", "description": "d", '
                                        '"parameters": {"type": "object"}}}]'},
]


def openai_dict(index: int) -> dict:
    return json.loads(json.dumps(OPENAI_DICTS[index % len(OPENAI_DICTS)]))


def openai_object(index: int):
    return native.OpenAIMessage.from_oss_dict(openai_dict(index))


# ---- tensors ------------------------------------------------------------------------


def tensor(index: int):
    shapes = [(3, 80), (0, 80), (2, 4), (1,)]
    return torch.zeros(shapes[index % len(shapes)], dtype=torch.uint8)


def ndarray(index: int):
    import numpy as np

    return np.zeros([(3, 80), (2, 2), (0,)][index % 3], dtype=np.uint8)
