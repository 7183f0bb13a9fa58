"""The `GptOss` renderer class: options and presets, their checks, pickling with the
stored date, and completions whose parsers read the model's reply back."""

import datetime
import json
import pickle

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
from druvo_renderers.chat import Author, AuthorKind, InvokeTool, ModelEndSampling, Text
from druvo_renderers.renderers import GptOss
from druvo_renderers.tokenizers import HarmonyTokenizer
from thread_binding import assert_renderers_stay_on_their_thread

IDENTITY = "You are ChatGPT, a large language model trained by OpenAI."


def system_text(renderer):
    """The text of the system message the renderer writes first."""
    spans, _ = renderer.render_for_completion([])
    text = renderer.tokenizer.decode(ids_of(spans))
    head, tail = "<|start|>system<|message|>", "<|end|><|start|>assistant"
    assert text.startswith(head) and text.endswith(tail)
    return text[len(head):-len(tail)]


def expected_system_text(effort, date, identity=IDENTITY):
    return (f"{identity}\nKnowledge cutoff: 2024-06\nCurrent date: {date}\n\nReasoning: {effort}\n\n"
            "# Valid channels: analysis, commentary, final. Channel must be included for every message.")


@pytest.fixture()
def fixed_today(monkeypatch):
    """`datetime.datetime.now()` of a fixed day, counting its calls."""
    calls = []

    class FixedDay(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            calls.append(tz)
            return cls(1999, 12, 31, 23, 59)

    monkeypatch.setattr(datetime, "datetime", FixedDay)
    return calls


def test_class_surface():
    assert GptOss.__name__ == GptOss.__qualname__ == "GptOss"
    assert_renderer_class(GptOss, '(reasoning_effort="low", current_date=None, model_identity=None)',
                          dict.fromkeys(("low", "medium", "high"), "($cls, current_date=None, model_identity=None)"))
    r = GptOss("low", "2025-01-02")
    assert type(r.tokenizer) is HarmonyTokenizer and r.tokenizer is r.tokenizer
    assert GptOss("low", "2025-01-02").tokenizer is not r.tokenizer  # a fresh object per renderer
    tok = r.tokenizer
    assert r.stop() == [tok.encode_special("<|return|>"), tok.encode_special("<|call|>"),
                        tok.encode_special("<|endoftext|>")]


# (call, stored options, what the system message says: effort, date, identity)
CONFIGURATIONS = [
    (lambda: GptOss(current_date="2025-01-02"), ("low", "2025-01-02", None), ("low", "2025-01-02", IDENTITY)),
    (lambda: GptOss("medium", "2025-01-02"), ("medium", "2025-01-02", None), ("medium", "2025-01-02", IDENTITY)),
    (lambda: GptOss("high", "yesterday", "You are Bob."), ("high", "yesterday", "You are Bob."),
     ("high", "yesterday", "You are Bob.")),
    (lambda: GptOss(model_identity="", current_date="d"), ("low", "d", ""), ("low", "d", "")),
    (lambda: GptOss.low("2025-01-02"), ("low", "2025-01-02", None), ("low", "2025-01-02", IDENTITY)),
    (lambda: GptOss.medium(current_date="2024-01-01"), ("medium", "2024-01-01", None),
     ("medium", "2024-01-01", IDENTITY)),
    (lambda: GptOss.high("2025-01-02", model_identity="Id"), ("high", "2025-01-02", "Id"),
     ("high", "2025-01-02", "Id")),
    (lambda: GptOss.high(None, None), ("high", "1999-12-31", None), ("high", "1999-12-31", IDENTITY)),
    (lambda: GptOss(), ("low", "1999-12-31", None), ("low", "1999-12-31", IDENTITY)),
]


@pytest.mark.parametrize("make, options, shown", CONFIGURATIONS)
def test_configurations(fixed_today, make, options, shown):
    r = make()
    assert type(r) is GptOss
    assert r.__reduce__() == (GptOss, options)
    assert system_text(r) == expected_system_text(*shown)


def test_the_default_date_is_asked_of_datetime_once_per_construction(fixed_today):
    r = GptOss()
    assert fixed_today == [None]
    GptOss(current_date="2025-01-02")
    assert fixed_today == [None]
    # An invalid effort is found after the date is computed.
    with pytest.raises(ValueError):
        GptOss("minimal")
    assert fixed_today == [None, None]
    assert r.__reduce__()[1][1] == "1999-12-31"


def test_the_default_date_is_today():
    before = datetime.datetime.now().strftime("%Y-%m-%d")
    date = GptOss().__reduce__()[1][1]
    assert date in (before, datetime.datetime.now().strftime("%Y-%m-%d"))


def test_a_failing_datetime_raises_its_own_error(monkeypatch):
    class Broken:
        @staticmethod
        def now():
            raise RuntimeError("clock stopped")

    monkeypatch.setattr(datetime, "datetime", Broken)
    with pytest.raises(RuntimeError, match="^clock stopped$"):
        GptOss()
    GptOss(current_date="2025-01-02")


# (arguments, exception, message, note)
INVALID = [
    (("LOW",), ValueError, 'Harmony reasoning effort must be low, medium, or high; got "LOW"', None),
    (("minimal",), ValueError, 'Harmony reasoning effort must be low, medium, or high; got "minimal"', None),
    (("",), ValueError, 'Harmony reasoning effort must be low, medium, or high; got ""', None),
    ((" low",), ValueError, 'Harmony reasoning effort must be low, medium, or high; got " low"', None),
    (('hi"gh\n\t\\',), ValueError,
     'Harmony reasoning effort must be low, medium, or high; got "hi\\"gh\\n\\t\\\\"', None),
    (("lo\x00w\u0301\x7f",), ValueError,
     'Harmony reasoning effort must be low, medium, or high; got "lo\\0w\\u{301}\\u{7f}"', None),
    (("low", ""), ValueError, "Harmony current_date must not be empty", None),
    ((None,), TypeError, "'None' is not an instance of 'str'", "reasoning_effort"),
    ((1,), TypeError, "'int' object is not an instance of 'str'", "reasoning_effort"),
    (("low", 20250102), TypeError, "'int' object is not an instance of 'str'", "current_date"),
    (("low", "d", b"id"), TypeError, "'bytes' object is not an instance of 'str'", "model_identity"),
    (("low", "d", None, 1), TypeError,
     "GptOss.__new__() takes from 0 to 3 positional arguments but 4 were given", None),
]


@pytest.mark.parametrize("args, error, message, note", INVALID)
def test_invalid_options(args, error, message, note):
    with pytest.raises(error) as caught:
        GptOss(*args)
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_presets_pass_their_arguments_on():
    with pytest.raises(ValueError, match="^Harmony current_date must not be empty$"):
        GptOss.medium("")
    with pytest.raises(TypeError) as caught:
        GptOss.low(5)
    assert caught.value.__notes__ == ["while processing 'current_date'"]
    with pytest.raises(TypeError, match=r"^GptOss\.high\(\) got an unexpected keyword argument 'reasoning_effort'$"):
        GptOss.high(reasoning_effort="low")


def test_option_errors_come_before_the_vocabulary_is_read():
    # A fresh interpreter: the Harmony tokenizer is read from the package's o200k file on
    # first use, and only then.
    result = run_fresh(
        """
        import importlib.resources as resources, json
        from druvo_renderers.renderers import GptOss
        real, reads = resources.files, []
        resources.files = lambda package: reads.append(package) or real(package)
        errors = []
        for args in [("medium!",), ("low", "")]:
            try:
                GptOss(*args)
            except ValueError as error:
                errors.append(str(error))
        before = len(reads)
        GptOss("low", "2025-01-02")
        print(json.dumps([errors, before, len(reads)]))
        """
    )
    errors, before, after = json.loads(result)
    assert errors == ['Harmony reasoning effort must be low, medium, or high; got "medium!"',
                      "Harmony current_date must not be empty"]
    assert (before, after) == (0, 1)


@pytest.mark.parametrize("make", [
    lambda: GptOss(), lambda: GptOss("high", "yesterday", ""), lambda: GptOss.medium("2024-01-01", "Id"),
    lambda: GptOss.low(), lambda: GptOss.high(model_identity="You are Bob."),
])
def test_pickling_keeps_every_option(monkeypatch, make):
    r = make()
    data = pickle.dumps(r)
    # Unpickled on a later day, the renderer keeps the date it was made with.
    monkeypatch.setattr(datetime, "datetime", None)
    back = pickle.loads(data)
    assert type(back) is GptOss
    assert back.__reduce__() == r.__reduce__()
    conversation = [system("Be brief."), user("hi")]
    assert back.render_for_completion(conversation)[0] == r.render_for_completion(conversation)[0]


def test_the_object_stays_on_its_thread():
    assert_renderers_stay_on_their_thread([(GptOss("low", "2025-01-02"), "_druvo_renderers::harmony::PyGptOssRenderer")])


# --- Render, then parse the reply -------------------------------------------------------


@pytest.mark.parametrize("name, context, reply, expected", ROUND_TRIPS, ids=[c[0] for c in ROUND_TRIPS])
def test_round_trip(name, context, reply, expected):
    r = GptOss.medium("2025-01-02")
    tokens = reply_tokens(r, context, reply)
    _, parser = r.render_for_completion(context)
    assert type(parser) is native._HarmonyParser
    got = parser.parse_tokens(tokens)
    assert contents(got) == expected
    assert all(m.author == Author(AuthorKind.Model) for m in got)
    calls = [m.content for m in got if isinstance(m.content, InvokeTool)]
    # Generated ids continue after the calls already in the conversation.
    earlier = sum(isinstance(m.content, InvokeTool) for m in context)
    assert [c.tool_call_id for c in calls] == [f"functions.{c.name}:{earlier + i}" for i, c in enumerate(calls)]


def test_the_prompt_carries_results_and_instructions():
    r = GptOss.medium("2025-01-02")
    text = r.tokenizer.decode(ids_of(r.render_for_completion([*CALLED, tool_result("18C", name="get_weather")])[0]))
    assert "<|start|>developer<|message|># Instructions\n\nAnswer briefly.\n\n# Tools\n\n## functions" in text
    assert "<|start|>functions.get_weather to=assistant<|channel|>commentary<|message|>\"18C\"<|end|>" in text
    assert text.endswith("<|start|>assistant")


# --- Training weights -------------------------------------------------------------------


@pytest.mark.parametrize("text_weight, end_weight, expected", [
    (0.5, 1.0, (0.5, 0.5)),  # the closing message does not raise the turn's weight
    (1.0, 0.0, (1.0, 0.0)),  # it only caps the stop token
    (2.0, None, (2.0, 1.0)),  # an end message without a weight of its own counts 1.0
])
def test_a_closing_end_sampling_message_only_caps_the_stop_token(text_weight, end_weight, expected):
    r = GptOss.low("2025-01-02")
    context = [user("hi")]
    reply = [model(Text("Hello there."), weight=text_weight), model(ModelEndSampling(), weight=end_weight)]
    [example] = r.render_for_sft(context + reply)
    prompt = len(ids_of(r.render_for_completion(context)[0]))
    weights = example.per_token_loss_weight_unshifted
    assert ids_of(example.input_token_spans)[-1] == r.tokenizer.encode_special("<|return|>")
    assert set(weights[:prompt]) == {0.0}
    assert set(weights[prompt:-1]) == {expected[0]} and weights[-1] == expected[1]
