"""GptOss completion prompts against the `openai-harmony` package, which renders the same
format.

Each conversation is written once, neutrally, and turned into both libraries' messages.
Where this renderer deliberately writes something else than the package, the difference
is listed in DELIBERATE_DIFFERENCES with its reason and a rule that turns the package's
prompt text into this renderer's; every case names the differences it meets (a rule that
changes nothing for a case, or changes a case that does not name it, fails the test).
Everything else must be the same token ids.

The package reads the o200k vocabulary from the folder named by TIKTOKEN_ENCODINGS_BASE
(its local-file mechanism; it cannot download here): the shared vocabulary folder beside
the repository, or else the package data copy of this repository.
"""

import json
import re
from pathlib import Path

import openai_harmony as oh
import pytest
import torch  # noqa: F401

from renderer_support import call, declare, ids_of, model, system, tool_result, user
from druvo_renderers.chat import Text, Thinking, ToolError
from druvo_renderers.renderers import GptOss

ROOT = Path(__file__).resolve().parents[2]
VOCAB_DIRS = [ROOT.parent / "shared" / "vocab", ROOT / "python" / "druvo_renderers" / "data"]
VOCAB_FILE = "o200k_base.tiktoken"


@pytest.fixture(scope="module")
def encoding(tmp_path_factory):
    folder = next((d for d in VOCAB_DIRS if (d / VOCAB_FILE).is_file()), None)
    if folder is None:
        pytest.skip(f"no {VOCAB_FILE} in {' or '.join(map(str, VOCAB_DIRS))}")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TIKTOKEN_ENCODINGS_BASE", str(folder))
        patch.setenv("TIKTOKEN_RS_CACHE_DIR", str(tmp_path_factory.mktemp("tiktoken-cache")))
        yield oh.load_harmony_encoding(oh.HarmonyEncodingName.HARMONY_GPT_OSS)


# --- The deliberate differences -----------------------------------------------------------


def split_messages(text):
    """The prompt's messages, each starting with "<|start|>"; the last one is the bare
    "<|start|>assistant" that opens the reply."""
    return ["<|start|>" + m for m in text.split("<|start|>")[1:]]


def model_turns(messages):
    """Runs of consecutive assistant messages (before the reply opening) as index lists."""
    turns, current = [], []
    for i, m in enumerate(messages[:-1]):
        if m.startswith("<|start|>assistant"):
            current.append(i)
        elif current:
            turns.append(current)
            current = []
    if current:
        turns.append(current)
    return turns


def is_call(message):
    return message.startswith("<|start|>assistant to=functions.")


def channel_of(message):
    return message.split("<|channel|>", 1)[1].split("<|message|>", 1)[0] if "<|channel|>" in message else ""


def keep_thinking_of_calls_after_the_last_answer(text):
    messages = split_messages(text)
    turns = model_turns(messages)
    with_calls = [any(is_call(messages[i]) for i in turn) for turn in turns]
    answered = [t for t, called in enumerate(with_calls) if not called]
    last_answer = answered[-1] if answered else None
    dropped = set()
    for t, turn in enumerate(turns):
        if not (with_calls[t] and (last_answer is None or t >= last_answer)):
            dropped.update(i for i in turn if channel_of(messages[i]) == "analysis")
    return "".join(m for i, m in enumerate(messages) if i not in dropped)


def empty_final_for_an_unanswered_turn(text):
    messages = split_messages(text)
    for turn in reversed(model_turns(messages)):
        if not any(is_call(messages[i]) or channel_of(messages[i]) == "final" for i in turn):
            messages.insert(turn[-1] + 1, "<|start|>assistant<|channel|>final<|message|><|end|>")
    return "".join(messages)


def tool_results_as_json_strings(text):
    pattern = re.compile(r"(<\|start\|>functions\.\S+ to=assistant<\|channel\|>commentary<\|message\|>)(.*?)(<\|end\|>)",
                         re.DOTALL)
    return pattern.sub(lambda m: m[1] + json.dumps(m[2], ensure_ascii=False) + m[3], text)


def blank_line_after_instructions_alone(text):
    pattern = re.compile(r"(<\|start\|>developer<\|message\|># Instructions\n\n(?:(?!# Tools).)*?)(<\|end\|>)",
                         re.DOTALL)
    return pattern.sub(lambda m: m[1] + "\n\n" + m[2], text)


def comma_after_default_comments(text):
    return re.sub(r"^([^/\n].*, // default: .*)$", r"\1,", text, flags=re.MULTILINE)


