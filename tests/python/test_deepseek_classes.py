"""The DeepSeek V3-family renderer classes `DeepSeekV3`, `DeepSeekR1` and `DeepSeekV31`:
constructors and the `thinking` preset, docs and signatures, pickling, completion
prompts on the real DeepSeek vocabularies, and replies rendered for training then parsed
back through the parser that `render_for_completion` returns."""

import pickle
import re

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    EncodedTextTokenSpan,
    ImageFormat,
    ImagePointer,
    InvokeTool,
    MessageChannel,
    MessageMetadata,
    StructuredToolCall,
    Text,
    Thinking,
    ThinkingEffort,
    TokenSpan,
    ToolArg,
    ToolDeclareJson,
    ToolSpecJson,
)
from druvo_renderers.parse_errors import (
    JsonSyntaxError,
    OtherParseError,
    ToolSchemaWrongTypeError,
    UnterminatedContentError,
)
from druvo_renderers.renderers import DeepSeekR1, DeepSeekV3, DeepSeekV31
from druvo_renderers.tokenizers import DeepSeekR1Tokenizer, DeepSeekV31Tokenizer, DeepSeekV3Tokenizer
from renderer_support import (
    assert_renderer_class,
    call,
    ids_of,
    model,
    msg,
    prompt,
    sampled_reply,
    tool_result,
    user,
)
from thread_binding import assert_renderers_stay_on_their_thread


# --- Classes, constructors and presets ---------------------------------------------------


@pytest.mark.parametrize("cls, signature", [(DeepSeekV3, "()"), (DeepSeekR1, "()"), (DeepSeekV31, "(thinking=False)")])
def test_class_surface(cls, signature):
    presets = {"thinking"} if cls is DeepSeekV31 else set()
    assert_renderer_class(cls, signature, presets)
    for preset in ("thinking", "chat", "disable_thinking"):
        assert (preset in cls.__dict__) == (preset in presets)


def test_thinking_preset_is_a_class_method():
    assert type(DeepSeekV31.__dict__["thinking"]).__name__ == "classmethod_descriptor"
    assert DeepSeekV31.thinking.__self__ is DeepSeekV31
    assert DeepSeekV31.thinking.__text_signature__ == "($cls)"
    with pytest.raises(TypeError):
        DeepSeekV31.thinking(True)


# What each way of making a renderer gives: class, `__reduce__` arguments, tokenizer
# class, and the opening of the model's turn after a user message.
CONSTRUCTIONS = [
    ("DeepSeekV3()", DeepSeekV3, DeepSeekV3, (), DeepSeekV3Tokenizer, "[Assistant]"),
    ("DeepSeekR1()", DeepSeekR1, DeepSeekR1, (), DeepSeekR1Tokenizer, "[Assistant][<think>]\n"),
    ("DeepSeekV31()", DeepSeekV31, DeepSeekV31, (False,), DeepSeekV31Tokenizer, "[Assistant][</think>]"),
    ("DeepSeekV31(False)", lambda: DeepSeekV31(False), DeepSeekV31, (False,), DeepSeekV31Tokenizer,
     "[Assistant][</think>]"),
    ("DeepSeekV31(True)", lambda: DeepSeekV31(True), DeepSeekV31, (True,), DeepSeekV31Tokenizer,
     "[Assistant][<think>]"),
    ("DeepSeekV31(thinking=True)", lambda: DeepSeekV31(thinking=True), DeepSeekV31, (True,), DeepSeekV31Tokenizer,
     "[Assistant][<think>]"),
    ("DeepSeekV31.thinking", DeepSeekV31.thinking, DeepSeekV31, (True,), DeepSeekV31Tokenizer,
     "[Assistant][<think>]"),
]
CONSTRUCTION_IDS = [case[0] for case in CONSTRUCTIONS]


@pytest.mark.parametrize("label, make, cls, options, tokenizer_class, opening", CONSTRUCTIONS,
                         ids=CONSTRUCTION_IDS)
def test_construction(label, make, cls, options, tokenizer_class, opening):
    renderer = make()
    assert type(renderer) is cls
    assert renderer.__reduce__() == (cls, options)
    assert type(renderer.tokenizer) is tokenizer_class
    assert renderer.tokenizer is renderer.tokenizer
    assert renderer.stop() == [renderer.tokenizer.encode_special("end_of_sentence")] == [1]
    assert prompt(renderer, [msg(AuthorKind.System, Text("Be brief.")), user("Hi")]) == (
        f"[begin_of_sentence]Be brief.[User]Hi{opening}"
    )


