"""The GLM renderer classes `Glm52`, `Glm53` and `Glm53Flash`: options and presets, their
checks, pickling, and completions whose parsers read the model's reply back.

The GLM vocabulary compiled in here is a stand-in, so the tests compare decoded text and
special-token structure, never model ids."""

import json
import pickle

import numpy
import pytest
import torch  # noqa: F401

from renderer_support import (
    CALLED,
    ROUND_TRIPS,
    assert_renderer_class,
    contents,
    ids_of,
    model,
    reply_tokens,
    run_fresh,
    system,
    tool_result,
    user,
)
from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    ImageFormat,
    ImagePointer,
    InvokeTool,
    Message,
    Text,
    Thinking,
)
from druvo_renderers.renderers import Glm52, Glm53, Glm53Flash
from druvo_renderers.tokenizers import GlmTokenizer
from thread_binding import assert_renderers_stay_on_their_thread

pytestmark = pytest.mark.filterwarnings("ignore:.*stand-in vocabulary:RuntimeWarning")

CLASSES = [Glm52, Glm53, Glm53Flash]
NATIVE_NAMES = {Glm52: "_druvo_renderers::glm::PyGlmRenderer", Glm53: "_druvo_renderers::glm::PyGlm53",
                Glm53Flash: "_druvo_renderers::glm::PyGlm53Flash"}
PRESETS = {Glm52: ["high", "preserve_thinking_history"], Glm53: ["high", "preserve_thinking_history", "low"],
           Glm53Flash: ["low", "high", "preserve_thinking_history"]}


def text_of(renderer, messages):
    spans, _ = renderer.render_for_completion(messages)
    return renderer.tokenizer.decode(ids_of(spans))


@pytest.mark.parametrize("cls", CLASSES)
def test_class_surface(cls):
    assert cls.__qualname__ == cls.__name__
    assert [p for p in PRESETS[cls] if hasattr(cls, p)] == PRESETS[cls]
    assert hasattr(cls, "low") == (cls is not Glm52)
    signatures = {"low": "($cls, clear_thinking=True)", "high": "($cls, clear_thinking=True)",
                  "preserve_thinking_history": "($cls)"}
    assert_renderer_class(cls, "(reasoning_effort=..., clear_thinking=True)",
                          {preset: signatures[preset] for preset in PRESETS[cls]})
    r = cls()
    assert isinstance(r, native._RendererBase)
    assert type(r.tokenizer) is GlmTokenizer and r.tokenizer is r.tokenizer
    tok = r.tokenizer
    assert r.stop() == [tok.encode_special(s) for s in ("<|endoftext|>", "<|user|>", "<|observation|>")]


# A conversation whose prompt shows the three options: the effort line, the reasoning of
# an answered turn (dropped when thinking is cleared) and an image (refused by Flash).
HISTORY = [user("a"), model(Thinking("old thought")), model(Text("x")), user("b")]
IMAGE = [user("look"), Message(ImagePointer("x.png", ImageFormat.Png, 100, 30), Author(AuthorKind.User))]