# name -> (reason, rule turning the package's prompt text into this renderer's); the rules
# run in this order.
DELIBERATE_DIFFERENCES = {
    "a turn without an answer or a call writes an empty final message": (
        "a model turn without tool calls always writes a final message, an empty one when it holds only "
        "thinking (which the history drops), so that the turn keeps its place in the history",
        empty_final_for_an_unanswered_turn,
    ),
    "history keeps only the thinking of tool calls after the last answer": (
        "a model turn's analysis stays in the history only while it led to tool calls that follow the last "
        "answered turn; the package keeps every analysis message unless the conversation ends with a final "
        "answer (its own drop rule is switched off in this test so that this rule can be applied)",
        keep_thinking_of_calls_after_the_last_answer,
    ),
    "tool results are JSON string literals": (
        "a tool result's text is written as a JSON string literal, so that any text, JSON or not, reaches the "
        "model in one unambiguous form",
        tool_results_as_json_strings,
    ),
    "instructions alone end with a blank line": (
        "the instructions section always ends with two line feeds, also when no tools section follows",
        blank_line_after_instructions_alone,
    ),
    "a default comment ends with a comma": (
        "every member line of a tool's parameters ends with a comma, the ones with a default comment included",
        comma_after_default_comments,
    ),
}


# --- Conversations ---------------------------------------------------------------------

WEATHER = {
    "type": "object",
    "properties": {
        "location": {"type": "string", "description": "The city, e.g. Zürich"},
        "unit": {"type": "string", "enum": ["celsius", "fahrenheit"], "default": "celsius"},
        "days": {"type": "integer", "description": "How many days", "default": 1},
        "hourly": {"type": "boolean"},
    },
    "required": ["location"],
}
SEARCH = {
    "type": "object",
    "properties": {
        "query": {"type": "string"},
        "tags": {"type": "array", "items": {"type": "string"}},
        "limit": {"type": ["number", "null"]},
        "cursor": {"type": "string", "nullable": True},
    },
    "required": ["query", "tags"],
}
TOOLS = [("get_weather", "Gets the weather for a city", WEATHER), ("search", "", SEARCH), ("now", "Current time", None)]
PLAIN_TOOLS = [("search", "Searches the web", SEARCH)]

# Steps: ("instructions", text), ("tools", [(name, description, parameters or None)]),
# ("user", text), ("think", text), ("final", text), ("preamble", text) (a model text in a
# turn that calls tools), ("call", name, arguments), ("result", name, text),
# ("error", name, text).
# (name, effort, date, identity, steps, differences met)
CASES = [
    ("a user message, low effort", "low", "2025-01-02", None, [("user", "Hello!")], set()),
    ("instructions, medium effort, own identity", "medium", "2024-12-31", "You are a weather bot.",
     [("instructions", "Answer in one sentence."), ("user", "Is it cold in Oslo?")],
     {"instructions alone end with a blank line"}),
    ("instructions, tools, analysis, a call and its result", "high", "2025-03-04", None,
     [("instructions", "Be precise.\nUse metric units."), ("tools", TOOLS), ("user", "Weather in Zürich?"),
      ("think", "I should look it up."), ("call", "get_weather", {"location": "Zürich", "days": 2}),
      ("result", "get_weather", '{"temp": 18, "sky": "clear"}')],
     {"tool results are JSON string literals", "a default comment ends with a comma"}),
    ("tools alone, a preamble, a call, its result and a final answer", "medium", "2025-01-02", None,
     [("tools", PLAIN_TOOLS), ("user", "Find the paper."), ("preamble", "Let me search."),
      ("call", "search", {"query": "harmony format", "tags": ["nlp", "llm"], "limit": None}),
      ("result", "search", "3 results"), ("think", "The first one fits."), ("final", "It is the first result."),
      ("user", "Thanks! Anything newer?")],
     {"tool results are JSON string literals", "history keeps only the thinking of tool calls after the last answer"}),
    ("analysis and final channels over several turns", "high", "2025-01-02", None,
     [("user", "2 + 2?"), ("think", "Easy."), ("final", "4"), ("user", "And 3 + 3?"), ("think", "Also easy."),
      ("final", "6"), ("user", "Now 4 + 4?")],
     {"history keeps only the thinking of tool calls after the last answer"}),
    ("a turn that only thought", "low", "2025-01-02", None,
     [("user", "Think about it."), ("think", "Hmm."), ("user", "Well?")],
     {"history keeps only the thinking of tool calls after the last answer",
      "a turn without an answer or a call writes an empty final message"}),
    ("calls after an answer keep their thinking; an error result", "medium", "2025-01-02", None,
     [("instructions", "Be brief."), ("tools", TOOLS), ("user", "Hi"), ("think", "Greet."), ("final", "Hello!"),
      ("user", "Time and weather in Rome?"), ("think", "Two calls."), ("call", "now", {}),
      ("call", "get_weather", {"location": "Rome", "unit": "celsius", "hourly": True}),
      ("result", "now", "12:00"), ("error", "get_weather", "service unavailable"), ("think", "Retry weather."),
      ("call", "get_weather", {"location": "Rome"})],
     {"history keeps only the thinking of tool calls after the last answer", "tool results are JSON string literals",
      "a default comment ends with a comma"}),
]