def test_each_renderer_gets_its_own_tokenizer_object_on_the_shared_tokenizer():
    for make, tokenizer_class in [(DeepSeekV3, DeepSeekV3Tokenizer), (DeepSeekR1, DeepSeekR1Tokenizer),
                                  (DeepSeekV31.thinking, DeepSeekV31Tokenizer)]:
        renderer = make()
        standalone = tokenizer_class()
        assert renderer.tokenizer is not standalone and renderer.tokenizer is not make().tokenizer
        text = "DeepSeek writes <｜User｜> as text here"
        assert renderer.tokenizer.encode_ordinary(text) == standalone.encode_ordinary(text)


def test_reasoning_tokens_are_special_only_in_r1_and_v31():
    assert DeepSeekR1().tokenizer.is_special_token(DeepSeekR1().tokenizer.encode_special("<think>"))
    assert DeepSeekV31().tokenizer.encode_special("</think>") == 128799
    with pytest.raises(ValueError):
        DeepSeekV3().tokenizer.encode_special("<think>")


@pytest.mark.parametrize(
    "make, error, message, note",
    [
        (lambda: DeepSeekV3(1), TypeError, "DeepSeekV3.__new__() takes 0 positional arguments but 1 was given", None),
        (lambda: DeepSeekR1(thinking=True), TypeError,
         "DeepSeekR1.__new__() got an unexpected keyword argument 'thinking'", None),
        (lambda: DeepSeekV31(True, True), TypeError,
         "DeepSeekV31.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
        (lambda: DeepSeekV31(True, thinking=True), TypeError,
         "DeepSeekV31.__new__() got multiple values for argument 'thinking'", None),
        (lambda: DeepSeekV31(1), TypeError, "'int' object is not an instance of 'bool'", "thinking"),
        (lambda: DeepSeekV31(thinking=None), TypeError, "'None' is not an instance of 'bool'", "thinking"),
        (lambda: DeepSeekV31("yes"), TypeError, "'str' object is not an instance of 'bool'", "thinking"),
    ],
)
def test_argument_errors(make, error, message, note):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


# --- Pickling -------------------------------------------------------------------------------

HISTORY = [
    msg(AuthorKind.System, Text("Be brief.")),
    user("Hi"),
    model(Thinking("Greet back.")),
    model(Text("Hello")),
    user("Weather?"),
    call("get_weather", [("city", '"Paris"')]),
    tool_result("22C", name="get_weather"),
]


@pytest.mark.parametrize("label, make, cls, options, tokenizer_class, opening", CONSTRUCTIONS,
                         ids=CONSTRUCTION_IDS)
def test_pickling_round_trip(label, make, cls, options, tokenizer_class, opening):
    renderer = make()
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(renderer, protocol=protocol))
        assert type(back) is cls
        assert back.__reduce__() == (cls, options)
        assert type(back.tokenizer) is tokenizer_class
        assert prompt(back, HISTORY) == prompt(renderer, HISTORY)
        assert prompt(back, HISTORY[:2]) == prompt(renderer, HISTORY[:2])


def test_objects_stay_on_their_thread():
    assert_renderers_stay_on_their_thread([
        (DeepSeekV3(), "_druvo_renderers::deepseek::PyDeepSeekV3Renderer"),
        (DeepSeekR1(), "_druvo_renderers::deepseek::PyDeepSeekR1Renderer"),
        (DeepSeekV31(), "_druvo_renderers::deepseek::PyDeepSeekV31Renderer"),
    ])


# --- Prompts --------------------------------------------------------------------------------

# The end of the completion prompt of HISTORY (which ends with a tool result) and of a
# conversation that ends with a model reply: V3 and R1 always open the model's turn,
# V3.1 only after a user message.
PROMPT_ENDINGS = [
    (DeepSeekV3, "[tool_outputs_begin][tool_output_begin]22C[tool_output_end][tool_outputs_end][Assistant]",
     "Hello[end_of_sentence][Assistant]"),
    (DeepSeekR1, "[tool_outputs_begin][tool_output_begin]22C[tool_output_end][tool_outputs_end][Assistant][<think>]\n",
     "Hello[end_of_sentence][Assistant][<think>]\n"),
    (DeepSeekV31, "[tool_output_begin]22C[tool_output_end]", "Hello[end_of_sentence]"),
    (DeepSeekV31.thinking, "[tool_output_begin]22C[tool_output_end]", "Hello[end_of_sentence]"),
]


@pytest.mark.parametrize("make, after_tool_result, after_reply", PROMPT_ENDINGS,
                         ids=["V3", "R1", "V31", "V31.thinking"])
