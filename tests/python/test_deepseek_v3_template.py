"""DeepSeek V3 completion prompts against the published DeepSeek V3 chat template.

The template (peers/deepseek_v3.chat_template.jinja in the shared folder next to the
checkout) is rendered with `jinja2` the way chat templates are rendered by their
publisher's library (blocks trimmed), with the generation prompt, and its text encoded
with the `tokenizers` package from peers/deepseek_v3.tokenizer.json.gz. `DeepSeekV3()`
must give the same ids for the same conversation, except where its rules deliberately
differ from the template: DIFFERENCES names each difference and why, and every case that
shows one lists the exact changes of the template's text that give the renderer's ids.
"""

import json

import jinja2
import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    InvokeTool,
    Message,
    StructuredToolCall,
    Text,
    Thinking,
    ToolArg,
)
from druvo_renderers.renderers import DeepSeekV3
from peers import peer_file, peer_tokenizer
from renderer_support import ids_of
BOS = "<｜begin▁of▁sentence｜>"
EOS = "<｜end▁of▁sentence｜>"
USER = "<｜User｜>"
ASSISTANT = "<｜Assistant｜>"
CALLS_BEGIN, CALLS_END = "<｜tool▁calls▁begin｜>", "<｜tool▁calls▁end｜>"
CALL_BEGIN, CALL_END = "<｜tool▁call▁begin｜>", "<｜tool▁call▁end｜>"
OUTPUTS_BEGIN, OUTPUTS_END = "<｜tool▁outputs▁begin｜>", "<｜tool▁outputs▁end｜>"
OUTPUT_BEGIN, OUTPUT_END = "<｜tool▁output▁begin｜>", "<｜tool▁output▁end｜>"
# Where the renderer encodes two texts one after the other (each on its own), a change
# writes this mark between them; the template's text is encoded piece by piece there.
PIECE_BREAK = "\x00"

DIFFERENCES = {
    "assistant marker after tool outputs": (
        "The completion prompt always ends by opening the model's turn, also right after tool outputs, so that "
        "the parser always starts inside that turn; the template writes no marker after tool outputs."
    ),
    "tool-call group closed once": (
        "The renderer closes a group of tool calls (and the model's turn) once, after its last call. The "
        "template closes it after every call except the conversation's very first, so a turn with one call "
        "stays open and a turn with three calls is closed twice."
    ),
    "every tool-call turn opens its group": (
        "The renderer opens every group of tool calls (after the turn marker when the turn is new). The "
        "template opens a group only before the conversation's first call and writes every later call as a "
        "continuation after a newline."
    ),
    "every tool-output group opens": (
        "The renderer opens every group of tool outputs. The template opens only the conversation's first "
        "group and starts every later group with a newline."
    ),
    "tool-output group closed before tool calls": (
        "The renderer closes a group of tool outputs whatever follows it. The template closes it only before a "
        "text reply (or at the end), not before further tool calls."
    ),
    "system texts in place": (
        "The renderer writes every message in conversation order, a system text as it is, encoded on its own. "
        "The template gathers all system texts at the front and joins them with a blank line."
    ),
    "reasoning kept before tool calls": (
        "The renderer keeps the reasoning of a model turn that goes on to call tools, as the plain text "
        "<think>...</think> (the V3 vocabulary has no reasoning tokens), so the calls keep their context. The "
        "template has no reasoning."
    ),
}


# --- One conversation, two forms ----------------------------------------------------------
#
# A conversation is a list of turns: ("system", text), ("user", text), ("tool", text) or
# ("assistant", reasoning or None, content or None, [(tool name, arguments dict), ...]).
# The template takes an assistant turn's tool calls only when it has no content.


