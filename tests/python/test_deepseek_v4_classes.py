"""The DeepSeek V4-family renderer classes `DeepSeekV4` and `DeepSeekV41`: how the
reasoning effort, its profile and the thinking mode reach the completion prompt, the
option checks, pickling, and replies rendered for training then parsed back through the
parser that `render_for_completion` returns. Both run on the real DeepSeek vocabularies."""

import re
import pickle
import sys

import pytest
import torch  # noqa: F401

from renderer_support import (
    ANSWER,
    ASK,
    DECLARATION,
    RESULTS,
    assert_renderer_class,
    call,
    ids_of,
    layout,
    msg,
    prompt,
    sampled_reply,
    user,
)
from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    EncodedTextTokenSpan,
    InvokeTool,
    MessageChannel,
    ModelEndSampling,
    Text,
    Thinking,
    TokenSpan,
)
from druvo_renderers.renderers import DeepSeekV4, DeepSeekV41
from druvo_renderers.tokenizers import DeepSeekV4Tokenizer, DeepSeekV41Tokenizer
from thread_binding import assert_renderers_stay_on_their_thread

ABSOLUTE_MAXIMUM = ("Reasoning Effort: Absolute maximum with no shortcuts permitted.", 476)
BEYOND_MAXIMUM = ("Reasoning Effort: Beyond maximum \u2014 exhaustive, relentless, and uncompromising.", 528)


def numeric(level):
    text = f"Reasoning Effort: {level} (range 1-100, the higher the value, the more thorough the reasoning)"
    return (text, len(text) + 2)


