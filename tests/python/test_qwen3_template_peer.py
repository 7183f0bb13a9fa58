"""Qwen3 completion prompts against the published Qwen3 chat template.

The template (peers/qwen3.chat_template.jinja) is rendered with `jinja2` the way its
publisher's library renders chat templates (blocks trimmed, `tojson` without key sorting
or HTML escaping) and its text encoded with the `tokenizers` package from
peers/qwen3.tokenizer.json.gz. `Qwen3()` and `Qwen3.disable_thinking()` must give the same
ids for the same conversation, except in the cases of KNOWN_DIFFERENCES, where the
renderer's rules deliberately differ from the template: each names what differs and
why, and shows the exact change of the template's output that gives the renderer's ids.
"""

import json

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    AuthorKind,
    InvokeTool,
    StructuredToolCall,
    Text,
    Thinking,
    ToolArg,
    ToolDeclareJson,
    ToolSpecJson,
)
from druvo_renderers.renderers import Qwen3
from peers import peer_file, peer_tokenizer
from renderer_support import ids_of, msg

jinja2 = pytest.importorskip("jinja2")

WEATHER = {
    "name": "get_weather",
    "description": "Current weather for a city",
    "parameters": {
        "type": "object",
        "properties": {"city": {"type": "string", "description": "City name"},
                       "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}},
        "required": ["city"],
    },
}
TIME = {"name": "get_time", "description": "Local time in a time zone",
        "parameters": {"type": "object", "properties": {"zone": {"type": "string"}}}}


# --- One conversation, two forms ----------------------------------------------------------
#
# A conversation is a list of turns: ("system", text), ("user", text), ("tool", text) or
# ("assistant", reasoning or None, content, [(tool name, arguments dict), ...]).


def our_messages(turns, tools):
    out = []
    system_first = bool(turns) and turns[0][0] == "system"
    if system_first:
        out.append(msg(AuthorKind.System, Text(turns[0][1])))
    if tools:
        specs = [ToolSpecJson("function", t["name"], t["description"], t["parameters"]) for t in tools]
        out.append(msg(AuthorKind.System, ToolDeclareJson(specs)))
    calls = 0
    for turn in turns[1 if system_first else 0:]:
        role = turn[0]
        if role == "system":
            out.append(msg(AuthorKind.System, Text(turn[1])))
        elif role == "user":
            out.append(msg(AuthorKind.User, Text(turn[1])))
        elif role == "tool":
            out.append(msg(AuthorKind.Tool, Text(turn[1]), tool_call_id=f"call_{calls}"))
        else:
            _, reasoning, content, tool_calls = turn
            if reasoning is not None:
                out.append(msg(AuthorKind.Model, Thinking(reasoning)))
            if content:
                out.append(msg(AuthorKind.Model, Text(content)))
            for name, arguments in tool_calls:
                calls += 1
                args = [ToolArg(k, json.dumps(v, ensure_ascii=False)) for k, v in arguments.items()]
                out.append(msg(AuthorKind.Model,
                               InvokeTool(StructuredToolCall(name, args, tool_call_id=f"call_{calls}"))))
    return out


def template_messages(turns):
    out = []
    for turn in turns:
        if turn[0] != "assistant":
            out.append({"role": turn[0], "content": turn[1]})
            continue
        _, reasoning, content, tool_calls = turn
        m = {"role": "assistant", "content": content}
        if reasoning is not None:
            m["reasoning_content"] = reasoning
        if tool_calls:
            m["tool_calls"] = [{"type": "function", "function": {"name": n, "arguments": a}} for n, a in tool_calls]
        out.append(m)
    return out


@pytest.fixture(scope="module")
def template():
    path = peer_file("qwen3.chat_template.jinja")
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = lambda value: json.dumps(value, ensure_ascii=False)
    return env.from_string(path.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def peer():
    return peer_tokenizer("qwen3")


def template_text(template, turns, tools, thinking):
    variables = {"messages": template_messages(turns), "add_generation_prompt": True}
    if tools:
        variables["tools"] = [{"type": "function", "function": t} for t in tools]
    if not thinking:
        variables["enable_thinking"] = False
    return template.render(**variables)


def peer_ids(peer, pieces):
    """The ids of the text pieces, each encoded on its own."""
    return [t for piece in pieces for t in peer.encode(piece, add_special_tokens=False).ids]


def our_ids(turns, tools, thinking):
    renderer = Qwen3() if thinking else Qwen3.disable_thinking()
    spans, _ = renderer.render_for_completion(our_messages(turns, tools))
    return ids_of(spans)


# --- Conversations that must give identical ids -------------------------------------------

ASK = ("user", "What's the weather in Paris?")
CHECK = ("assistant", None, "Let me check.", [("get_weather", {"city": "Paris", "unit": "celsius"})])
RESULT = ("tool", '{"temp": 18, "sky": "clear"}')

# (id, turns, tools, thinking)
SAME = [
    ("one user message", [("user", "Hello!")], [], True),
    ("system and user", [("system", "You are a helpful assistant."), ("user", "Hi")], [], True),
    (
        "multi-turn with reasoning in the history",
        [("system", "Be brief."), ("user", "2+2?"), ("assistant", "Add two and two.", "4", []),
         ("user", "Times 3?"), ("assistant", "Multiply 4 by 3.", "12", []), ("user", "Thanks! And Ünïcödé 日本?")],
        [], True,
    ),
    ("tools with a system message", [("system", "You are a weather bot."), ASK], [WEATHER, TIME], True),
    ("tools without a system message", [ASK], [WEATHER], True),
    ("tool call and result", [ASK, CHECK, RESULT], [WEATHER], True),
    (
        "two calls, two results, an answer and a new question",
        [ASK, ("assistant", None, "", [("get_weather", {"city": "Paris"}), ("get_time", {"zone": "Europe/Paris"})]),
         RESULT, ("tool", "14:05"), ("assistant", None, "Clear, 18 °C, 14:05.", []), ("user", "And London?")],
        [WEATHER, TIME], True,
    ),
    (
        "reasoning in the history before a tool-using turn",
        [("user", "Hi"), ("assistant", "Greet back.", "Hello!", []), ASK, CHECK, RESULT],
        [WEATHER], True,
    ),
    ("thinking disabled", [("system", "Be brief."), ("user", "Hello!")], [], False),
    ("thinking disabled, tool call and result", [ASK, CHECK, RESULT], [WEATHER], False),
    (
        "thinking disabled, multi-turn",
        [("user", "2+2?"), ("assistant", "Add.", "4", []), ("user", "Times 3?")], [], False,
    ),
]


@pytest.mark.parametrize("turns, tools, thinking", [c[1:] for c in SAME], ids=[c[0] for c in SAME])
def test_prompt_ids_equal_the_template(template, peer, turns, tools, thinking):
    text = template_text(template, turns, tools, thinking)
    expected = peer_ids(peer, [text])
    ours = our_ids(turns, tools, thinking)
    assert peer.decode(ours, skip_special_tokens=False) == text
    assert ours == expected


# --- Deliberate differences ---------------------------------------------------------------


def drop_history_reasoning(reasoning):
    """The template's text without the kept reasoning block of an earlier turn."""

    def adjust(text):
        block = f"<think>\n{reasoning}\n</think>\n\n"
        assert text.count(block) == 1
        return [text.replace(block, "")]

    return adjust


def header_apart(role):
    """The template's text with the turn header "<|im_start|>{role}\\n" encoded apart from
    the turn's body."""

    def adjust(text):
        header = f"<|im_start|>{role}\n"
        head, body = text.split(header, 1)
        return [head + header, body]

    return adjust


# (id, reason, turns, tools, thinking, the change of the template's output)
KNOWN_DIFFERENCES = [
    (
        "reasoning before tool results",
        "The renderer keeps reasoning only in assistant turns after the last turn that is not the "
        "model's, and tool results count as such a turn; the template keeps the reasoning of every "
        "assistant turn after the last user message, also of a turn whose tool calls were already "
        "answered. So the reasoning that led to a call is dropped once its results are in.",
        [ASK, ("assistant", "I need the weather tool.", "", [("get_weather", {"city": "Paris"})]), RESULT],
        [WEATHER], True,
        drop_history_reasoning("I need the weather tool."),
    ),
    (
        "turn header encoded apart from the body",
        "Qwen 3 turn headers (\"<|im_start|>\", role and line feed) are encoded in a pass of their own, "
        "so a body that starts with white space never merges with the header's line feed; the "
        "template's text is encoded as a whole, where \"\\n\\n\" becomes one token.",
        [("user", "\nIndented question?")], [], True,
        header_apart("user"),
    ),
]


@pytest.mark.parametrize("reason, turns, tools, thinking, adjust", [d[1:] for d in KNOWN_DIFFERENCES],
                         ids=[d[0] for d in KNOWN_DIFFERENCES])
def test_known_differences(template, peer, reason, turns, tools, thinking, adjust):
    assert reason
    text = template_text(template, turns, tools, thinking)
    ours = our_ids(turns, tools, thinking)
    # The difference is real, and it is exactly the named change.
    assert ours != peer_ids(peer, [text])
    assert ours == peer_ids(peer, adjust(text))
