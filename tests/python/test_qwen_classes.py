"""The Qwen3, Qwen35, Qwen38 and Nemotron3 renderer classes: their surface, how every
constructor and preset configures the renderer (seen through the rendered prompts),
option validation, pickling, and replies rendered then parsed back through the Python API.

Qwen 3.5 / 3.8 token ids are not pinned here (their vocabulary may be replaced): prompts
are compared as decoded text with the special tokens marked."""

import pickle

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    AuthorKind,
    ImageAssetPointerTokenSpan,
    ImageFormat,
    ImagePointer,
    InvokeTool,
    StructuredToolCall,
    Text,
    Thinking,
    ToolArg,
    ToolDeclareJson,
    ToolSpecJson,
)
from druvo_renderers.renderers import Nemotron3, Qwen3, Qwen35, Qwen38
from druvo_renderers.tokenizers import Nemotron3Tokenizer, Qwen3Tokenizer, Qwen35Tokenizer
from renderer_support import assert_renderer_class, ids_of, msg, reply_tokens
from thread_binding import assert_renderers_stay_on_their_thread


def shown(renderer, spans):
    """Decoded text of the spans, special tokens in brackets, images as <image N>."""
    tok = renderer.tokenizer
    out, run = [], []
    for span in spans:
        inner = span.span
        if isinstance(inner, ImageAssetPointerTokenSpan):
            out += [tok.decode(run), f"<image {inner.num_tokens}>"]
            run = []
            continue
        for token in inner.int_tokens:
            if tok.is_special_token(token):
                out += [tok.decode(run), f"[{tok.decode([token])}]"]
                run = []
            else:
                run.append(token)
    out.append(tok.decode(run))
    return "".join(out)


def prompt(renderer, messages):
    return shown(renderer, renderer.render_for_completion(messages)[0])


# --- Class surface ----------------------------------------------------------------------

# (class, text signature, presets with their text signatures, has the strip property)
SURFACE = [
    (
        Qwen3,
        "(strip_thinking_from_history=True, support_thinking=True, prefix_empty_thinking=False, vision=False)",
        {n: "($cls, strip_thinking_from_history=True)" for n in ["vision", "instruct", "vision_instruct",
                                                                 "disable_thinking"]},
        True,
    ),
    (Qwen35, "(strip_thinking_from_history=True, enable_thinking=True)",
     {"disable_thinking": "($cls, strip_thinking_from_history=True)"}, True),
    (
        Qwen38,
        '(reasoning_effort="xhigh", support_thinking=True, strip_thinking_from_history=False)',
        {n: "($cls, strip_thinking_from_history=False)" for n in ["low", "medium", "xhigh", "disable_thinking"]},
        False,
    ),
    (
        Nemotron3,
        "(strip_thinking_from_history=True, ultra=False, reasoning_effort=None, support_thinking=True)",
        {n: "($cls)" for n in ["low", "ultra", "ultra_medium", "disable_thinking", "ultra_disable_thinking",
                               "preserve_thinking_history", "ultra_preserve_thinking_history"]},
        False,
    ),
]


@pytest.mark.parametrize("cls, signature, presets, has_strip", SURFACE, ids=lambda v: getattr(v, "__name__", ""))
def test_class_surface(cls, signature, presets, has_strip):
    assert_renderer_class(cls, signature, presets)
    r = cls()
    assert hasattr(r, "strip_thinking_from_history") == has_strip
    if has_strip:
        with pytest.raises(AttributeError):
            r.strip_thinking_from_history = False
    with pytest.raises(AttributeError):
        r.anything = 1


@pytest.mark.parametrize("make, strip", [(Qwen3, True), (lambda: Qwen3(False), False), (Qwen35, True),
                                         (lambda: Qwen35.disable_thinking(False), False),
                                         (lambda: Qwen3.vision_instruct(strip_thinking_from_history=False), False)])
def test_strip_property(make, strip):
    assert make().strip_thinking_from_history is strip


@pytest.mark.parametrize("cls, tokenizer_cls", [(Qwen3, Qwen3Tokenizer), (Qwen35, Qwen35Tokenizer),
                                                (Qwen38, Qwen35Tokenizer), (Nemotron3, Nemotron3Tokenizer)])
def test_each_renderer_keeps_its_own_tokenizer_object(cls, tokenizer_cls):
    a, b = cls(), cls()
    assert type(a.tokenizer) is tokenizer_cls and a.tokenizer is a.tokenizer
    assert a.tokenizer is not b.tokenizer
    # The same process-wide tokenizer behind both.
    assert a.tokenizer.special_tokens() == tokenizer_cls().special_tokens()
    im_end = a.tokenizer.encode_special("im_end")
    assert a.stop() == [im_end] and b.tokenizer.encode_special("im_end") == im_end