def harmony_messages(steps, effort, date, identity):
    content = oh.SystemContent.new().with_reasoning_effort(oh.ReasoningEffort(effort.capitalize()))
    content = content.with_conversation_start_date(date)
    if identity is not None:
        content = content.with_model_identity(identity)
    out = [oh.Message.from_role_and_content(oh.Role.SYSTEM, content)]
    developer = None
    for step in steps:
        kind, *rest = step
        if kind == "instructions":
            developer = (developer or oh.DeveloperContent.new()).with_instructions(rest[0])
        elif kind == "tools":
            tools = [oh.ToolDescription.new(name, description, parameters=parameters)
                     for name, description, parameters in rest[0]]
            developer = (developer or oh.DeveloperContent.new()).with_function_tools(tools)
    if developer is not None:
        out.append(oh.Message.from_role_and_content(oh.Role.DEVELOPER, developer))
    for step in steps:
        kind, *rest = step
        if kind == "user":
            out.append(oh.Message.from_role_and_content(oh.Role.USER, rest[0]))
        elif kind in ("think", "final", "preamble"):
            channel = {"think": "analysis", "final": "final", "preamble": "commentary"}[kind]
            out.append(oh.Message.from_role_and_content(oh.Role.ASSISTANT, rest[0]).with_channel(channel))
        elif kind == "call":
            name, arguments = rest
            out.append(oh.Message.from_role_and_content(oh.Role.ASSISTANT, json.dumps(arguments, ensure_ascii=False))
                       .with_channel("commentary").with_recipient(f"functions.{name}").with_content_type("json"))
        elif kind in ("result", "error"):
            name, text = rest
            out.append(oh.Message.from_author_and_content(oh.Author.new(oh.Role.TOOL, f"functions.{name}"), text)
                       .with_recipient("assistant").with_channel("commentary"))
    return out


def our_messages(steps):
    tools = [declare(*[(name, description, parameters if parameters is not None else {})
                       for name, description, parameters in step[1]]) for step in steps if step[0] == "tools"]
    out = list(tools)
    for step in steps:
        kind, *rest = step
        if kind == "instructions":
            out.append(system(rest[0]))
        elif kind == "user":
            out.append(user(rest[0]))
        elif kind == "think":
            out.append(model(Thinking(rest[0])))
        elif kind in ("final", "preamble"):
            out.append(model(Text(rest[0])))
        elif kind == "call":
            name, arguments = rest
            out.append(call(name, [(k, json.dumps(v, ensure_ascii=False)) for k, v in arguments.items()]))
        elif kind == "result":
            out.append(tool_result(rest[1], name=rest[0]))
        elif kind == "error":
            out.append(tool_result(ToolError(rest[1]), name=rest[0]))
    return out


def test_every_difference_is_met_by_a_case():
    met = set().union(*(case[-1] for case in CASES))
    assert met == set(DELIBERATE_DIFFERENCES)


@pytest.mark.parametrize("name, effort, date, identity, steps, differences", CASES, ids=[c[0] for c in CASES])
def test_completion_prompt(encoding, name, effort, date, identity, steps, differences):
    assert differences <= set(DELIBERATE_DIFFERENCES)
    conversation = oh.Conversation.from_messages(harmony_messages(steps, effort, date, identity))
    theirs = encoding.render_conversation_for_completion(
        conversation, oh.Role.ASSISTANT, oh.RenderConversationConfig(auto_drop_analysis=False))
    ours = ids_of(GptOss(effort, date, identity).render_for_completion(our_messages(steps))[0])

    text = encoding.decode_utf8(theirs)
    assert encoding.encode(text, allowed_special="all") == theirs  # the text form loses nothing
    met = set()
    for difference, (_, rule) in DELIBERATE_DIFFERENCES.items():
        changed = rule(text)
        if changed != text:
            met.add(difference)
        text = changed
    assert met == differences
    expected = encoding.encode(text, allowed_special="all")
    if ours != expected:
        first = next((i for i, (a, b) in enumerate(zip(ours, expected)) if a != b), min(len(ours), len(expected)))
        pytest.fail(f"first difference at token {first}:\nours:     {encoding.decode_utf8(ours[first:first + 30])!r}"
                    f"\nexpected: {encoding.decode_utf8(expected[first:first + 30])!r}")
    if not differences:
        assert ours == theirs
