"""The Kimi renderer classes `KimiK2` and `KimiK25`: constructors and presets, pickling,
images, and replies rendered for training then parsed back through the completion
parser. The Kimi vocabulary compiled in here is a stand-in, so the tests compare decoded
text and the places of special tokens, never token ids."""

import pickle

import pytest
import torch  # noqa: F401

from renderer_support import (
    ANSWER,
    ASK,
    DECLARATION,
    RESULTS,
    assert_renderer_class,
    call,
    msg,
    prompt,
    sampled_reply,
    spans_layout,
    user,
)
from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    EncodedTextTokenSpan,
    ImageAssetPointerTokenSpan,
    ImageFormat,
    ImagePointer,
    MessageChannel,
    ModelEndSampling,
    Text,
    Thinking,
    TokenSpan,
)
from druvo_renderers.renderers import KimiK2, KimiK25
from druvo_renderers.tokenizers import KimiK25Tokenizer, KimiK2ThinkingTokenizer
from thread_binding import assert_renderers_stay_on_their_thread

pytestmark = pytest.mark.filterwarnings("ignore:the Kimi .* stand-in vocabulary:RuntimeWarning")

DEFAULT_SYSTEM = "[im_system]system[im_middle]You are Kimi, an AI assistant created by Moonshot AI.[im_end]"


# --- Classes, constructors and presets ---------------------------------------------------


def test_class_surface():
    assert_renderer_class(KimiK2, "(strip_thinking_from_history=True)", ["preserve_thinking_history"])
    assert_renderer_class(KimiK25, "(support_thinking=True, strip_thinking_from_history=True)",
                          ["disable_thinking", "preserve_thinking_history"])
    # The options are not exposed as attributes.
    for renderer in (KimiK2(), KimiK25()):
        for option in ("strip_thinking_from_history", "support_thinking"):
            assert not hasattr(renderer, option)


# What each way of making a renderer gives: class, `__reduce__` options, whether the
# reasoning of an answered model turn stays in the history, and the tail of the
# generation prefix after "[im_assistant]assistant[im_middle]".
CONSTRUCTIONS = [
    ("KimiK2()", lambda: KimiK2(), KimiK2, (True,), False, ""),
    ("KimiK2(True)", lambda: KimiK2(True), KimiK2, (True,), False, ""),
    ("KimiK2(False)", lambda: KimiK2(False), KimiK2, (False,), True, ""),
    ("KimiK2(strip=False)", lambda: KimiK2(strip_thinking_from_history=False), KimiK2, (False,), True, ""),
    ("KimiK2.preserve_thinking_history", KimiK2.preserve_thinking_history, KimiK2, (False,), True, ""),
    ("KimiK25()", lambda: KimiK25(), KimiK25, (True, True), False, "[<think>]"),
    ("KimiK25(False, False)", lambda: KimiK25(False, False), KimiK25, (False, False), False, "[<think>][</think>]"),
    ("KimiK25(True, False)", lambda: KimiK25(True, False), KimiK25, (True, False), True, "[<think>]"),
    ("KimiK25(support=False)", lambda: KimiK25(support_thinking=False), KimiK25, (False, True), False,
     "[<think>][</think>]"),
    ("KimiK25(strip=False)", lambda: KimiK25(strip_thinking_from_history=False), KimiK25, (True, False), True,
     "[<think>]"),
    ("KimiK25.disable_thinking", KimiK25.disable_thinking, KimiK25, (False, True), False, "[<think>][</think>]"),
    ("KimiK25.preserve_thinking_history", KimiK25.preserve_thinking_history, KimiK25, (True, False), True,
     "[<think>]"),
]
CONSTRUCTION_IDS = [case[0] for case in CONSTRUCTIONS]

HISTORY = [
    user("Hi"),
    msg(AuthorKind.Model, Thinking("Greet back.")),
    msg(AuthorKind.Model, Text("Hello")),
    user("Again"),
]


