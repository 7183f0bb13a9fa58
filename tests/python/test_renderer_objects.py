"""Renderer and parser objects through the DRUVOv0 classes: the common rendering surface,
completions with their parsers, the parsing calls and how parse failures are raised."""

import gc
import pickle

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    AudioFormat,
    AudioPointer,
    DmelTokenSpan,
    ImageAssetPointerTokenSpan,
    ImageFormat,
    ImagePointer,
    Author,
    AuthorKind,
    InvokeTool,
    MessageChannel,
    MessageList,
    MessageMetadata,
    ModelEndSampling,
    PaddingTokenSpan,
    StructuredToolCall,
    Text,
    Thinking,
    ThinkingEffort,
    TokenSpan,
    EncodedTextTokenSpan,
    ToolArg,
    TrainingExample,
)
from druvo_renderers.parse_errors import (
    EmptyResponseError,
    OtherParseError,
    UnterminatedStructureError,
)
from druvo_renderers.tokenizers import O200kBaseChatTokenizer
from druvo_renderers.v0 import ParseError, Parser, Renderer
from renderer_support import call, ids_of, msg
from thread_binding import errors_on_another_thread

_RendererBase = native._RendererBase
_ParserBase = native._ParserBase


@pytest.fixture(scope="module")
def tok():
    return O200kBaseChatTokenizer()


@pytest.fixture()
def r(tok):
    return Renderer(tok)


def reply_ids(renderer, messages):
    """The tokens a model samples for `messages`: their frames, without a prompt."""
    spans, _ = renderer.render_for_completion(messages)
    return ids_of(spans)


# --- The rendering surface --------------------------------------------------------------


def test_class_surface():
    assert _RendererBase.__module__ == "druvo_renderers._druvo_renderers"
    assert _RendererBase.__doc__.startswith("Private Python base that owns the common renderer surface.")
    assert Renderer.__text_signature__ == "(tokenizer)"
    assert Renderer.__module__ == "druvo_renderers.v0" and Parser.__module__ == "druvo_renderers.v0"
    assert Renderer.__base__ is _RendererBase and Parser.__base__ is _ParserBase
    for cls in [_RendererBase, _ParserBase, Parser, native._Qwen3Parser, native._GlmParser]:
        with pytest.raises(TypeError):
            cls()
    for base in [_RendererBase, _ParserBase]:
        type("Derived", (base,), {})
    for final in [Renderer, Parser, native._KimiParser]:
        with pytest.raises(TypeError):
            type("Derived", (final,), {})
    assert _RendererBase.render_for_sft.__text_signature__ == "($self, messages)"
    assert _RendererBase.render_for_completion.__text_signature__ == "($self, messages)"
    assert _RendererBase.stop.__text_signature__ == "($self)"
    assert _ParserBase.parse.__text_signature__ == "($self, spans)"
    assert _ParserBase.parse_tokens.__text_signature__ == "($self, tokens)"