# --- Configuration table ------------------------------------------------------------------

LOW = ("Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the conclusion "
       "without unnecessary elaboration.")
XHIGH = ("Reasoning effort is set to xhigh. Please think carefully through the task, validate key assumptions, "
         "consider plausible alternatives, and prioritize correctness, consistency, and clarity in the final "
         "answer.")
NEMO_LOW = "\n\n{reasoning effort: low}"
NEMO_EFFICIENT = "\n\n{reasoning effort: efficient}"

OPEN = "[<think>]\n"  # thinking mode 2: the reply starts inside reasoning
EMPTY = "[<think>]\n\n[</think>]\n\n"  # thinking mode 3, Qwen protocols
NEMO_EMPTY = "[<think>][</think>]"  # thinking mode 3, Nemotron protocols
NO_IMAGE = "Unsupported media type: image. Configure a MediaHandler to handle this type."
NEMO_IMAGE = "Tokenizer encoding failed: Special token not found: vision_start"
NO_REASONING = "thinking is disabled for this renderer, but the turn being produced carries reasoning"

# A system text and a user text; the same user text after an assistant turn with reasoning
# that the renderer keeps (the last turn).
CONVERSATION = [msg(AuthorKind.System, Text("S")), msg(AuthorKind.User, Text("U"))]
REASONED = [msg(AuthorKind.User, Text("U")), msg(AuthorKind.Model, Thinking("R")), msg(AuthorKind.Model, Text("A"))]
IMAGE = [msg(AuthorKind.User, ImagePointer("a.png", ImageFormat.Png, 640, 480))]