def test_prompt_endings(make, after_tool_result, after_reply):
    renderer = make()
    assert prompt(renderer, HISTORY).endswith(after_tool_result)
    assert prompt(renderer, HISTORY[:4]).endswith(after_reply)


def test_v31_joins_system_texts_and_drops_reasoning_from_history():
    conversation = [msg(AuthorKind.System, Text("A")), user("Q"), model(Thinking("r")), model(Text("x")),
                    msg(AuthorKind.System, Text("B")), user("Again")]
    assert prompt(DeepSeekV31.thinking(), conversation) == (
        "[begin_of_sentence]A\n\nB[User]Q[Assistant][</think>]x[end_of_sentence][User]Again[Assistant][<think>]"
    )
    # V3 writes each system text where it stands.
    assert prompt(DeepSeekV3(), conversation) == (
        "[begin_of_sentence]A[User]Q[Assistant]x[end_of_sentence]B[User]Again[Assistant]"
    )


UNSUPPORTED = [
    ("tool declaration", msg(AuthorKind.System, ToolDeclareJson([ToolSpecJson("function", "f", "d", {})])),
     "ToolDeclareJson(ToolDeclareJson { tool_specs: "),
    ("image", msg(AuthorKind.User, ImagePointer("a.png", ImageFormat.Png, 4, 4)), "ImagePointer(ImagePointer { location: "),
    ("thinking effort", msg(AuthorKind.System, ThinkingEffort(500)), "ThinkingEffort(ThinkingEffort { millieffort: 500 })"),
]


@pytest.mark.parametrize("label, message, text", UNSUPPORTED, ids=[u[0] for u in UNSUPPORTED])
@pytest.mark.parametrize("make", [DeepSeekV3, DeepSeekR1, DeepSeekV31, DeepSeekV31.thinking],
                         ids=["V3", "R1", "V31", "V31.thinking"])
def test_unsupported_contents_are_refused(make, label, message, text):
    renderer = make()
    for render in (renderer.render_for_completion, renderer.render_for_sft):
        with pytest.raises(ValueError) as caught:
            render([message, user("Hi"), model(Text("ok"))])
        assert str(caught.value).startswith(f"Unsupported content type: unsupported content type: {text}")


def test_v31_without_thinking_refuses_trained_reasoning():
    with pytest.raises(ValueError, match="^DeepSeek V3.1 non-thinking mode has no reasoning grammar$"):
        DeepSeekV31().render_for_sft([user("Hi"), model(Thinking("r")), model(Text("a"))])


# --- The V3 tool round trip on the real vocabulary ------------------------------------------


def test_v3_tool_round_trip_on_the_real_vocabulary():
    renderer = DeepSeekV3()
    tokenizer = renderer.tokenizer
    ask, get = user("q"), call("get", [("city", '"Paris"')])
    conversation = [ask, get, tool_result("sunny", name="get"), model(Text("It is sunny"))]
    [example] = renderer.render_for_sft(conversation)
    ids = ids_of(example.input_token_spans)
    special = tokenizer.encode_special
    text = tokenizer.encode_ordinary
    call_ids = [special("tool_calls_begin"), special("tool_call_begin"), *text("function"), special("tool_sep"),
                *text('get\n```json\n{"city": "Paris"}\n```'), special("tool_call_end"), special("tool_calls_end"),
                1]
    answer_ids = [*text("It is sunny"), 1]
    assert ids == [
        0, 128803, *text("q"), 128804, *call_ids,
        128810, 128812, *text("sunny"), 128813, 128811, 128804, *answer_ids,
    ]
    assert [special(n) for n in ("tool_calls_begin", "tool_call_begin", "tool_sep", "tool_call_end",
                                 "tool_calls_end")] == [128806, 128808, 128814, 128809, 128807]
    # Both model turns are trained, the prompt parts are not.
    weights = example.per_token_loss_weight_unshifted
    trained = [t for t, w in zip(ids, weights) if w == 1.0]
    assert trained == call_ids + answer_ids

    _, parser = renderer.render_for_completion([ask])
    [parsed_call] = parser.parse_tokens(call_ids)
    assert parsed_call.content.name == "get"
    assert parsed_call.content.args == [ToolArg("city", '"Paris"')]
    assert parsed_call.content.tool_call_id == "functions.get:0"
    _, parser = renderer.render_for_completion(conversation[:3])
    assert [m.content for m in parser.parse_tokens(answer_ids)] == [Text("It is sunny")]