def test_constructor_and_tokenizer(tok, r):
    assert r.tokenizer is tok and r.tokenizer is r.tokenizer
    assert isinstance(r, _RendererBase)
    assert Renderer(tokenizer=tok).tokenizer is tok
    with pytest.raises(TypeError) as caught:
        Renderer("x")
    assert str(caught.value) == "'str' object is not an instance of 'Tokenizer'"
    assert caught.value.__notes__ == ["while processing 'tokenizer'"]
    with pytest.raises(TypeError, match="'None' is not an instance of 'Tokenizer'"):
        Renderer(None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tokenizer'"):
        Renderer()
    with pytest.raises(AttributeError):
        del r.tokenizer
    with pytest.raises(AttributeError):
        r.anything = 1


def test_stop_is_the_end_of_sampling_token(tok, r):
    assert r.stop() == [tok.encode_special("content_model_end_sampling")]


def test_messages_argument_forms(r):
    conversation = [msg(AuthorKind.User, Text("hi"))]
    want = ids_of(r.render_for_completion(conversation)[0])
    assert ids_of(r.render_for_completion(MessageList(conversation))[0]) == want
    assert ids_of(r.render_for_completion(tuple(conversation))[0]) == want
    for bad in ["text", 5, [Text("hi")], None]:
        with pytest.raises(ValueError) as caught:
            r.render_for_completion(bad)
        assert str(caught.value) == "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"
        assert caught.value.__notes__ == ["while processing 'messages'"]
        with pytest.raises(ValueError, match="^Expected MessageList"):
            r.render_for_sft(bad)


def test_completions_are_equal_with_distinct_parsers(r):
    conversation = [msg(AuthorKind.User, Text("hi"))]
    spans_a, parser_a = r.render_for_completion(conversation)
    spans_b, parser_b = r.render_for_completion(conversation)
    assert spans_a == spans_b
    assert all(isinstance(s, TokenSpan) for s in spans_a)
    assert parser_a is not parser_b
    assert type(parser_a) is Parser and isinstance(parser_a, _ParserBase)


def test_render_for_sft_weights_the_trained_message(tok, r):
    user = msg(AuthorKind.User, Text("hi"))
    reply = msg(AuthorKind.Model, Text("hello there"))
    [example] = r.render_for_sft([user, reply])
    assert isinstance(example, TrainingExample)
    prompt = reply_ids(r, [user])
    ids = ids_of(example.input_token_spans)
    assert ids == prompt + reply_ids(r, [reply])
    assert example.per_token_loss_weight_unshifted == [0.0] * len(prompt) + [1.0] * (len(ids) - len(prompt))


def test_render_errors_are_value_errors(r):
    missing = msg(AuthorKind.User, AudioPointer("/nonexistent/clip.wav", AudioFormat.Wav, 0, 16000))
    for call_render in (r.render_for_sft, r.render_for_completion):
        with pytest.raises(ValueError) as caught:
            call_render([missing, msg(AuthorKind.Model, Text("ok"))])
        assert str(caught.value).startswith("Media handler error: Encoding failed: failed to read /nonexistent/clip.wav")


def test_images_render_with_the_black_padded_encoder(r):
    image = msg(AuthorKind.User, ImagePointer("x.png", ImageFormat.Png, 100, 30))
    spans, _ = r.render_for_completion([image])
    [asset] = [s.span for s in spans if isinstance(s.span, ImageAssetPointerTokenSpan)]
    # The count the DRUVOv0 image encoder gives for 100 x 30 pixels.
    assert (asset.location, asset.width, asset.height, asset.num_tokens) == ("x.png", 100, 30, 3)


def test_the_tool_call_check_runs_before_rendering(r):
    # A state can hold a call that no constructor makes: raw text beside a name.
    bad = InvokeTool(StructuredToolCall("f"))
    bad.__setstate__(bad.__getstate__().replace('"text":null', '"text":"raw"'))
    conversation = [msg(AuthorKind.User, Text("hi")), msg(AuthorKind.Model, bad)]
    for call_render in (r.render_for_sft, r.render_for_completion):
        with pytest.raises(ValueError) as caught:
            call_render(conversation)
        assert str(caught.value) == (
            "Tokenizer encoding failed: INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"
        )


# --- Completion parsers -----------------------------------------------------------------


def test_seeded_tool_call_ids_continue_the_conversation(r):
    conversation = [
        msg(AuthorKind.User, Text("go")),
        call("get", [("q", '"1"')], tool_call_id="a"),
        call("get", [("q", '"2"')], tool_call_id=" "),
        call("get", [("q", '"3"')]),
        msg(AuthorKind.Tool, Text("done"), message_metadata=MessageMetadata(tool_call_id="b")),
    ]
    _, parser = r.render_for_completion(conversation)
    reply = [call("get", [("q", '"4"')]), call("put", [])]
    got = parser.parse_tokens(reply_ids(r, reply))
    assert [m.content.tool_call_id for m in got] == ["functions.get:3", "functions.put:4"]
    # Every parse starts again from the seeded ids.
    again = parser.parse_tokens(reply_ids(r, reply))
    assert [m.content.tool_call_id for m in again] == ["functions.get:3", "functions.put:4"]
    # A parser of a conversation without calls counts from 0.
    _, fresh = r.render_for_completion(conversation[:1])
    assert fresh.parse_tokens(reply_ids(r, reply[:1]))[0].content.tool_call_id == "functions.get:0"


def test_round_trips(r):
    reply = [
        msg(AuthorKind.Model, Thinking("Let me look.")),
        call("get_weather", [("city", '"Paris"'), ("units", '"metric"')]),
        msg(AuthorKind.Model, InvokeTool('lookup("x")')),
        msg(AuthorKind.Model, Text("It is 18 degrees in Paris. é 🦜")),
        msg(AuthorKind.Model, ModelEndSampling()),
    ]
    _, parser = r.render_for_completion([msg(AuthorKind.User, Text("Weather?"))])
    got = parser.parse_tokens(reply_ids(r, reply))
    assert [m.author for m in got] == [Author(AuthorKind.Model)] * len(reply)
    assert all(m.channel == "" and m.channel_enum == MessageChannel.Main for m in got)
    assert got[0].content == Thinking("Let me look.")
    assert got[1].content.name == "get_weather"
    assert got[1].content.args == [ToolArg("city", '"Paris"'), ToolArg("units", '"metric"')]
    assert got[1].content.tool_call_id == "functions.get_weather:0"
    # A headerless raw call comes back as the model's call.
    assert got[2].content.text == 'lookup("x")' and got[2].content.tool_call_id == "functions.unknown:1"
    assert got[3].content == Text("It is 18 degrees in Paris. é 🦜")
    assert got[4].content == ModelEndSampling()
    # Rendering what was parsed gives the sampled tokens again (the raw call aside,
    # which comes back with its header).
    again = list(got)
    again[2] = reply[2]
    assert reply_ids(r, again) == reply_ids(r, reply)


def test_parse_and_parse_tokens_agree(r):
    ids = reply_ids(r, [msg(AuthorKind.Model, Text("ok"))])
    _, parser = r.render_for_completion([msg(AuthorKind.User, Text("hi"))])
    by_tokens = parser.parse_tokens(ids)
    by_spans = parser.parse([TokenSpan(EncodedTextTokenSpan(ids[:2])), TokenSpan(EncodedTextTokenSpan(ids[2:]))])
    assert by_tokens == by_spans == parser.parse_tokens(ids)
    assert [m.content for m in by_tokens] == [Text("ok")]


def test_empty_input_returns_no_messages(r):
    _, parser = r.render_for_completion([])
    assert parser.parse_tokens([]) == [] and parser.parse([]) == []
    assert parser.parse_tokens(()) == []


def test_argument_conversion_errors(r):
    _, parser = r.render_for_completion([])
    cases = [
        (parser.parse_tokens, "abc", "tokens"),
        (parser.parse_tokens, 5, "tokens"),
        (parser.parse_tokens, [1, "x"], "tokens"),
        (parser.parse_tokens, [-1], "tokens"),
        (parser.parse_tokens, [2**32], "tokens"),
        (parser.parse, "abc", "spans"),
        (parser.parse, [PaddingTokenSpan(3)], "spans"),
        (parser.parse, [1], "spans"),
    ]
    for method, argument, parameter in cases:
        with pytest.raises((TypeError, OverflowError)) as caught:
            method(argument)
        assert caught.value.__notes__ == [f"while processing '{parameter}'"], argument
    with pytest.raises(TypeError, match="'int' object is not an instance of 'TokenSpan'"):
        parser.parse([1])


def test_a_span_that_is_not_text_is_refused(r):
    ids = reply_ids(r, [msg(AuthorKind.Model, Text("ok"))])
    _, parser = r.render_for_completion([])
    with pytest.raises(ParseError) as caught:
        parser.parse([TokenSpan(EncodedTextTokenSpan(ids[:2])), TokenSpan(PaddingTokenSpan(4))])
    error = caught.value
    assert isinstance(error, ValueError)
    assert str(error) == "Parser only supports text tokens, got TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 4 }) }"
    assert type(error.kind) is OtherParseError
    assert error.sampled_tokens == ids[:2]
    # The parser is back in its first state.
    assert [m.content for m in parser.parse_tokens(ids)] == [Text("ok")]


def test_parse_failures_carry_kind_and_sampled_tokens(r):
    ids = reply_ids(r, [msg(AuthorKind.Model, Text("ok"))])
    _, parser = r.render_for_completion([])
    # The stream stops inside the message body, and right after its header.
    with pytest.raises(ParseError) as caught:
        parser.parse_tokens(ids[:-1])
    assert caught.value.sampled_tokens == ids[:-1]
    assert isinstance(caught.value.kind, (UnterminatedStructureError, native.UnterminatedContentError))
    with pytest.raises(ParseError) as caught:
        parser.parse_tokens(ids[:1])
    assert caught.value.sampled_tokens == ids[:1]
    assert type(caught.value.kind) is UnterminatedStructureError
    # The tokens travel in `sampled_tokens`; the text ends with the line that announces them.
    assert str(caught.value) == (
        "Error: unterminated_structure\nDetail: stream ended before the message structure was complete"
        "\n\nModel output that failed to parse:\n"
    )


def test_empty_response(r):
    # The end-of-sampling frame alone completes a message but emits no content.
    stop = r.stop()
    _, parser = r.render_for_completion([])
    with pytest.raises(ParseError) as caught:
        parser.parse_tokens(stop)
    assert type(caught.value.kind) is EmptyResponseError
    assert str(caught.value) == "Sampling completed without message content"
    assert caught.value.sampled_tokens == stop


def test_parse_error_class():
    assert issubclass(ParseError, ValueError)
    assert ParseError.__module__ == "druvo_renderers.v0" and ParseError.__name__ == "ParseError"
    assert native.ParseError is ParseError


def test_parser_is_reusable_after_every_call(r):
    ids = reply_ids(r, [msg(AuthorKind.Model, Text("ok"))])
    _, parser = r.render_for_completion([])
    first = parser.parse_tokens(ids)
    with pytest.raises(ParseError):
        parser.parse_tokens(ids[:-1])
    assert parser.parse_tokens(ids) == first


# --- Effort completions -----------------------------------------------------------------


@pytest.mark.parametrize("effort", [0.0, 1.0, 1, 0.5, True])
def test_effort_accepted(tok, r, effort):
    conversation = [msg(AuthorKind.System, Text("sys")), msg(AuthorKind.User, Text("hi"))]
    spans, parser = r.render_for_completion_with_effort(conversation, effort)
    assert type(parser) is Parser
    with_effort = [conversation[0], msg(AuthorKind.System, ThinkingEffort(round(float(effort) * 1000))),
                   conversation[1]]
    assert spans == r.render_for_completion(with_effort)[0]


@pytest.mark.parametrize("effort", [1.5, -0.1, float("nan"), float("inf")])
def test_effort_refused(r, effort):
    with pytest.raises(ValueError) as caught:
        r.render_for_completion_with_effort([msg(AuthorKind.User, Text("hi"))], effort)
    assert str(caught.value).startswith("thinking effort must be a finite number in [0, 1], got ")


def test_effort_argument_errors(r):
    with pytest.raises(TypeError) as caught:
        r.render_for_completion_with_effort([], "high")
    assert caught.value.__notes__ == ["while processing 'effort'"]
    with pytest.raises(ValueError) as caught:
        r.render_for_completion_with_effort([msg(AuthorKind.System, ThinkingEffort(10))], 0.5)
    assert str(caught.value) == (
        "render_for_completion_with_effort received messages that already contain ThinkingEffort; "
        "pass plain messages list to render with effort."
    )
    assert Renderer.render_for_completion_with_effort.__text_signature__ == "($self, messages, effort)"


# --- Pickling and threads ---------------------------------------------------------------


def test_pickling(r):
    assert r.__reduce__() == (__import__("druvo_renderers.v0", fromlist=["_"])._restore_renderer, ())
    data = pickle.dumps(r)
    assert b"_restore_renderer" in data
    back = pickle.loads(data)
    assert type(back) is Renderer and type(back.tokenizer) is O200kBaseChatTokenizer
    conversation = [msg(AuthorKind.User, Text("hi"))]
    assert back.render_for_completion(conversation)[0] == r.render_for_completion(conversation)[0]
    _, parser = r.render_for_completion(conversation)
    with pytest.raises(TypeError):
        pickle.dumps(parser)


def test_objects_stay_on_their_thread(r):
    _, parser = r.render_for_completion([])
    errors = errors_on_another_thread([r.stop, lambda: parser.parse_tokens([])])
    assert "_druvo_renderers::renderer::PyRenderer is unsendable, but sent to another thread" in errors[0]
    assert "_druvo_renderers::parser::PyParser is unsendable, but sent to another thread" in errors[1]
    # Still usable on their own thread.
    assert r.stop() and parser.parse_tokens([]) == []
    del parser
    gc.collect()


# --- Audio through the Renderer ---------------------------------------------------------


def wav_data_uri(rate, seconds=1.0):
    import base64
    import io
    import math
    import struct
    import wave

    n = int(round(rate * seconds))
    frames = b"".join(struct.pack("<h", round(9000 * math.sin(2 * math.pi * 440 * i / rate))) for i in range(n))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)
    return "data:audio/wav;base64," + base64.b64encode(out.getvalue()).decode()


