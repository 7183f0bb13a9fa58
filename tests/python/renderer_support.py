"""What the renderer class tests share: message builders, token ids and their text
layout, the tokens a model samples after a prompt (a reply is rendered for training and
cut off after the completion prompt of its history), the check of a renderer class's
surface, a fresh interpreter, and the conversations the formats render and parse back."""

import itertools
import json
import subprocess
import sys
import textwrap

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    ImageAssetPointerTokenSpan,
    InvokeTool,
    Message,
    MessageMetadata,
    ModelEndSampling,
    StructuredToolCall,
    Text,
    Thinking,
    ToolArg,
    ToolDeclareJson,
    ToolError,
    ToolSpecJson,
    TrainingMetadata,
)

# --- Messages -----------------------------------------------------------------------------


def msg(kind, content, name=None, weight=None, tool_call_id=None, **fields):
    """A message by `kind` (and `name`); a training `weight` or a `tool_call_id` goes into
    its metadata, any other field straight to `Message`."""
    if weight is not None or tool_call_id is not None:
        training = TrainingMetadata(weight, False) if weight is not None else None
        fields["message_metadata"] = MessageMetadata(training_metadata=training, tool_call_id=tool_call_id)
    return Message(content, Author(kind, name), **fields)


def user(text):
    return msg(AuthorKind.User, Text(text))


def system(text):
    return msg(AuthorKind.System, Text(text))


def model(content, weight=None):
    return msg(AuthorKind.Model, content, weight=weight)


def tool_result(content, name=None, tool_call_id=None):
    return msg(AuthorKind.Tool, content if not isinstance(content, str) else Text(content), name=name,
               tool_call_id=tool_call_id)


def call(name, args, tool_call_id=None):
    """A model message calling `name`; `args` are (name, JSON text) pairs."""
    return model(InvokeTool(StructuredToolCall(name, [ToolArg(k, v) for k, v in args], tool_call_id=tool_call_id)))


def declare(*tools):
    """A system message declaring (name, description, parameters) tools."""
    specs = [ToolSpecJson("function", name, description, parameters) for name, description, parameters in tools]
    return msg(AuthorKind.System, ToolDeclareJson(specs))


# --- Token ids ----------------------------------------------------------------------------


def ids_of(spans):
    return [t for s in spans for t in s.span.int_tokens]


def layout(tokenizer, ids):
    """The ids as text: each special token as [its bare name], ordinary tokens decoded run
    by run."""
    return "".join(
        "".join(f"[{tokenizer.decode_special(t)}]" for t in run) if special else tokenizer.decode(list(run))
        for special, run in itertools.groupby(ids, tokenizer.is_special_token)
    )


def spans_layout(tokenizer, spans):
    """The spans as text, laid out as `layout` does, each image as [image:count]."""
    out, run = [], []
    for span in spans:
        inner = span.span
        if isinstance(inner, ImageAssetPointerTokenSpan):
            out += [layout(tokenizer, run), f"[image:{inner.num_tokens}]"]
            run = []
        else:
            run += inner.int_tokens
    out.append(layout(tokenizer, run))
    return "".join(out)


def prompt(renderer, messages):
    """The completion prompt of `messages` as text (see `spans_layout`)."""
    spans, _ = renderer.render_for_completion(messages)
    return spans_layout(renderer.tokenizer, spans)


# --- Replies ------------------------------------------------------------------------------


def trained_after_prompt(renderer, history, reply):
    """The last training example of `history + reply`, its ids and the length of the
    completion prompt of `history`, which those ids start with."""
    prompt_ids = ids_of(renderer.render_for_completion(history)[0])
    example = renderer.render_for_sft(history + reply)[-1]
    example_ids = ids_of(example.input_token_spans)
    assert example_ids[: len(prompt_ids)] == prompt_ids, "the training example does not start with the completion prompt"
    return example, example_ids, len(prompt_ids)


def reply_tokens(renderer, context, reply):
    """The tokens a model samples after the completion prompt of `context` when it answers
    with `reply`: the training example of the whole conversation, less the prompt."""
    _, example_ids, prompt_length = trained_after_prompt(renderer, context, reply)
    return example_ids[prompt_length:]


def sampled_reply(renderer, history, reply):
    """The tokens the model writes for `reply` after the completion prompt of `history`,
    each of them trained. Returns the training example's ids and the reply's ids."""
    example, example_ids, prompt_length = trained_after_prompt(renderer, history, reply)
    # Every token of the reply is trained (earlier model turns may be folded into the
    # same example, so the prompt's weights are not all 0).
    assert set(example.per_token_loss_weight_unshifted[prompt_length:]) == {1.0}
    return example_ids, example_ids[prompt_length:]