@pytest.mark.parametrize("label, make, cls, options, keeps_reasoning, prefix_tail", CONSTRUCTIONS,
                         ids=CONSTRUCTION_IDS)
def test_construction(label, make, cls, options, keeps_reasoning, prefix_tail):
    renderer = make()
    assert type(renderer) is cls
    assert renderer.__reduce__() == (cls, options)
    tokenizer_class = KimiK2ThinkingTokenizer if cls is KimiK2 else KimiK25Tokenizer
    assert type(renderer.tokenizer) is tokenizer_class
    assert renderer.stop() == [renderer.tokenizer.encode_special("im_end")]

    reasoning = "Greet back." if keeps_reasoning else ""
    system = DEFAULT_SYSTEM if cls is KimiK2 else ""
    assert prompt(renderer, HISTORY) == (
        f"{system}[im_user]user[im_middle]Hi[im_end]"
        f"[im_assistant]assistant[im_middle][<think>]{reasoning}[</think>]Hello[im_end]"
        f"[im_user]user[im_middle]Again[im_end][im_assistant]assistant[im_middle]{prefix_tail}"
    )


def test_each_renderer_gets_its_own_tokenizer_object_on_the_shared_tokenizer():
    for make, tokenizer_class in [(KimiK2, KimiK2ThinkingTokenizer), (KimiK25, KimiK25Tokenizer)]:
        renderer = make()
        standalone = tokenizer_class()
        assert renderer.tokenizer is renderer.tokenizer
        assert renderer.tokenizer is not standalone and renderer.tokenizer is not make().tokenizer
        text = "Kimi renders <|im_end|> as text"
        assert renderer.tokenizer.encode_ordinary(text) == standalone.encode_ordinary(text)


@pytest.mark.parametrize(
    "make, message, note",
    [
        (lambda: KimiK2(1), "'int' object is not an instance of 'bool'", "strip_thinking_from_history"),
        (lambda: KimiK2(None), "'None' is not an instance of 'bool'", "strip_thinking_from_history"),
        (lambda: KimiK25(True, 0), "'int' object is not an instance of 'bool'", "strip_thinking_from_history"),
        (lambda: KimiK25(support_thinking="yes"), "'str' object is not an instance of 'bool'", "support_thinking"),
    ],
)
def test_options_must_be_bools(make, message, note):
    with pytest.raises(TypeError) as caught:
        make()
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: KimiK2(True, True), "KimiK2.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: KimiK2(thinking=True), "KimiK2.__new__() got an unexpected keyword argument 'thinking'"),
        (lambda: KimiK25(True, support_thinking=True),
         "KimiK25.__new__() got multiple values for argument 'support_thinking'"),
        (lambda: KimiK25(True, True, True),
         "KimiK25.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    ],
)
def test_argument_binding_errors(make, message):
    with pytest.raises(TypeError) as caught:
        make()
    assert str(caught.value) == message


def test_presets_take_no_arguments():
    for preset in (KimiK2.preserve_thinking_history, KimiK25.disable_thinking, KimiK25.preserve_thinking_history):
        with pytest.raises(TypeError):
            preset(True)


# --- Pickling -------------------------------------------------------------------------------


@pytest.mark.parametrize("label, make, cls, options, keeps_reasoning, prefix_tail", CONSTRUCTIONS,
                         ids=CONSTRUCTION_IDS)
def test_pickling_round_trip(label, make, cls, options, keeps_reasoning, prefix_tail):
    renderer = make()
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(renderer, protocol=protocol))
        assert type(back) is cls
        assert back.__reduce__() == (cls, options)
        assert type(back.tokenizer) is type(renderer.tokenizer)
        assert prompt(back, HISTORY) == prompt(renderer, HISTORY)


def test_objects_stay_on_their_thread():
    assert_renderers_stay_on_their_thread([(KimiK2(), "_druvo_renderers::kimi::PyKimiRenderer"),
                                           (KimiK25(), "_druvo_renderers::kimi::PyKimiK25Renderer")])


