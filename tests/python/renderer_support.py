"""What the renderer class tests share: the check of a renderer class's surface, message
builders, a tool-using conversation and the sampled-reply helper (a reply is rendered
for training, cut off after the completion prompt of its history, and then parsed
back)."""

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    InvokeTool,
    Message,
    MessageMetadata,
    StructuredToolCall,
    Text,
    Thinking,
    ToolArg,
    ToolDeclareJson,
    ToolSpecJson,
)


def assert_renderer_class(cls, signature, presets):
    """A public renderer class: its module and base, its constructor's signature, its
    `__reduce__`, its class-method presets, and that Python cannot derive from it."""
    assert cls.__module__ == "druvo_renderers.renderers"
    assert cls.__base__ is native._RendererBase
    assert cls.__text_signature__ == signature
    assert getattr(native, cls.__name__) is cls
    assert cls.__reduce__.__text_signature__ == "($self)"
    for preset in presets:
        assert type(cls.__dict__[preset]).__name__ == "classmethod_descriptor"
        assert getattr(cls, preset).__self__ is cls
        assert getattr(cls, preset).__text_signature__ == "($cls)"
        with pytest.raises(TypeError):
            getattr(cls, preset)(True)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def msg(kind, content, name=None, **fields):
    return Message(content, Author(kind, name), **fields)


def user(text):
    return msg(AuthorKind.User, Text(text))


def call(name, args, tool_call_id):
    return msg(AuthorKind.Model, InvokeTool(StructuredToolCall(name, [ToolArg(k, v) for k, v in args],
                                                                tool_call_id=tool_call_id)))


def tool_result(name, tool_call_id, text):
    return msg(AuthorKind.Tool, Text(text), name, message_metadata=MessageMetadata(tool_call_id=tool_call_id))


def ids_of(spans):
    return [t for s in spans for t in s.span.int_tokens]


def sampled_reply(renderer, history, reply):
    """The tokens the model writes for `reply` after the completion prompt of `history`:
    the last training example of the conversation, less that prompt. Returns the
    example's ids and the reply's ids."""
    examples = renderer.render_for_sft(history + reply)
    prompt_ids = ids_of(renderer.render_for_completion(history)[0])
    example_ids = ids_of(examples[-1].input_token_spans)
    assert example_ids[: len(prompt_ids)] == prompt_ids
    # Every token of the reply is trained (earlier model turns may be folded into the
    # same example, so the prompt's weights are not all 0).
    assert all(w == 1.0 for w in examples[-1].per_token_loss_weight_unshifted[len(prompt_ids):])
    return example_ids, example_ids[len(prompt_ids):]


# A conversation with two declared tools: the question, the two results of the calls
# "functions.get_weather:0" and "functions.get_time:1", and the final answer. The calls
# themselves are each format's own, since formats write argument values differently.
DECLARATION = msg(AuthorKind.System, ToolDeclareJson([
    ToolSpecJson("function", "get_weather", "Weather",
                 {"type": "object", "properties": {"city": {"type": "string"}}}),
    ToolSpecJson("function", "get_time", "Time", {"type": "object"}),
]))
ASK = user("Weather and time in Paris?")
RESULTS = [
    tool_result("get_weather", "functions.get_weather:0", "22C, sunny"),
    tool_result("get_time", "functions.get_time:1", "14:05"),
]
ANSWER = [
    msg(AuthorKind.Model, Thinking("Both came back.")),
    msg(AuthorKind.Model, Text("It is 22°C and sunny in Paris at 14:05. 🌤")),
]