# (call, class, stored options, effort line, whether thinking is cleared)
CONFIGURATIONS = [
    (lambda: Glm52(), Glm52, ("max", True), "Max", True),
    (lambda: Glm52("high"), Glm52, ("high", True), "High", True),
    (lambda: Glm52(clear_thinking=False), Glm52, ("max", False), "Max", False),
    (lambda: Glm52.high(), Glm52, ("high", True), "High", True),
    (lambda: Glm52.high(False), Glm52, ("high", False), "High", False),
    (lambda: Glm52.preserve_thinking_history(), Glm52, ("max", False), "Max", False),
    (lambda: Glm53(), Glm53, ("max", True), "Max", True),
    (lambda: Glm53("low", True), Glm53, ("low", True), "Low", True),
    (lambda: Glm53(reasoning_effort="high", clear_thinking=numpy.bool_(False)), Glm53, ("high", False), "High", False),
    (lambda: Glm53.low(), Glm53, ("low", True), "Low", True),
    (lambda: Glm53.low(clear_thinking=False), Glm53, ("low", False), "Low", False),
    (lambda: Glm53.high(True), Glm53, ("high", True), "High", True),
    (lambda: Glm53.preserve_thinking_history(), Glm53, ("max", False), "Max", False),
    (lambda: Glm53Flash(), Glm53Flash, ("max", True), "Max", True),
    (lambda: Glm53Flash("max", False), Glm53Flash, ("max", False), "Max", False),
    (lambda: Glm53Flash.low(), Glm53Flash, ("low", True), "Low", True),
    (lambda: Glm53Flash.high(False), Glm53Flash, ("high", False), "High", False),
    (lambda: Glm53Flash.preserve_thinking_history(), Glm53Flash, ("max", False), "Max", False),
]


@pytest.mark.parametrize("make, cls, options, effort, cleared", CONFIGURATIONS)
def test_configurations(make, cls, options, effort, cleared):
    r = make()
    assert type(r) is cls
    assert r.__reduce__() == (cls, options)
    assert type(r.__reduce__()[1][1]) is bool
    text = text_of(r, HISTORY)
    assert text.startswith(f"[gMASK]<sop><|system|>Reasoning Effort: {effort}<|user|>a<|assistant|><think>")
    assert ("old thought" in text) == (not cleared)
    assert text.endswith("<|user|>b<|assistant|><think>")
    reminder = "<reminder>You are unable to process this image because you don't have multi-modal input ability."
    if cls is Glm53Flash:
        with pytest.raises(ValueError, match="^Unsupported content type: GLM-5.3-Flash cannot render image content$"):
            r.render_for_completion(IMAGE)
    else:
        assert reminder in text_of(r, IMAGE)


def test_flash_differs_only_in_media():
    conversation = [system("Be brief."), *HISTORY]
    assert text_of(Glm53Flash.low(), conversation) == text_of(Glm53.low(), conversation)
    assert Glm53Flash.low().render_for_sft(conversation) == Glm53.low().render_for_sft(conversation)


GLM52_MESSAGE = "GLM-5.2 reasoning_effort must be 'high' or 'max', got "
GLM53_MESSAGE = "GLM-5.3 reasoning_effort must be 'low', 'high', or 'max', got "

# (class, arguments, exception, message, note)
INVALID = [
    (Glm52, ("low",), ValueError, GLM52_MESSAGE + '"low"', None),
    (Glm52, ("Max",), ValueError, GLM52_MESSAGE + '"Max"', None),
    (Glm52, ("max ",), ValueError, GLM52_MESSAGE + '"max "', None),
    (Glm52, ("",), ValueError, GLM52_MESSAGE + '""', None),
    (Glm53, ("Max",), ValueError, GLM53_MESSAGE + '"Max"', None),
    (Glm53Flash, ("medium",), ValueError, GLM53_MESSAGE + '"medium"', None),
    (Glm53, ('h"i\\gh\n',), ValueError, GLM53_MESSAGE + '"h\\"i\\\\gh\\n"', None),
    (Glm53Flash, ("lo\u0301w\t\x00\x1b",), ValueError, GLM53_MESSAGE + '"lo\\u{301}w\\t\\0\\u{1b}"', None),
    (Glm52, (None,), TypeError, "'None' is not an instance of 'str'", "reasoning_effort"),
    (Glm53, ("max", 1), TypeError, "'int' object is not an instance of 'bool'", "clear_thinking"),
    (Glm53Flash, ("max", None), TypeError, "'None' is not an instance of 'bool'", "clear_thinking"),
    (Glm52, ("max", True, 1), TypeError,
     "Glm52.__new__() takes from 0 to 2 positional arguments but 3 were given", None),
]