def audio_message(location, rate):
    return msg(AuthorKind.User, AudioPointer(location, AudioFormat.Wav, 0, rate))


def dmel_spans(spans):
    return [s.span for s in spans if isinstance(s.span, DmelTokenSpan)]


def test_audio_renders_as_dmel_features(tok, r, monkeypatch):
    import librosa

    seen = []
    real = librosa.resample
    monkeypatch.setattr(librosa, "resample", lambda y, **kw: seen.append(kw) or real(y, **kw))

    spans, _ = r.render_for_completion([audio_message(wav_data_uri(16000), 16000)])
    [dmel] = dmel_spans(spans)
    assert list(dmel.dmel.shape) == [20, 80] and dmel.dmel.dtype == torch.uint8
    assert dmel.target_audio_token == tok.encode_special("audio")
    assert seen == []  # already at the model's rate: no resampling

    spans, _ = r.render_for_completion([audio_message(wav_data_uri(44100), 44100)])
    [dmel] = dmel_spans(spans)
    assert list(dmel.dmel.shape) == [20, 80]
    assert seen == [{"orig_sr": 44100, "target_sr": 16000}]


def test_audio_without_librosa_names_the_resampling_failure(r, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "librosa", None)
    with pytest.raises(ValueError) as caught:
        r.render_for_completion([audio_message(wav_data_uri(44100, 0.1), 44100)])
    assert "librosa.resample failed for input.wav: ModuleNotFoundError: " in str(caught.value)
    # 16 kHz audio needs no resampling, so it renders without librosa.
    spans, _ = r.render_for_completion([audio_message(wav_data_uri(16000, 0.1), 16000)])
    assert len(dmel_spans(spans)) == 1


@pytest.mark.parametrize(
    "kind, value, want",
    [("ids", [7, 200006], [7, 200006]), ("ids", [], []), ("text", "</s>", "</s>"),
     ("texts", ["a", "é"], ["a", "é"]), ("none", None, None)],
)
def test_stop_condition_kinds(kind, value, want):
    from druvo_renderers import _druvo_machinery_test as mt

    got = mt.stop_condition(kind, value)
    assert got == want and type(got) is type(want)
