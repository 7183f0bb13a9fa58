"""Small builders for the renderer-class tests: messages by author, tool calls and
declarations, token ids of span lists, the tokens a model samples after a prompt, and the
render-then-parse conversations every format passes."""

import json
import subprocess
import sys
import textwrap

from druvo_renderers.chat import (
    Author,
    AuthorKind,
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


def msg(kind, content, name=None, weight=None, tool_call_id=None):
    metadata = None
    if weight is not None or tool_call_id is not None:
        training = TrainingMetadata(weight, False) if weight is not None else None
        metadata = MessageMetadata(training_metadata=training, tool_call_id=tool_call_id)
    return Message(content, Author(kind, name), message_metadata=metadata)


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


def ids_of(spans):
    return [t for s in spans for t in s.span.int_tokens]


def reply_tokens(renderer, context, reply):
    """The tokens a model samples after the completion prompt of `context` when it answers
    with `reply`: the training example of the whole conversation, less the prompt."""
    prompt = ids_of(renderer.render_for_completion(context)[0])
    *_, example = renderer.render_for_sft(context + reply)
    full = ids_of(example.input_token_spans)
    assert full[: len(prompt)] == prompt, "the training example does not start with the completion prompt"
    return full[len(prompt):]


def run_fresh(script):
    """Runs `script` in a new interpreter (the package imported, nothing built yet) and
    returns its last output line."""
    prelude = "import torch, druvo_renderers\n"
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=300, check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip().splitlines()[-1]


def contents(messages):
    """The contents of parsed messages, each tool call as (name, {argument: JSON value})."""
    out = []
    for m in messages:
        if isinstance(m.content, InvokeTool):
            out.append((m.content.name, {a.name: json.loads(a.value) for a in m.content.args}))
        else:
            out.append(m.content)
    return out


# --- Conversations ----------------------------------------------------------------------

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