# --- Images -----------------------------------------------------------------------------------


@pytest.mark.parametrize("width, height, tokens", [(640, 480, 414), (7168, 7168, 4096), (10000, 100, 768),
                                                    (29, 29, 4), (1, 1, 1)])
@pytest.mark.parametrize("make", [KimiK25, KimiK25.disable_thinking, KimiK25.preserve_thinking_history])
def test_k25_images_are_counted_by_the_navit_encoder(make, width, height, tokens):
    renderer = make()
    image = msg(AuthorKind.User, ImagePointer("photo.png", ImageFormat.Png, width, height))
    spans, _ = renderer.render_for_completion([image])
    assert spans_layout(renderer.tokenizer, spans).startswith(
        f"[im_user]user[im_middle][media_begin]image[media_content][image:{tokens}][media_end][im_end]"
    )
    [asset] = [s.span for s in spans if isinstance(s.span, ImageAssetPointerTokenSpan)]
    # The encoder keeps the size; its shrinking happens inside the count.
    assert (asset.location, asset.width, asset.height, asset.num_tokens) == ("photo.png", width, height, tokens)


def test_k2_refuses_images():
    image = msg(AuthorKind.User, ImagePointer("photo.png", ImageFormat.Png, 640, 480))
    renderer = KimiK2()
    for call_render in (renderer.render_for_completion, renderer.render_for_sft):
        with pytest.raises(ValueError, match="Kimi K2 does not support images"):
            call_render([image, msg(AuthorKind.Model, Text("ok"))])


# --- Render, then parse -------------------------------------------------------------------------

CALLS = [
    msg(AuthorKind.Model, Thinking("I need the weather and the time.")),
    call("get_weather", [("city", '"Paris"'), ("days", '{"n":3,"hourly":[true,false]}')], "functions.get_weather:0"),
    call("get_time", [], "functions.get_time:1"),
]

# (history, reply) pairs of one conversation: a reply with reasoning and two tool calls,
# then, after the tool results, a reply with reasoning and text.
STEPS = [
    ("tool calls", [DECLARATION, ASK], CALLS),
    ("answer", [DECLARATION, ASK, *CALLS, *RESULTS], ANSWER),
]
RENDERERS = [
    ("KimiK2", KimiK2, True),
    ("KimiK2.preserve_thinking_history", KimiK2.preserve_thinking_history, True),
    ("KimiK25", KimiK25, True),
    ("KimiK25.disable_thinking", KimiK25.disable_thinking, False),
    ("KimiK25.preserve_thinking_history", KimiK25.preserve_thinking_history, True),
]


@pytest.mark.parametrize("step, history, reply", STEPS, ids=[s[0] for s in STEPS])
@pytest.mark.parametrize("label, make, with_reasoning", RENDERERS, ids=[r[0] for r in RENDERERS])
def test_render_then_parse(label, make, with_reasoning, step, history, reply):
    renderer = make()
    example_ids, reply_ids = sampled_reply(renderer, history, reply)
    tokenizer = renderer.tokenizer
    assert tokenizer.decode_special(reply_ids[-1]) == "im_end"

    _, parser = renderer.render_for_completion(history)
    assert type(parser) is native._KimiParser
    got = parser.parse_tokens(reply_ids)

    # Reasoning comes back when the renderer writes it; without thinking it is not
    # trained, so the reply holds none.
    expected = [m.content for m in reply if with_reasoning or not isinstance(m.content, Thinking)]
    assert [m.content for m in got] == expected + [ModelEndSampling()]
    assert all(m.author == Author(AuthorKind.Model) for m in got)
    assert all(m.channel == "main" and m.channel_enum == MessageChannel.Main for m in got)
    assert got[-1].message_metadata is None  # a real end of turn, not a synthetic one

    # The parsed reply renders to the same training tokens.
    again, _ = sampled_reply(renderer, history, got)
    assert again == example_ids
    # parse() of the same tokens in two spans agrees with parse_tokens().
    halves = [TokenSpan(EncodedTextTokenSpan(part))
              for part in (reply_ids[:3], reply_ids[3:])]
    assert parser.parse(halves) == got