class Effort:
    """An object with an integer form only through `__index__`."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __eq__(self, other):
        return isinstance(other, Effort) and other.value == self.value


# --- Classes, constructors and presets ---------------------------------------------------


def test_class_surface():
    assert_renderer_class(
        DeepSeekV4, '(reasoning_effort=None, reasoning_effort_profile="official", thinking_mode="thinking")', ["chat"]
    )
    assert_renderer_class(DeepSeekV41, '(reasoning_effort=None, thinking_mode="thinking")', ["chat"])
    # The DeepSeek step registers the V4 classes after the parser class.
    names = list(native.__all__)
    assert names.index("_DeepSeekParser") < names.index("DeepSeekV4") == names.index("DeepSeekV41") - 1


# Every way of making a renderer: its `__reduce__` arguments, then what the completion
# prompt of one user message shows: the preamble after "begin_of_sentence" (its first
# line and its length in bytes, or None) and the think marker that opens the model turn.
# V4.1 in thinking mode writes "System" before the preamble.
CONSTRUCTIONS = [
    ("V4()", lambda: DeepSeekV4(), (None, "official", "thinking"), None, "<think>"),
    ("V4(low)", lambda: DeepSeekV4("low"), ("low", "official", "thinking"), None, "<think>"),
    ("V4(high)", lambda: DeepSeekV4("high"), ("high", "official", "thinking"), ABSOLUTE_MAXIMUM, "<think>"),
    ("V4(max)", lambda: DeepSeekV4(reasoning_effort="max"), ("max", "official", "thinking"), BEYOND_MAXIMUM,
     "<think>"),
    ("V4(None, preview)", lambda: DeepSeekV4(None, "preview"), (None, "preview", "thinking"), None, "<think>"),
    ("V4(high, preview)", lambda: DeepSeekV4("high", reasoning_effort_profile="preview"),
     ("high", "preview", "thinking"), None, "<think>"),
    ("V4(max, preview)", lambda: DeepSeekV4("max", "preview"), ("max", "preview", "thinking"), ABSOLUTE_MAXIMUM,
     "<think>"),
    # The preamble belongs to thinking mode only.
    ("V4(max, chat)", lambda: DeepSeekV4("max", thinking_mode="chat"), ("max", "official", "chat"), None,
     "</think>"),
    ("V4(max, preview, chat)", lambda: DeepSeekV4("max", "preview", "chat"), ("max", "preview", "chat"), None,
     "</think>"),
    ("V4.chat", DeepSeekV4.chat, (None, "official", "chat"), None, "</think>"),
    ("V41()", lambda: DeepSeekV41(), (None, "thinking"), numeric(75), "<think>"),
    ("V41(None)", lambda: DeepSeekV41(None), (None, "thinking"), numeric(75), "<think>"),
    ("V41(low)", lambda: DeepSeekV41("low"), ("low", "thinking"), numeric(50), "<think>"),
    ("V41(high)", lambda: DeepSeekV41(reasoning_effort="high"), ("high", "thinking"), numeric(75), "<think>"),
    ("V41(max)", lambda: DeepSeekV41("max"), ("max", "thinking"), numeric(100), "<think>"),
    ("V41(1)", lambda: DeepSeekV41(1), (1, "thinking"), numeric(1), "<think>"),
    ("V41(100)", lambda: DeepSeekV41(100), (100, "thinking"), numeric(100), "<think>"),
    ("V41(True)", lambda: DeepSeekV41(True), (True, "thinking"), numeric(1), "<think>"),
    ("V41(__index__ 42)", lambda: DeepSeekV41(Effort(42)), (Effort(42), "thinking"), numeric(42), "<think>"),
    ("V41(max, chat)", lambda: DeepSeekV41("max", "chat"), ("max", "chat"), None, "</think>"),
    ("V41(7, chat)", lambda: DeepSeekV41(7, thinking_mode="chat"), (7, "chat"), None, "</think>"),
    ("V41.chat", DeepSeekV41.chat, (None, "chat"), None, "</think>"),
]
CONSTRUCTION_IDS = [case[0] for case in CONSTRUCTIONS]


def prompt_parts(renderer):
    """The completion prompt of one user message split at its fixed points: the
    specials before the preamble, the preamble text, and the tail."""
    ids = ids_of(renderer.render_for_completion([user("Hi")])[0])
    tokenizer = renderer.tokenizer
    user_at = ids.index(tokenizer.encode_special("User"))
    head = [t for t in ids[:user_at] if tokenizer.is_special_token(t)]
    preamble = tokenizer.decode([t for t in ids[:user_at] if not tokenizer.is_special_token(t)])
    return layout(tokenizer, head), preamble, layout(tokenizer, ids[user_at:])


@pytest.mark.parametrize("label, make, options, preamble, marker", CONSTRUCTIONS, ids=CONSTRUCTION_IDS)
def test_construction(label, make, options, preamble, marker):
    renderer = make()
    v41 = label.startswith("V41")
    cls, tokenizer_class = (DeepSeekV41, DeepSeekV41Tokenizer) if v41 else (DeepSeekV4, DeepSeekV4Tokenizer)
    assert type(renderer) is cls
    assert renderer.__reduce__() == (cls, options)
    assert type(renderer.tokenizer) is tokenizer_class
    assert renderer.stop() == [renderer.tokenizer.encode_special("end_of_sentence")]

    head, text, tail = prompt_parts(renderer)
    thinking = marker == "<think>"
    assert head == ("[begin_of_sentence][System]" if v41 and thinking else "[begin_of_sentence]")
    if preamble is None:
        assert text == ""
    else:
        first_line, size = preamble
        assert text.split("\n")[0] == first_line
        assert len(text.encode("utf-8")) == size
        assert text.endswith("\n\n")
    assert tail == f"[User]Hi[Assistant][{marker}]"


def test_each_renderer_gets_its_own_tokenizer_object_on_the_shared_tokenizer():
    for make, tokenizer_class in [(DeepSeekV4, DeepSeekV4Tokenizer), (DeepSeekV41, DeepSeekV41Tokenizer)]:
        renderer = make()
        standalone = tokenizer_class()
        assert renderer.tokenizer is renderer.tokenizer
        assert renderer.tokenizer is not standalone and renderer.tokenizer is not make().tokenizer
        text = "V4 writes <｜DSML｜invoke and <think> as text"
        assert renderer.tokenizer.encode_ordinary(text) == standalone.encode_ordinary(text)


def test_v41_keeps_the_effort_object_it_was_given():
    effort = Effort(60)
    before = sys.getrefcount(effort)
    renderer = DeepSeekV41(effort)
    assert renderer.__reduce__()[1][0] is effort
    assert sys.getrefcount(effort) == before + 1
    del renderer
    assert sys.getrefcount(effort) == before
    # A refused effort is not kept.
    refused = Effort(0)
    before = sys.getrefcount(refused)
    with pytest.raises(ValueError):
        DeepSeekV41(refused)
    assert sys.getrefcount(refused) == before


EFFORT_ERROR = "reasoning_effort must be an int in 1..=100 or one of low/high/max"


@pytest.mark.parametrize(
    "make, message",
    [
        # Efforts are exact, case-sensitive names of the profile.
        (lambda: DeepSeekV4("low", "preview"), 'unsupported DeepSeek V4 reasoning effort "low"'),
        (lambda: DeepSeekV4("High"), 'unsupported DeepSeek V4 reasoning effort "High"'),
        (lambda: DeepSeekV4("medium", thinking_mode="chat"), 'unsupported DeepSeek V4 reasoning effort "medium"'),
        (lambda: DeepSeekV4(" max"), 'unsupported DeepSeek V4 reasoning effort " max"'),
        (lambda: DeepSeekV4("max\n\"x\\"), 'unsupported DeepSeek V4 reasoning effort "max\\n\\"x\\\\"'),
        (lambda: DeepSeekV4(""), 'unsupported DeepSeek V4 reasoning effort ""'),
        # The profile is checked first, then the mode, then the effort.
        (lambda: DeepSeekV4(reasoning_effort_profile="beta", thinking_mode="x"),
         "reasoning_effort_profile must be 'official' or 'preview', got \"beta\""),
        (lambda: DeepSeekV4("bogus", "Official"),
         "reasoning_effort_profile must be 'official' or 'preview', got \"Official\""),
        (lambda: DeepSeekV4("bogus", thinking_mode="Chat"), "thinking_mode must be 'thinking' or 'chat', got \"Chat\""),
        (lambda: DeepSeekV4(thinking_mode="a\t\r\0\u0301\u200b"),
         "thinking_mode must be 'thinking' or 'chat', got \"a\\t\\r\\0\\u{301}\\u{200b}\""),
        (lambda: DeepSeekV41(0, "x"), "thinking_mode must be 'thinking' or 'chat', got \"x\""),
        (lambda: DeepSeekV41(thinking_mode=""), "thinking_mode must be 'thinking' or 'chat', got \"\""),
        (lambda: DeepSeekV41(0), EFFORT_ERROR),
        (lambda: DeepSeekV41(101), EFFORT_ERROR),
        (lambda: DeepSeekV41(-5), EFFORT_ERROR),
        (lambda: DeepSeekV41(2**64 + 50), EFFORT_ERROR),
        (lambda: DeepSeekV41(50.0), EFFORT_ERROR),
        (lambda: DeepSeekV41(False), EFFORT_ERROR),
        (lambda: DeepSeekV41("medium"), EFFORT_ERROR),
        (lambda: DeepSeekV41("High"), EFFORT_ERROR),
        (lambda: DeepSeekV41("50"), EFFORT_ERROR),
        (lambda: DeepSeekV41("\udc80"), EFFORT_ERROR),
        (lambda: DeepSeekV41(b"low"), EFFORT_ERROR),
        (lambda: DeepSeekV41([50]), EFFORT_ERROR),
        (lambda: DeepSeekV41(Effort(-1)), EFFORT_ERROR),
    ],
)
def test_option_errors(make, message):
    with pytest.raises(ValueError) as caught:
        make()
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "make, message, note",
    [
        (lambda: DeepSeekV4(5), "'int' object is not an instance of 'str'", "reasoning_effort"),
        (lambda: DeepSeekV4(None, None), "'None' is not an instance of 'str'", "reasoning_effort_profile"),
        (lambda: DeepSeekV4(thinking_mode=True), "'bool' object is not an instance of 'str'", "thinking_mode"),
        (lambda: DeepSeekV41(1, b"chat"), "'bytes' object is not an instance of 'str'", "thinking_mode"),
    ],
)
def test_options_must_be_texts(make, message, note):
    with pytest.raises(TypeError) as caught:
        make()
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: DeepSeekV4(None, "official", "thinking", 1),
         "DeepSeekV4.__new__() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: DeepSeekV4(effort="max"), "DeepSeekV4.__new__() got an unexpected keyword argument 'effort'"),
        (lambda: DeepSeekV41(50, reasoning_effort=50),
         "DeepSeekV41.__new__() got multiple values for argument 'reasoning_effort'"),
        (lambda: DeepSeekV41(reasoning_effort_profile="official"),
         "DeepSeekV41.__new__() got an unexpected keyword argument 'reasoning_effort_profile'"),
    ],
)
def test_argument_binding_errors(make, message):
    with pytest.raises(TypeError) as caught:
        make()
    assert str(caught.value) == message


# --- Pickling -------------------------------------------------------------------------------


@pytest.mark.parametrize("label, make, options, preamble, marker", CONSTRUCTIONS, ids=CONSTRUCTION_IDS)
def test_pickling_round_trip(label, make, options, preamble, marker):
    renderer = make()
    messages = [msg(AuthorKind.System, Text("Be brief.")), user("Hi")]
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(renderer, protocol=protocol))
        assert type(back) is type(renderer)
        assert back.__reduce__() == (type(renderer), options)
        assert [type(v) for v in back.__reduce__()[1]] == [type(v) for v in options]
        assert type(back.tokenizer) is type(renderer.tokenizer)
        assert prompt(back, messages) == prompt(renderer, messages)


def test_objects_stay_on_their_thread():
    assert_renderers_stay_on_their_thread([
        (DeepSeekV4(), "_druvo_renderers::deepseek::PyDeepSeekV4Renderer"),
        (DeepSeekV41(Effort(30)), "_druvo_renderers::deepseek::PyDeepSeekV41Renderer"),
    ])


# --- Render, then parse -------------------------------------------------------------------------

# The parser gives the calls ids of its own, counting after the calls of the
# conversation, so the calls carry the ids it generates for a prompt without calls.
CALLS = [
    msg(AuthorKind.Model, Thinking("I need the weather and the time.")),
    msg(AuthorKind.Model, Text("Checking.")),
    call("get_weather", [("city", '"Paris\\n\\"centre\\""'), ("days", '{"n": 3, "hourly": [true, false]}')],
         "functions.get_weather:0"),
    call("get_time", [], "functions.get_time:1"),
]

# (history, reply) pairs of one conversation: a reply with reasoning, text and two tool
# calls; after the tool results, a reply with reasoning and text; and a plain chat.
STEPS = [
    ("tool calls", [DECLARATION, ASK], CALLS),
    ("answer", [DECLARATION, ASK, *CALLS, *RESULTS], ANSWER),
    ("no tools", [msg(AuthorKind.System, Text("Be brief.")), user("Hi")], ANSWER),
]
RENDERERS = [
    ("DeepSeekV4", DeepSeekV4, True),
    ("DeepSeekV4(max)", lambda: DeepSeekV4("max"), True),
    ("DeepSeekV4.chat", DeepSeekV4.chat, False),
    ("DeepSeekV41", DeepSeekV41, True),
    ("DeepSeekV41(20)", lambda: DeepSeekV41(20), True),
    ("DeepSeekV41.chat", DeepSeekV41.chat, False),
]


@pytest.mark.parametrize("step, history, reply", STEPS, ids=[s[0] for s in STEPS])
@pytest.mark.parametrize("label, make, with_reasoning", RENDERERS, ids=[r[0] for r in RENDERERS])
def test_render_then_parse(label, make, with_reasoning, step, history, reply):
    renderer = make()
    example_ids, reply_ids = sampled_reply(renderer, history, reply)
    assert reply_ids[-1] == renderer.tokenizer.encode_special("end_of_sentence")

    _, parser = renderer.render_for_completion(history)
    assert type(parser) is native._DeepSeekParser
    got = parser.parse_tokens(reply_ids)

    # Reasoning comes back in thinking mode; chat mode neither writes nor trains it.
    expected = [m for m in reply if with_reasoning or not isinstance(m.content, Thinking)]
    calls = any(isinstance(m.content, InvokeTool) for m in reply)
    assert [m.content for m in got] == [m.content for m in expected] + ([ModelEndSampling()] if calls else [])
    # A tool call's author carries the tool's name.
    names = [m.content.name if isinstance(m.content, InvokeTool) else None for m in expected]
    assert [m.author for m in got[: len(expected)]] == [Author(AuthorKind.Model, name) for name in names]
    assert all(m.channel == "main" and m.channel_enum == MessageChannel.Main for m in got)
    assert all(m.message_metadata is None for m in got)

    # The parsed reply renders to the same training tokens.
    again, _ = sampled_reply(renderer, history, got)
    assert again == example_ids
    # parse() of the same tokens in two spans agrees with parse_tokens(), and the parser
    # reads the next sample as if new.
    halves = [TokenSpan(EncodedTextTokenSpan(part)) for part in (reply_ids[:3], reply_ids[3:])]
    assert parser.parse(halves) == got
    assert parser.parse_tokens(reply_ids) == got


@pytest.mark.parametrize("cls, tags", [(DeepSeekV4, ("tool_calls", "invoke", "parameter")),
                                       (DeepSeekV41, (" calls", " invoke", " parameter"))])
def test_reply_markup_and_tool_results_in_the_prompt(cls, tags):
    renderer = cls()
    _, reply_ids = sampled_reply(renderer, STEPS[0][1], CALLS)
    block, invoke, parameter = tags
    m = "[｜DSML｜]"
    assert layout(renderer.tokenizer, reply_ids) == (
        "I need the weather and the time.[</think>]Checking."
        f"\n\n<{m}{block}>\n"
        f'<{m}{invoke} name="get_weather">\n'
        f'<{m}{parameter} name="city" string="true">Paris\n"centre"</{m}{parameter}>\n'
        f'<{m}{parameter} name="days" string="false">{{"n": 3, "hourly": [true, false]}}</{m}{parameter}>\n'
        f"</{m}{invoke}>\n"
        f'<{m}{invoke} name="get_time">\n\n</{m}{invoke}>\n'
        f"</{m}{block}>[end_of_sentence]"
    )
    # The tool results come back to the model in one user turn.
    assert prompt(renderer, STEPS[1][1]).endswith(
        "[User]<tool_result>22C, sunny</tool_result>\n\n<tool_result>14:05</tool_result>[Assistant][<think>]"
    )


class RaisingEffort:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_v41_effort_conversion_errors():
    # An ordinary failure of the integer conversion is a refused effort ...
    with pytest.raises(ValueError, match="^" + re.escape(EFFORT_ERROR) + "$"):
        DeepSeekV41(RaisingEffort(ZeroDivisionError("boom")))
    # ... but an interrupt raised while converting reaches the caller unchanged.
    with pytest.raises(KeyboardInterrupt):
        DeepSeekV41(RaisingEffort(KeyboardInterrupt()))
