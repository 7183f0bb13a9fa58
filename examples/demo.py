"""druvo_renderers demo: one conversation rendered and parsed in every chat format.

The conversation declares a tool, asks a question, reasons, calls the tool, reads its
result and answers. For the DRUVOv0 renderer and then every model-family renderer class
the script prints

- the inference prompt for the conversation up to the tool result, as text;
- the supervised (SFT) training example of the whole conversation, as runs of tokens
  with their loss weights;
- the model's final answer as sampled tokens, parsed back into messages.

    python3 examples/demo.py
"""

import sys
import warnings

import torch  # noqa: F401  (import torch first: the package binds libtorch from it)

import druvo_renderers.renderers as renderers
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
from druvo_renderers.tokenizers import O200kBaseChatTokenizer
from druvo_renderers.v0 import Renderer

WEATHER_TOOL = ToolSpecJson(
    "function",
    "get_weather",
    "Current weather for a city",
    {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
)


def message(kind, content, name=None, tool_call_id=None):
    metadata = MessageMetadata(tool_call_id=tool_call_id) if tool_call_id else None
    return Message(content, Author(kind, name), message_metadata=metadata)


HISTORY = [
    message(AuthorKind.System, ToolDeclareJson([WEATHER_TOOL])),
    message(AuthorKind.System, Text("You are a concise assistant.")),
    message(AuthorKind.User, Text("What is the weather in Paris?")),
    message(AuthorKind.Model, Thinking("The user wants the current weather; the tool gives it.")),
    message(
        AuthorKind.Model,
        InvokeTool(StructuredToolCall("get_weather", [ToolArg("city", '"Paris"')], tool_call_id="call_1")),
    ),
    message(AuthorKind.Tool, Text('{"temp_c": 18, "sky": "clear"}'), name="get_weather", tool_call_id="call_1"),
]
ANSWER = message(AuthorKind.Model, Text("It is 18 °C and clear in Paris."))


def ids_of(spans):
    """The token ids of a list of TokenSpan (every span here is a text span)."""
    return [t for span in spans for t in span.span.int_tokens]


def weight_runs(tokenizer, example):
    """The example's tokens as (weight, text) runs of equal weight."""
    ids = ids_of(example.input_token_spans)
    runs = []
    for token, weight in zip(ids, example.per_token_loss_weight_unshifted):
        if runs and runs[-1][0] == weight:
            runs[-1][1].append(token)
        else:
            runs.append((weight, [token]))
    return [(weight, tokenizer.decode(tokens)) for weight, tokens in runs]


def sampled_answer(prompt_ids, example):
    """The tokens a model would sample after the prompt: the training example's tokens
    past the prompt when the prompt is their prefix, else its last trained run."""
    ids = ids_of(example.input_token_spans)
    if ids[: len(prompt_ids)] == prompt_ids:
        return ids[len(prompt_ids):]
    weights = example.per_token_loss_weight_unshifted
    end = len(ids)
    start = end
    while start > 0 and weights[start - 1] > 0:
        start -= 1
    return ids[start:end]


# Contents some formats refuse (DeepSeek V3 has no tool declarations, V3.1 without
# thinking no reasoning), left out in this order until the format renders the rest.
OPTIONAL_KINDS = [ToolDeclareJson, Thinking]


def supported_history(renderer):
    """HISTORY without the kinds of content the format refuses, and the refusals."""
    history, refusals = list(HISTORY), []
    for kind in [None] + OPTIONAL_KINDS:
        if kind is not None:
            history = [m for m in history if not isinstance(m.content, kind)]
        try:
            renderer.render_for_sft(history + [ANSWER])
            return history, refusals
        except ValueError as error:
            refusals.append(str(error).split("(", 1)[0])
    raise SystemExit(f"{type(renderer).__name__} refused the conversation: {refusals}")


def show(title, renderer):
    tokenizer = renderer.tokenizer
    print(f"=== {title} ({type(tokenizer).__name__}) ===")
    history, refusals = supported_history(renderer)
    for refusal in refusals:
        print(f"(refused: {refusal}; left out)")
    prompt_spans, parser = renderer.render_for_completion(history)
    prompt_ids = ids_of(prompt_spans)
    print(f"--- completion prompt: {len(prompt_ids)} tokens; stop = {renderer.stop()!r}")
    print(tokenizer.decode(prompt_ids))

    examples = renderer.render_for_sft(history + [ANSWER])
    print(f"--- SFT: {len(examples)} example(s); the last as (loss weight, text) runs")
    for weight, text in weight_runs(tokenizer, examples[-1]):
        print(f"  [{weight:.1f}] {text!r}")

    answer_ids = sampled_answer(prompt_ids, examples[-1])
    print(f"--- sampled answer: {len(answer_ids)} tokens {tokenizer.decode(answer_ids)!r}")
    parsed = parser.parse_tokens(answer_ids)
    for m in parsed:
        print(f"  parsed: {m.author.kind.name}: {m.content!r}")
    if not any(m.content == ANSWER.content for m in parsed):
        raise SystemExit(f"{title}: the answer did not parse back")
    print()


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # stand-in vocabularies say so once
    show("DRUVOv0 Renderer", Renderer(O200kBaseChatTokenizer()))
    for name in renderers.__all__:
        show(name, getattr(renderers, name)())
    print(f"rendered and parsed with {1 + len(renderers.__all__)} renderer(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