# --- Render, then parse -----------------------------------------------------------------------

ASK = user("Weather and time in Paris?")
CALLS = [
    call("get_weather", [("city", '"Paris"'), ("days", '{"n":3,"hourly":[true,false],"note":"a/b é"}')]),
    call("get_time", []),
]
RESULTS = [tool_result("22C, sunny", name="get_weather"), tool_result("14:05", name="get_time")]
ANSWER = model(Text("It is 22°C and sunny in Paris at 14:05. 🌤\n\nAnything else?"))
CHECKING = model(Text("Let me check."))
THINK_CALLS = model(Thinking("I need the weather and the time."))
THINK_ANSWER = model(Thinking("Both came back.\n"))
SYSTEM = msg(AuthorKind.System, Text("You are a weather bot."))

ALL = {"V3", "R1", "V31", "V31.thinking"}
WITH_REASONING = {"V3", "R1", "V31.thinking"}
# (label, history, reply, the renderers it applies to).
STEPS = [
    ("text", [SYSTEM, ASK], [ANSWER], ALL),
    ("reasoning and text", [SYSTEM, ASK], [THINK_ANSWER, ANSWER], WITH_REASONING),
    ("tool calls", [ASK], CALLS, ALL),
    ("reasoning and tool calls", [ASK], [THINK_CALLS, *CALLS], WITH_REASONING),
    ("text then tool calls", [ASK], [CHECKING, *CALLS], ALL),
    ("answer after tool results", [ASK, *CALLS, *RESULTS], [ANSWER], ALL),
    ("reasoning and answer after tool results", [ASK, THINK_CALLS, *CALLS, *RESULTS], [THINK_ANSWER, ANSWER],
     WITH_REASONING),
    ("second turn", [ASK, *CALLS, *RESULTS, ANSWER, user("And tomorrow?")], [THINK_CALLS, CALLS[0]],
     WITH_REASONING),
]
RENDERERS = {"V3": DeepSeekV3, "R1": DeepSeekR1, "V31": DeepSeekV31, "V31.thinking": DeepSeekV31.thinking}
ROUND_TRIPS = [(f"{name}-{label}", RENDERERS[name], history, reply)
               for label, history, reply, names in STEPS for name in RENDERERS if name in names]


