"""Realistic tool-using conversations for the rendering, parsing and scale-out benchmarks.

A conversation is a list of turns, made deterministically from a seed:

    ("system", text), ("user", text), ("tool", text),
    ("assistant", reasoning or None, content or None, [(tool name, arguments dict), ...])

`conversation(seed)` gives a system prompt and then 20 turns in four rounds: a user
question, a model turn that reasons and calls one to three tools, one result per call, and
a model turn that reasons and answers. The texts are sentences of English prose (the
Python documentation topics installed with the interpreter), so that their lengths and
words are those of real text.

`our_messages(turns, tools)` gives the same conversation as the package's messages (one
`Message` per content part, tool declarations as a system message when `tools` is given),
`template_messages(turns)` as the message dicts a chat template reads.
"""

from __future__ import annotations

import json
import random
import re

import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    InvokeTool,
    Message,
    MessageMetadata,
    StructuredToolCall,
    Text,
    Thinking,
    ToolArg,
    ToolDeclareJson,
    ToolSpecJson,
)

TOOLS = [
    {
        "name": "get_weather",
        "description": "Current weather and the forecast for a city",
        "parameters": {
            "type": "object",
            "properties": {
                "city": {"type": "string", "description": "City name"},
                "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
                "days": {"type": "integer", "description": "Days of forecast"},
            },
            "required": ["city"],
        },
    },
    {
        "name": "search_docs",
        "description": "Full-text search in the project documentation",
        "parameters": {
            "type": "object",
            "properties": {
                "query": {"type": "string"},
                "limit": {"type": "integer", "minimum": 1, "maximum": 50},
            },
            "required": ["query"],
        },
    },
    {
        "name": "run_python",
        "description": "Runs a Python snippet in a sandbox and returns its output",
        "parameters": {
            "type": "object",
            "properties": {"code": {"type": "string"}, "timeout": {"type": "number"}},
            "required": ["code"],
        },
    },
]

CITIES = ["Paris", "Lisbon", "Osaka", "Nairobi", "Montréal", "Reykjavík", "Kraków", "Lima"]

_sentences = None


def sentences():
    """Sentences of English prose, each between 40 and 300 characters."""
    global _sentences
    if _sentences is None:
        from pydoc_data.topics import topics

        text = " ".join(topics[k] for k in sorted(topics))
        text = re.sub(r"\s+", " ", text)
        found = [s.strip() for s in re.split(r"(?<=[.!?])\s+", text)]
        _sentences = [s for s in found if 40 <= len(s) <= 300]
    return _sentences


def prose(rng, count):
    pool = sentences()
    start = rng.randrange(len(pool) - count)
    return " ".join(pool[start:start + count])


def tool_arguments(rng, name):
    if name == "get_weather":
        return {"city": rng.choice(CITIES), "unit": rng.choice(["celsius", "fahrenheit"]), "days": rng.randint(1, 7)}
    if name == "search_docs":
        return {"query": prose(rng, 1)[:60], "limit": rng.randint(1, 20)}
    return {"code": f"print(sum(range({rng.randint(10, 10_000)})))\nprint('done')", "timeout": 2.5}


def _result(rng, name, arguments):
    if name == "get_weather":
        days = [{"day": d, "high": rng.randint(-5, 35), "sky": rng.choice(["clear", "rain", "cloudy"])}
                for d in range(arguments["days"])]
        return json.dumps({"city": arguments["city"], "forecast": days}, ensure_ascii=False)
    if name == "search_docs":
        return json.dumps({"hits": [{"title": prose(rng, 1)[:40], "snippet": prose(rng, 2)} for _ in range(3)]})
    return f"{rng.randint(0, 10**8)}\ndone"


# Tool calls per round: rounds of 4, 5, 6 and 5 turns, 20 in all.
CALLS_PER_ROUND = (1, 2, 3, 2)


def conversation(seed, calls_per_round=CALLS_PER_ROUND):
    """A system prompt and a round of 3 + n turns for each n of `calls_per_round` (20 turns
    by default); the last turn is the model's answer."""
    rng = random.Random(seed)
    turns = [("system", "You are a careful assistant with tools. " + prose(rng, 2))]
    for count in calls_per_round:
        turns.append(("user", prose(rng, rng.randint(1, 3)) + " Can you check this for me?"))
        calls = [(name, tool_arguments(rng, name)) for name in rng.sample([t["name"] for t in TOOLS], count)]
        turns.append(("assistant", prose(rng, rng.randint(2, 5)), None, calls))
        turns.extend(("tool", _result(rng, name, arguments)) for name, arguments in calls)
        turns.append(("assistant", prose(rng, rng.randint(2, 4)), prose(rng, rng.randint(2, 6)), []))
    return turns


def our_messages(turns, tools=None):
    """The conversation as the package's messages; the tool results carry the ids of their
    calls."""

    def message(kind, content, tool_call_id=None):
        metadata = MessageMetadata(tool_call_id=tool_call_id) if tool_call_id else None
        return Message(content, Author(kind), message_metadata=metadata)

    out = []
    rest = turns
    if turns and turns[0][0] == "system":
        out.append(message(AuthorKind.System, Text(turns[0][1])))
        rest = turns[1:]
    if tools:
        specs = [ToolSpecJson("function", t["name"], t["description"], t["parameters"]) for t in tools]
        out.append(message(AuthorKind.System, ToolDeclareJson(specs)))
    calls = 0
    answered = 0
    for turn in rest:
        role = turn[0]
        if role == "system":
            out.append(message(AuthorKind.System, Text(turn[1])))
        elif role == "user":
            out.append(message(AuthorKind.User, Text(turn[1])))
        elif role == "tool":
            answered += 1
            out.append(message(AuthorKind.Tool, Text(turn[1]), tool_call_id=f"call_{answered}"))
        else:
            _, reasoning, content, tool_calls = turn
            if reasoning is not None:
                out.append(message(AuthorKind.Model, Thinking(reasoning)))
            if content:
                out.append(message(AuthorKind.Model, Text(content)))
            for name, arguments in tool_calls:
                calls += 1
                args = [ToolArg(k, json.dumps(v, ensure_ascii=False)) for k, v in arguments.items()]
                call = StructuredToolCall(name, args, tool_call_id=f"call_{calls}")
                out.append(message(AuthorKind.Model, InvokeTool(call)))
    return out


def template_messages(turns, calls_content=""):
    """The conversation as chat-template message dicts. `calls_content` is the content of a
    model turn that only calls tools (the DeepSeek V3 template reads calls only when the
    content is None; the Qwen 3 template needs a string)."""
    out = []
    for turn in turns:
        if turn[0] != "assistant":
            out.append({"role": turn[0], "content": turn[1]})
            continue
        _, reasoning, content, tool_calls = turn
        m = {"role": "assistant", "content": content if content is not None else calls_content}
        if reasoning is not None:
            m["reasoning_content"] = reasoning
        if tool_calls:
            m["tool_calls"] = [
                {"type": "function",
                 "function": {"name": n, "arguments": json.dumps(a, ensure_ascii=False)}}
                for n, a in tool_calls
            ]
        out.append(m)
    return out


def template_tools(tools):
    return [{"type": "function", "function": t} for t in tools]


def tool_conversation_messages(turns):
    """`our_messages` with the tools declared: a conversation's messages from its turns (a
    plain function, so that worker processes can be sent it)."""
    return our_messages(turns, TOOLS)