def contents(messages):
    """The contents of parsed messages, each tool call as (name, {argument: JSON value})."""
    out = []
    for m in messages:
        if isinstance(m.content, InvokeTool):
            out.append((m.content.name, {a.name: json.loads(a.value) for a in m.content.args}))
        else:
            out.append(m.content)
    return out


# --- Classes and interpreters -------------------------------------------------------------


def assert_renderer_class(cls, signature, presets):
    """A public renderer class: its module and base, its constructor's signature, its
    `__reduce__`, its class-method presets, and that Python cannot derive from it.
    `presets` names presets without parameters, or maps each preset to its signature."""
    if not isinstance(presets, dict):
        presets = dict.fromkeys(presets, "($cls)")
    assert cls.__module__ == "druvo_renderers.renderers"
    assert cls.__base__ is native._RendererBase
    assert cls.__text_signature__ == signature
    assert getattr(native, cls.__name__) is cls
    assert cls.__reduce__.__text_signature__ == "($self)"
    for preset, preset_signature in presets.items():
        assert type(cls.__dict__[preset]).__name__ == "classmethod_descriptor"
        assert getattr(cls, preset).__self__ is cls
        assert getattr(cls, preset).__text_signature__ == preset_signature
        if preset_signature == "($cls)":
            with pytest.raises(TypeError):
                getattr(cls, preset)(True)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def run_fresh(script):
    """Runs `script` in a new interpreter (the package imported, nothing built yet) and
    returns its last output line."""
    prelude = "import torch, druvo_renderers\n"
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=300, check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip().splitlines()[-1]


# --- Conversations ------------------------------------------------------------------------

# Two declared tools, the question, the two results of the calls
# "functions.get_weather:0" and "functions.get_time:1", and the final answer. The calls
# themselves are each format's own, since formats write argument values differently.
DECLARATION = declare(
    ("get_weather", "Weather", {"type": "object", "properties": {"city": {"type": "string"}}}),
    ("get_time", "Time", {"type": "object"}),
)
ASK = user("Weather and time in Paris?")
RESULTS = [
    tool_result("22C, sunny", name="get_weather", tool_call_id="functions.get_weather:0"),
    tool_result("14:05", name="get_time", tool_call_id="functions.get_time:1"),
]
ANSWER = [
    model(Thinking("Both came back.")),
    model(Text("It is 22°C and sunny in Paris at 14:05. 🌤")),
]

# One tool declared, a system text and a question; then the model reasons and calls the
# tool, which ends its turn.
WEATHER = {"type": "object", "properties": {"location": {"type": "string"}, "days": {"type": "integer"}},
           "required": ["location"]}
ASKED = [declare(("get_weather", "Gets the weather", WEATHER)), system("Answer briefly."), user("Weather in Paris?")]
CALLED = [*ASKED, model(Thinking("I need the forecast.")),
          call("get_weather", [("location", '"Paris"'), ("days", "3")], tool_call_id="c1"), model(ModelEndSampling())]

# Render-then-parse cases every format passes: (name, conversation so far, the model's
# reply, what the parser returns, tool calls as (name, arguments)).
ROUND_TRIPS = [
    ("text", [user("hi")], [model(Text("Hello! é 🦜")), model(ModelEndSampling())],
     [Text("Hello! é 🦜"), ModelEndSampling()]),
    ("reasoning", [user("6 x 7?")], [model(Thinking("Six sevens.")), model(Text("42"))],
     [Thinking("Six sevens."), Text("42"), ModelEndSampling()]),
    ("tool call", ASKED, CALLED[len(ASKED):],
     [Thinking("I need the forecast."), ("get_weather", {"location": "Paris", "days": 3}), ModelEndSampling()]),
    ("tool result", [*CALLED, tool_result("18C, sunny", name="get_weather")],
     [model(Text("It is 18C and sunny.")), model(ModelEndSampling())],
     [Text("It is 18C and sunny."), ModelEndSampling()]),
    ("tool error, then a call", [*CALLED, tool_result(ToolError("timeout"), tool_call_id="c1")],
     [model(Thinking("Retry.")), model(Text("Trying again.")), call("get_weather", [("location", '"Paris"')])],
     [Thinking("Retry."), Text("Trying again."), ("get_weather", {"location": "Paris"}), ModelEndSampling()]),
]