def our_messages(turns):
    kinds = {"system": AuthorKind.System, "user": AuthorKind.User, "tool": AuthorKind.Tool}
    out = []
    for turn in turns:
        if turn[0] != "assistant":
            out.append(Message(Text(turn[1]), Author(kinds[turn[0]])))
            continue
        _, reasoning, content, tool_calls = turn
        if reasoning is not None:
            out.append(Message(Thinking(reasoning), Author(AuthorKind.Model)))
        if content is not None:
            out.append(Message(Text(content), Author(AuthorKind.Model)))
        for name, arguments in tool_calls:
            args = [ToolArg(k, json.dumps(v, ensure_ascii=False)) for k, v in arguments.items()]
            out.append(Message(InvokeTool(StructuredToolCall(name, args)), Author(AuthorKind.Model)))
    return out


def template_messages(turns):
    out = []
    for turn in turns:
        if turn[0] != "assistant":
            out.append({"role": turn[0], "content": turn[1]})
            continue
        _, _, content, tool_calls = turn
        m = {"role": "assistant", "content": content}
        if tool_calls:
            m["tool_calls"] = [{"type": "function", "function": {"name": n, "arguments": json.dumps(a, ensure_ascii=False)}}
                               for n, a in tool_calls]
        out.append(m)
    return out


@pytest.fixture(scope="module")
def peers():
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True)
    template = env.from_string(peer_file("deepseek_v3.chat_template.jinja").read_text(encoding="utf-8"))
    return template, peer_tokenizer("deepseek_v3")


def template_text(template, turns):
    return template.render(messages=template_messages(turns), bos_token=BOS, add_generation_prompt=True)


def peer_ids(peer, text):
    return [i for piece in text.split(PIECE_BREAK) for i in peer.encode(piece, add_special_tokens=False).ids]


def our_ids(turns):
    spans, _ = DeepSeekV3().render_for_completion(our_messages(turns))
    return ids_of(spans)


# --- The conversations ----------------------------------------------------------------------

SYSTEM = ("system", "You are a helpful assistant.\nAnswer in English.")
ASK = ("user", "Weather and time in Paris?")
WEATHER = ("get_weather", {"city": "Paris", "days": {"n": 3, "hourly": [True, False]}})
TIME = ("get_time", {})
NEWS = ("get_news", {"topic": "météo", "limit": 2.5})
TWO_CALLS = ("assistant", None, None, [WEATHER, TIME])
TWO_OUTPUTS = [("tool", "22C, sunny"), ("tool", "14:05")]
ANSWER = ("assistant", None, "It is 22°C and sunny in Paris at 14:05. 🌤", [])
AGAIN = ("user", "And tomorrow?")
CALL = f"{CALL_BEGIN}function<｜tool▁sep｜>"
CLOSE = f"```{CALL_END}"