@pytest.mark.parametrize("label, make, with_reasoning", RENDERERS, ids=[r[0] for r in RENDERERS])
def test_reply_text_and_markup(label, make, with_reasoning):
    renderer = make()
    _, reply_ids = sampled_reply(renderer, STEPS[0][1], CALLS)
    spans = [TokenSpan(EncodedTextTokenSpan(reply_ids))]
    # K2's prefix stops before the reasoning block; K2.5's holds "<think>" (and
    # "</think>" without thinking).
    opening = "[<think>]" if make in (KimiK2, KimiK2.preserve_thinking_history) else ""
    reasoning = "I need the weather and the time.[</think>]" if with_reasoning else ""
    assert spans_layout(renderer.tokenizer, spans) == (
        f"{opening}{reasoning}[tool_calls_section_begin]"
        '[tool_call_begin]functions.get_weather:0[tool_call_argument_begin]'
        '{"city": "Paris", "days": {"n": 3, "hourly": [true, false]}}[tool_call_end]'
        "[tool_call_begin]functions.get_time:1[tool_call_argument_begin]{}[tool_call_end]"
        "[tool_calls_section_end][im_end]"
    )


def test_tool_results_and_declarations_in_the_prompt():
    renderer = KimiK25()
    text = prompt(renderer, STEPS[1][1])
    assert text.startswith(
        '[im_system]tool_declare[im_middle][{"function":{"description":"Weather","name":"get_weather",'
        '"parameters":{"properties":{"city":{"type":"string"}},"type":"object"}},"type":"function"},'
        '{"function":{"description":"Time","name":"get_time","parameters":{"type":"object"}},'
        '"type":"function"}][im_end][im_user]user[im_middle]Weather and time in Paris?[im_end]'
    )
    assert text.endswith(
        "[im_system]get_weather[im_middle]## Return of functions.get_weather:0\n22C, sunny[im_end]"
        "[im_system]get_time[im_middle]## Return of functions.get_time:1\n14:05[im_end]"
        "[im_assistant]assistant[im_middle][<think>]"
    )


# --- Training examples --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "conversation",
    [
        [],
        [user("Hi")],
        [msg(AuthorKind.System, Text("Be brief."))],
        [user("Hi"), msg(AuthorKind.Model, Text("Hello")), user("Again")],
        [DECLARATION, ASK, *CALLS, *RESULTS],
    ],
    ids=["empty", "user", "system", "ends with user", "ends with tool results"],
)
def test_k2_sft_needs_a_final_model_message(conversation):
    assert KimiK2().render_for_sft(conversation) == []
    assert KimiK2.preserve_thinking_history().render_for_sft(conversation) == []
    # K2.5 trains the model turns of the same conversations.
    trained = any(m.author.kind == AuthorKind.Model for m in conversation)
    assert bool(KimiK25().render_for_sft(conversation)) == trained


def test_k2_sft_of_a_final_model_message():
    conversation = [user("Hi"), msg(AuthorKind.Model, Text("Hello"))]
    renderer = KimiK2()
    [example] = renderer.render_for_sft(conversation)
    assert spans_layout(renderer.tokenizer, example.input_token_spans) == (
        f"{DEFAULT_SYSTEM}[im_user]user[im_middle]Hi[im_end]"
        "[im_assistant]assistant[im_middle][<think>][</think>]Hello[im_end]"
    )
    # An end-of-sampling marker is a model message too.
    assert len(renderer.render_for_sft([*conversation, msg(AuthorKind.Model, ModelEndSampling())])) == 1