@pytest.mark.parametrize("label, make, history, reply", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_render_then_parse(label, make, history, reply):
    renderer = make()
    example_ids, reply_ids = sampled_reply(renderer, history, reply)
    _, parser = renderer.render_for_completion(history)
    assert type(parser) is native._DeepSeekParser
    got = parser.parse_tokens(reply_ids)

    # One message per message sent: the end of the turn adds none.
    assert len(got) == len(reply)
    assert all(m.message_metadata is None for m in got)
    used_calls = sum(isinstance(m.content, InvokeTool) for m in history)
    for sent, back in zip(reply, got):
        if isinstance(sent.content, InvokeTool):
            # Tool calls come back with the same name and arguments and a fresh id that
            # counts on from the calls already in the conversation.
            assert (back.content.name, back.content.args) == (sent.content.name, sent.content.args)
            assert back.content.tool_call_id == f"functions.{sent.content.name}:{used_calls}"
            used_calls += 1
        else:
            assert back.content == sent.content
    assert all(m.author == Author(AuthorKind.Model) for m in got)
    assert all(m.channel == "main" and m.channel_enum == MessageChannel.Main for m in got)

    # The parsed reply renders to the same training tokens.
    assert sampled_reply(renderer, history, got)[0] == example_ids
    # parse() of the same tokens in two spans agrees, and the parser is ready again.
    halves = [TokenSpan(EncodedTextTokenSpan(part)) for part in (reply_ids[:2], reply_ids[2:])]
    assert parser.parse(halves) == got
    assert parser.parse_tokens(reply_ids) == got


SPECIAL_MARKUP = re.compile(r"\[(Assistant|User|end_of_sentence|</?think>|tool_calls?_(?:begin|end)|tool_sep)\]")


def reply_ids(tokenizer, markup):
    """The ids of a reply written as text with special tokens as [bare name]."""
    pieces = SPECIAL_MARKUP.split(markup)
    ids = []
    for i, piece in enumerate(pieces):
        ids += [tokenizer.encode_special(piece)] if i % 2 else tokenizer.encode_ordinary(piece)
    return ids


# Replies and what the V3 or R1 parser makes of them.


CALL_OPEN = "[tool_calls_begin][tool_call_begin]function[tool_sep]get\n```json\n"
CALL_CLOSE = "\n```[tool_call_end][tool_calls_end][end_of_sentence]"
PARSES = [
    ("V3 reasoning as text", DeepSeekV3, "x<think>r</think>a[end_of_sentence]",
     [Text("x"), Thinking("r"), Text("a")]),
    ("V3 empty reasoning", DeepSeekV3, "<think></think>answer[end_of_sentence]", [Text("answer")]),
    ("R1 without a closing tag", DeepSeekR1, "all reply[end_of_sentence]", [Text("all reply")]),
    ("R1 two turns", DeepSeekR1, "r[</think>]a[end_of_sentence][Assistant]s[</think>]b[end_of_sentence]",
     [Thinking("r"), Text("a"), Thinking("s"), Text("b")]),
    ("V3 key order kept", DeepSeekV3, CALL_OPEN + '{\n  "b": 1,\n  "a": [1.0, 1e20, "\\u0041\\/"]\n}' + CALL_CLOSE,
     [InvokeTool(StructuredToolCall("get", [ToolArg("b", "1"), ToolArg("a", '[1.0,1e+20,"A/"]')],
                                    tool_call_id="functions.get:0"))]),
]


@pytest.mark.parametrize("label, make, markup, expected", PARSES, ids=[p[0] for p in PARSES])
def test_parse(label, make, markup, expected):
    renderer = make()
    _, parser = renderer.render_for_completion([user("q")])
    assert [m.content for m in parser.parse_tokens(reply_ids(renderer.tokenizer, markup))] == expected


# Failures of the V3 parser: the reply, the kind, a part of the message, and the text of
# the tool call whose tokens the failure carries (None: every token fed so far).
PARSE_ERRORS = [
    ("V3 unterminated reasoning", "<think>r[end_of_sentence]", OtherParseError,
     "DeepSeek V3 completion contains an unterminated <think> block", None),
    ("text after the end", "a[end_of_sentence]b", OtherParseError,
     "DeepSeek parser received tokens after end_of_sentence", None),
    ("special token in content", "a[User]", OtherParseError, "Unexpected special token 128803 in DeepSeek content",
     None),
    ("arguments not an object", CALL_OPEN + "[1]" + CALL_CLOSE, ToolSchemaWrongTypeError, "arguments",
     "get\n```json\n[1]\n```"),
    ("arguments not JSON", CALL_OPEN + "{oops}" + CALL_CLOSE, JsonSyntaxError, "DeepSeek tool arguments are not JSON",
     "get\n```json\n{oops}\n```"),
    ("no fence", "[tool_calls_begin][tool_call_begin]function[tool_sep]get\n{}[tool_call_end]", JsonSyntaxError,
     "DeepSeek tool arguments are not inside a ```json fence", "get\n{}"),
    ("ends inside the reply", "a", UnterminatedContentError, "", None),
    ("end of sentence inside a call group", CALL_OPEN + "{}\n```[tool_call_end][end_of_sentence]",
     UnterminatedContentError, "", None),
]


@pytest.mark.parametrize("label, markup, kind, text, call_text", PARSE_ERRORS, ids=[p[0] for p in PARSE_ERRORS])
def test_parse_errors(label, markup, kind, text, call_text):
    renderer = DeepSeekV3()
    tokenizer = renderer.tokenizer
    _, parser = renderer.render_for_completion([user("q")])
    ids = reply_ids(tokenizer, markup)
    with pytest.raises(ValueError) as caught:
        parser.parse_tokens(ids)
    assert isinstance(caught.value.kind, kind)
    assert text in str(caught.value)
    assert caught.value.sampled_tokens == (ids if call_text is None else tokenizer.encode_ordinary(call_text))
    # The parser is ready for the next sample.
    assert [m.content for m in parser.parse_tokens(reply_ids(tokenizer, "ok[end_of_sentence]"))] == [Text("ok")]


def test_parser_ids_skip_those_used_in_the_conversation():
    history = [
        user("q"),
        model(InvokeTool(StructuredToolCall("get", [], tool_call_id="functions.get:1"))),
        msg(AuthorKind.Tool, Text("r"), "get", message_metadata=MessageMetadata(tool_call_id="functions.get:2")),
    ]
    renderer = DeepSeekV31()
    _, parser = renderer.render_for_completion(history)
    markup = "[tool_calls_begin][tool_call_begin]get[tool_sep]{}[tool_call_end][tool_calls_end][end_of_sentence]"
    [got] = parser.parse_tokens(reply_ids(renderer.tokenizer, markup))
    assert got.content.tool_call_id not in ("functions.get:1", "functions.get:2")