# (label, turns, [(difference, old text, new text), ...]): each change replaces the one
# occurrence of its old text in the template's text (None: appends), in order.
CASES = [
    ("empty", [], []),
    ("user", [("user", "Hi")], []),
    ("system and user", [SYSTEM, ("user", "Hi")], []),
    ("multi-turn", [SYSTEM, ("user", "Hi"), ("assistant", None, "Hello! How can I help?", []),
                    ("user", "Tell me a joke."), ("assistant", None, "Why did the chicken cross the road?", []),
                    ("user", "Why?")], []),
    ("reasoning before a reply is dropped", [("user", "Hi"), ("assistant", "Greet back.", "Hello", []), AGAIN], []),
    ("scripts and white space", [("system", "  Réponds en français.\n\n"), ("user", "中文 テキスト\t\r\n  123 "),
                                 ("assistant", None, "  ok\n", []), ("user", "😀👍🏽")], []),
    ("tool calls, outputs and the answer", [SYSTEM, ASK, TWO_CALLS, *TWO_OUTPUTS, ANSWER, AGAIN], []),
    ("ends with tool outputs", [SYSTEM, ASK, TWO_CALLS, *TWO_OUTPUTS], [
        ("assistant marker after tool outputs", None, ASSISTANT),
    ]),
    ("one tool call", [ASK, ("assistant", None, None, [WEATHER]), ("tool", "22C"), ANSWER, AGAIN], [
        ("tool-call group closed once", CLOSE, f"{CLOSE}{CALLS_END}{EOS}"),
    ]),
    ("three tool calls", [ASK, ("assistant", None, None, [WEATHER, TIME, NEWS]), *TWO_OUTPUTS, ("tool", "none"),
                          ANSWER], [
        ("tool-call group closed once", f"{CLOSE}{CALLS_END}{EOS}\n{CALL}get_news", f"{CLOSE}\n{CALL}get_news"),
    ]),
    ("second tool-call turn", [ASK, TWO_CALLS, *TWO_OUTPUTS, ANSWER, AGAIN, ("assistant", None, None, [NEWS, TIME]),
                               ("tool", "rain"), ("tool", "09:00"), ("assistant", None, "Rain at nine.", []),
                               ("user", "Thanks")], [
        ("every tool-call turn opens its group", f"And tomorrow?\n{CALL}", f"And tomorrow?{ASSISTANT}{CALLS_BEGIN}{CALL}"),
        ("tool-call group closed once", f"{CLOSE}{CALLS_END}{EOS}\n{CALL}get_time", f"{CLOSE}\n{CALL}get_time"),
        ("every tool-output group opens", f"{EOS}\n{OUTPUT_BEGIN}", f"{EOS}{OUTPUTS_BEGIN}{OUTPUT_BEGIN}"),
    ]),
    ("tool calls right after tool outputs", [ASK, TWO_CALLS, *TWO_OUTPUTS, ("assistant", None, None, [NEWS, TIME]),
                                             ("tool", "rain"), ("tool", "09:00"), ANSWER], [
        ("tool-output group closed before tool calls", f"14:05{OUTPUT_END}", f"14:05{OUTPUT_END}{OUTPUTS_END}"),
        ("every tool-call turn opens its group", f"{OUTPUTS_END}\n{CALL}", f"{OUTPUTS_END}{CALLS_BEGIN}{CALL}"),
        ("tool-call group closed once", f"{CLOSE}{CALLS_END}{EOS}\n{CALL}get_time", f"{CLOSE}\n{CALL}get_time"),
        ("every tool-output group opens", f"{EOS}\n{OUTPUT_BEGIN}", f"{EOS}{OUTPUTS_BEGIN}{OUTPUT_BEGIN}"),
    ]),
    ("two system texts", [("system", "You are terse."), ("system", "Answer in English."), ("user", "Hi")], [
        ("system texts in place", "You are terse.\n\nAnswer in English.", f"You are terse.{PIECE_BREAK}Answer in English."),
    ]),
    ("a system text later on", [SYSTEM, ("user", "Hi"), ("assistant", None, "Hello", []),
                                ("system", "Be brief from now on."), ("user", "Why?")], [
        ("system texts in place", "\n\nBe brief from now on.", ""),
        ("system texts in place", f"Hello{EOS}", f"Hello{EOS}Be brief from now on."),
    ]),
    ("reasoning before tool calls", [ASK, ("assistant", "I need the weather and the time.", None, [WEATHER, TIME]),
                                     *TWO_OUTPUTS, ANSWER, AGAIN], [
        ("reasoning kept before tool calls", f"{ASSISTANT}{CALLS_BEGIN}",
         f"{ASSISTANT}<think>I need the weather and the time.</think>{CALLS_BEGIN}"),
    ]),
]


def test_every_difference_is_shown_by_a_case():
    shown = {name for _, _, changes in CASES for name, _, _ in changes}
    assert shown == set(DIFFERENCES)


@pytest.mark.parametrize("label, turns, changes", CASES, ids=[c[0] for c in CASES])
def test_completion_prompt_matches_the_template(peers, label, turns, changes):
    template, peer = peers
    text = template_text(template, turns)
    ours = our_ids(turns)
    if not changes:
        assert ours == peer_ids(peer, text)
        return
    # The template's own text differs from the renderer's ids ...
    assert ours != peer_ids(peer, text)
    # ... by exactly the listed changes.
    for name, old, new in changes:
        assert name in DIFFERENCES
        if old is None:
            text += new
        else:
            assert text.count(old) == 1, (name, old)
            text = text.replace(old, new)
    assert ours == peer_ids(peer, text)