# (id, factory, reduce arguments, system effort sentence, user effort suffix, generation
#  prefix after "assistant\n", kept reasoning turn of REASONED (or its error), image tokens
#  of a 640 x 480 image (or the error))
CONFIGURATIONS = [
    ("Qwen3()", Qwen3, (True, True, False, False), None, "", "",
     "[<think>]\nR\n[</think>]\n\nA", NO_IMAGE),
    ("Qwen3(vision=True)", lambda: Qwen3(vision=True), (True, True, False, True), None, "", OPEN,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen3.vision", Qwen3.vision, (True, True, False, True), None, "", OPEN,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    # Without thinking support the reasoning markers are plain text.
    ("Qwen3.instruct", Qwen3.instruct, (True, False, False, False), None, "", "", "<think>R</think>A", NO_IMAGE),
    ("Qwen3.vision_instruct", Qwen3.vision_instruct, (True, False, False, True), None, "", "",
     "<think>R</think>A", 300),
    ("Qwen3.disable_thinking", Qwen3.disable_thinking, (True, True, True, False), None, "", EMPTY,
     NO_REASONING, NO_IMAGE),
    ("Qwen3(False)", lambda: Qwen3(False), (False, True, False, False), None, "", "",
     "[<think>]\nR\n[</think>]\n\nA", NO_IMAGE),
    ("Qwen35()", Qwen35, (True, True), None, "", OPEN, "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen35.disable_thinking", Qwen35.disable_thinking, (True, False), None, "", EMPTY,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen38()", Qwen38, ("xhigh", True, False), XHIGH, "", OPEN, "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen38.low", Qwen38.low, ("low", True, False), LOW, "", OPEN, "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen38.medium", Qwen38.medium, ("medium", True, False), None, "", OPEN,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen38.xhigh", Qwen38.xhigh, ("xhigh", True, False), XHIGH, "", OPEN, "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen38.disable_thinking", Qwen38.disable_thinking, ("medium", False, False), None, "", EMPTY,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    # The effort is stored as given, but only a reply that reasons is told it.
    ("Qwen38('low', False)", lambda: Qwen38("low", False), ("low", False, False), None, "", EMPTY,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Qwen38.xhigh(True)", lambda: Qwen38.xhigh(True), ("xhigh", True, True), XHIGH, "", OPEN,
     "[<think>]\nR\n[</think>]\n\nA", 300),
    ("Nemotron3()", Nemotron3, (True, False, None, True), None, "", OPEN, "[<think>]\nR\n[</think>]\nA", NEMO_IMAGE),
    ("Nemotron3.low", Nemotron3.low, (True, False, "low", True), None, NEMO_LOW, OPEN,
     "[<think>]\nR\n[</think>]\nA", NEMO_IMAGE),
    ("Nemotron3.ultra", Nemotron3.ultra, (True, True, None, True), None, "", OPEN, "[<think>]\nR[</think>]A",
     NEMO_IMAGE),
    ("Nemotron3.ultra_medium", Nemotron3.ultra_medium, (True, True, "medium", True), None, NEMO_EFFICIENT, OPEN,
     "[<think>]\nR[</think>]A", NEMO_IMAGE),
    ("Nemotron3.disable_thinking", Nemotron3.disable_thinking, (True, False, None, False), None, "", NEMO_EMPTY,
     "[<think>]\nR\n[</think>]\nA", NEMO_IMAGE),
    ("Nemotron3.ultra_disable_thinking", Nemotron3.ultra_disable_thinking, (True, True, None, False), None, "",
     NEMO_EMPTY, "[<think>]\nR[</think>]A", NEMO_IMAGE),
    # The suffix follows the effort, whether thinking is on or off.
    ("Nemotron3(ultra, medium, no thinking)", lambda: Nemotron3(True, True, "medium", False),
     (True, True, "medium", False), None, NEMO_EFFICIENT, NEMO_EMPTY, "[<think>]\nR[</think>]A", NEMO_IMAGE),
    ("Nemotron3.preserve_thinking_history", Nemotron3.preserve_thinking_history, (False, False, None, True), None,
     "", OPEN, "[<think>]\nR\n[</think>]\nA", NEMO_IMAGE),
    ("Nemotron3.ultra_preserve_thinking_history", Nemotron3.ultra_preserve_thinking_history,
     (False, True, None, True), None, "", OPEN, "[<think>]\nR[</think>]A", NEMO_IMAGE),
]


@pytest.mark.parametrize("make, reduced, effort, suffix, prefix, kept, image",
                         [c[1:] for c in CONFIGURATIONS], ids=[c[0] for c in CONFIGURATIONS])
def test_configuration(make, reduced, effort, suffix, prefix, kept, image):
    r = make()
    assert r.__reduce__() == (type(r), reduced)
    nemotron = type(r) is Nemotron3
    reply = f"[<|im_start|>]assistant\n{prefix}"

    # Qwen 3.8 puts its effort sentence at the front of the system text; Nemotron 3
    # appends its suffix to the last user turn.
    system = f"{effort}\n\nS" if effort else "S"
    assert prompt(r, CONVERSATION) == (
        f"[<|im_start|>]system\n{system}[<|im_end|>]\n[<|im_start|>]user\nU{suffix}[<|im_end|>]\n{reply}")

    # Without a system message Qwen 3.8 makes one of its effort sentence and Nemotron 3
    # opens with an empty system turn.
    lead = f"[<|im_start|>]system\n{effort}[<|im_end|>]\n" if effort else ""
    if nemotron:
        lead = "[<|im_start|>]system\n[<|im_end|>]\n"
    user = f"[<|im_start|>]user\nU{suffix}[<|im_end|>]\n"
    if kept == NO_REASONING:
        with pytest.raises(ValueError, match=f"^{NO_REASONING}$"):
            r.render_for_completion(REASONED)
    else:
        assert prompt(r, REASONED) == f"{lead}{user}[<|im_start|>]assistant\n{kept}[<|im_end|>]\n{reply}"

    if isinstance(image, int):
        assert prompt(r, IMAGE) == (
            f"{lead}[<|im_start|>]user\n[<|vision_start|>]<image {image}>[<|vision_end|>][<|im_end|>]\n{reply}")
    else:
        with pytest.raises(ValueError) as caught:
            r.render_for_completion(IMAGE)
        assert str(caught.value) == image


def test_empty_conversation_is_the_generation_prefix():
    assert prompt(Qwen3(), []) == "[<|im_start|>]assistant\n"
    assert prompt(Qwen35(), []) == "[<|im_start|>]assistant\n[<think>]\n"
    assert prompt(Qwen38.low(), []) == f"[<|im_start|>]system\n{LOW}[<|im_end|>]\n[<|im_start|>]assistant\n[<think>]\n"
    assert prompt(Nemotron3.ultra_disable_thinking(), []) == (
        "[<|im_start|>]system\n[<|im_end|>]\n[<|im_start|>]assistant\n[<think>][</think>]")


def test_effort_texts_are_exact():
    assert (len(LOW), len(XHIGH), len(NEMO_LOW), len(NEMO_EFFICIENT)) == (136, 207, 25, 31)


# --- Validation -------------------------------------------------------------------------

QWEN38_EFFORT = "Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got "
ULTRA_EFFORT = "Nemotron 3 Ultra reasoning_effort must be 'medium' or None, got "
STANDARD_EFFORT = "standard Nemotron 3 reasoning_effort must be 'low' or None, got "

# (call, exception class, message, notes)
INVALID = [
    (lambda: Qwen3(support_thinking=False, prefix_empty_thinking=True), ValueError,
     "prefix_empty_thinking requires support_thinking=True", None),
    (lambda: Qwen38("Low"), ValueError, QWEN38_EFFORT + '"Low"', None),
    (lambda: Qwen38("high"), ValueError, QWEN38_EFFORT + '"high"', None),
    (lambda: Qwen38(""), ValueError, QWEN38_EFFORT + '""', None),
    (lambda: Qwen38("low "), ValueError, QWEN38_EFFORT + '"low "', None),
    # Checked whatever support_thinking is.
    (lambda: Qwen38("none", False), ValueError, QWEN38_EFFORT + '"none"', None),
    (lambda: Qwen38('it\'s "x"\\\t\n\r\0\x07e\u0301'), ValueError,
     QWEN38_EFFORT + '"it\'s \\"x\\"\\\\\\t\\n\\r\\0\\u{7}e\\u{301}"', None),
    (lambda: Nemotron3(ultra=True, reasoning_effort="low"), ValueError, ULTRA_EFFORT + '"low"', None),
    (lambda: Nemotron3(reasoning_effort="medium"), ValueError, STANDARD_EFFORT + '"medium"', None),
    (lambda: Nemotron3(reasoning_effort="LOW", support_thinking=False), ValueError, STANDARD_EFFORT + '"LOW"', None),
    (lambda: Qwen38(None), TypeError, "'None' is not an instance of 'str'", ["while processing 'reasoning_effort'"]),
    (lambda: Nemotron3(reasoning_effort=1), TypeError, "'int' object is not an instance of 'str'",
     ["while processing 'reasoning_effort'"]),
    (lambda: Qwen3(1), TypeError, "'int' object is not an instance of 'bool'",
     ["while processing 'strip_thinking_from_history'"]),
    (lambda: Qwen35(enable_thinking=None), TypeError, "'None' is not an instance of 'bool'",
     ["while processing 'enable_thinking'"]),
    (lambda: Qwen38.low("yes"), TypeError, "'str' object is not an instance of 'bool'",
     ["while processing 'strip_thinking_from_history'"]),
    (lambda: Qwen3(foo=1), TypeError, "Qwen3.__new__() got an unexpected keyword argument 'foo'", None),
    (lambda: Qwen35(True, True, True), TypeError,
     "Qwen35.__new__() takes from 0 to 2 positional arguments but 3 were given", None),
    (lambda: Qwen3.vision(True, True), TypeError,
     "Qwen3.vision() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda: Nemotron3.low(True), TypeError, "Nemotron3.low() takes no arguments (1 given)", None),
]


@pytest.mark.parametrize("call, error, message, notes", INVALID)
def test_invalid_options(call, error, message, notes):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == notes


def test_options_are_checked_before_the_tokenizer_is_built():
    # A fresh interpreter in which nothing has built the Qwen 3.5 tokenizer yet. Building
    # it takes tens of megabytes; a refused option must cost next to nothing, so the
    # resident memory added by the refused constructor stays far below that of a build.
    import subprocess
    import sys

    code = (
        "import os, torch\n"
        "from druvo_renderers.renderers import Qwen38\n"
        "from druvo_renderers.tokenizers import Qwen35Tokenizer\n"
        "def rss():\n"
        "    return int(open('/proc/self/statm').read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
        "before = rss()\n"
        "try:\n"
        "    Qwen38('high')\n"
        "except ValueError as e:\n"
        "    print(type(e).__name__, e)\n"
        "refused = rss()\n"
        "Qwen35Tokenizer()\n"
        "print(refused - before, rss() - refused)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    message, growth = out.splitlines()
    assert message == "ValueError " + QWEN38_EFFORT + '"high"'
    refused_bytes, build_bytes = map(int, growth.split())
    assert build_bytes > 20 * 2**20, "the build no longer shows in the resident memory"
    assert refused_bytes < build_bytes / 10


# --- Pickling ---------------------------------------------------------------------------


@pytest.mark.parametrize("make", [c[1] for c in CONFIGURATIONS], ids=[c[0] for c in CONFIGURATIONS])
def test_pickle_round_trip(make):
    r = make()
    back = pickle.loads(pickle.dumps(r))
    assert type(back) is type(r) and back is not r
    assert back.__reduce__() == r.__reduce__()
    assert type(back.tokenizer) is type(r.tokenizer)
    assert ids_of(back.render_for_completion(CONVERSATION)[0]) == ids_of(r.render_for_completion(CONVERSATION)[0])


def test_objects_stay_on_their_thread():
    assert_renderers_stay_on_their_thread([(cls(), f"_druvo_renderers::qwen3::Py{cls.__name__}Renderer")
                                           for cls in (Qwen3, Qwen35, Qwen38, Nemotron3)])


# --- Render, then parse the reply -------------------------------------------------------

WEATHER = ToolSpecJson(
    "function",
    "get_weather",
    "Current weather for a city",
    {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
     "required": ["city"]},
)
CALL = InvokeTool(StructuredToolCall("get_weather", [ToolArg("city", '"Paris"'), ToolArg("days", "3")]))
ASK = [msg(AuthorKind.System, ToolDeclareJson([WEATHER])), msg(AuthorKind.System, Text("Be brief.")),
       msg(AuthorKind.User, Text("Weather in Paris?"))]
RESULT = [
    msg(AuthorKind.Model, InvokeTool(StructuredToolCall("get_weather", [ToolArg("city", '"Paris"')],
                                                        tool_call_id="call_1"))),
    msg(AuthorKind.Tool, Text('{"sky": "clear", "temp_c": 18}'), name="get_weather", tool_call_id="call_1"),
]

# (id, history, reply contents, needs thinking)
EXCHANGES = [
    ("text", ASK[2:], [Text("Four.")], False),
    ("reasoning", ASK[2:], [Thinking("Two and two."), Text("Four.")], True),
    ("tool call", ASK, [CALL], False),
    ("reasoning and tool call", ASK, [Thinking("Use the tool."), CALL], True),
    ("tool result", ASK + RESULT, [Text("Clear, 18 degrees.")], False),
    ("reasoning after tool result", ASK + [msg(AuthorKind.Model, Thinking("The tool knows."))] + RESULT,
     [Thinking("It said clear."), Text("Clear.")], True),
]

RENDERERS = [
    ("Qwen3()", Qwen3, True),
    ("Qwen3.vision", Qwen3.vision, True),
    ("Qwen3.disable_thinking", Qwen3.disable_thinking, False),
    ("Qwen35()", Qwen35, True),
    ("Qwen35.disable_thinking", Qwen35.disable_thinking, False),
    ("Qwen38()", Qwen38, True),
    ("Qwen38.disable_thinking", Qwen38.disable_thinking, False),
    ("Nemotron3()", Nemotron3, True),
    ("Nemotron3.ultra_medium", Nemotron3.ultra_medium, True),
    ("Nemotron3.disable_thinking", Nemotron3.disable_thinking, False),
]


def comparable(content):
    """A content as compared after parsing: tool calls get their ids from the parser."""
    if isinstance(content, InvokeTool):
        return ("call", content.name, [(a.name, a.value) for a in content.args])
    return content


@pytest.mark.parametrize("make, thinks", [r[1:] for r in RENDERERS], ids=[r[0] for r in RENDERERS])
@pytest.mark.parametrize("history, reply, needs_thinking", [e[1:] for e in EXCHANGES], ids=[e[0] for e in EXCHANGES])
def test_reply_renders_and_parses_back(make, thinks, history, reply, needs_thinking):
    r = make()
    answer = [msg(AuthorKind.Model, c) for c in reply]
    if needs_thinking and not thinks:
        with pytest.raises(ValueError, match=f"^{NO_REASONING}$"):
            r.render_for_sft(history + answer)
        return
    _, parser = r.render_for_completion(history)
    assert type(parser) is native._Qwen3Parser
    # The prompt is the start of the trained conversation; what follows is the reply.
    sampled = reply_tokens(r, history, answer)
    assert sampled[-1] == r.stop()[0]

    parsed = parser.parse_tokens(sampled)
    assert all(m.author.kind == AuthorKind.Model for m in parsed)
    expected = [comparable(c) for c in reply]
    # Nemotron writes a line feed after every tool call, which reads back as text.
    if type(r) is Nemotron3 and isinstance(reply[-1], InvokeTool):
        expected.append(Text("\n"))
    assert [comparable(m.content) for m in parsed[:-1]] == expected
    assert repr(parsed[-1].content) == "ModelEndSampling"
    # Parsed tool calls get ids the conversation has not used.
    for m in parsed:
        if isinstance(m.content, InvokeTool):
            assert m.content.tool_call_id not in (None, "", "call_1")