@pytest.mark.parametrize("cls, args, error, message, note", INVALID)
def test_invalid_options(cls, args, error, message, note):
    with pytest.raises(error) as caught:
        cls(*args)
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_presets_pass_their_arguments_on():
    with pytest.raises(TypeError) as caught:
        Glm53.low("yes")
    assert str(caught.value) == "'str' object is not an instance of 'bool'"
    assert caught.value.__notes__ == ["while processing 'clear_thinking'"]
    with pytest.raises(TypeError, match=r"^Glm53Flash\.high\(\) got an unexpected keyword argument 'x'$"):
        Glm53Flash.high(x=1)
    with pytest.raises(TypeError):
        Glm52.preserve_thinking_history(True)
    with pytest.raises(AttributeError):
        Glm52.low()


def test_option_errors_come_before_the_tokenizer_is_built():
    # A fresh interpreter: building the GLM tokenizer (on its stand-in vocabulary) warns
    # once; a refused option must not build it.
    result = run_fresh(
        """
        import json, warnings
        from druvo_renderers.renderers import Glm52, Glm53, Glm53Flash
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            for cls, effort in [(Glm52, "low"), (Glm53, "MAX"), (Glm53Flash, "medium")]:
                try:
                    cls(effort)
                except ValueError:
                    pass
            before = len(seen)
            Glm53()
            print(json.dumps([before, [w.category.__name__ for w in seen]]))
        """
    )
    assert json.loads(result) == [0, ["RuntimeWarning"]]


@pytest.mark.parametrize("make", [make for make, *_ in CONFIGURATIONS])
def test_pickling(make):
    r = make()
    back = pickle.loads(pickle.dumps(r))
    assert type(back) is type(r)
    assert back.__reduce__() == r.__reduce__()
    assert text_of(back, HISTORY) == text_of(r, HISTORY)


def test_objects_stay_on_their_thread():
    assert_renderers_stay_on_their_thread([(cls(), NATIVE_NAMES[cls]) for cls in CLASSES])


# --- Render, then parse the reply -------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("name, context, reply, expected", ROUND_TRIPS, ids=[c[0] for c in ROUND_TRIPS])
def test_round_trip(cls, name, context, reply, expected):
    r = cls()
    tokens = reply_tokens(r, context, reply)
    assert r.tokenizer.decode(tokens[-1:]) == "<|endoftext|>"
    _, parser = r.render_for_completion(context)
    assert type(parser) is native._GlmParser
    got = parser.parse_tokens(tokens)
    assert contents(got) == expected
    for m in got:
        named = m.content.name if isinstance(m.content, InvokeTool) else None
        assert m.author == Author(AuthorKind.Model, named)
    assert not got[-1].message_metadata  # the reply ended with its end-of-turn token
    calls = [m.content for m in got if isinstance(m.content, InvokeTool)]
    earlier = sum(isinstance(m.content, InvokeTool) for m in context)
    assert [c.tool_call_id for c in calls] == [f"functions.{c.name}:{earlier + i}" for i, c in enumerate(calls)]


def test_the_prompt_carries_tools_calls_and_results():
    r = Glm53.high()
    text = text_of(r, [*CALLED, tool_result("18C", name="get_weather")])
    assert text.startswith("[gMASK]<sop><|system|>Reasoning Effort: High<|system|>\n# Tools\n\n")
    assert ('{"name": "get_weather", "description": "Gets the weather", "parameters": {"type": "object", '
            '"properties": {"days": {"type": "integer"}, "location": {"type": "string"}}, "required": ["location"]}}'
            in text)
    assert text.endswith(
        "<|system|>Answer briefly.<|user|>Weather in Paris?<|assistant|><think>I need the forecast.</think>"
        "<tool_call>get_weather<arg_key>location</arg_key><arg_value>Paris</arg_value><arg_key>days</arg_key>"
        "<arg_value>3</arg_value></tool_call><|observation|><tool_response>18C</tool_response><|assistant|><think>"
    )
