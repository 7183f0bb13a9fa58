"""A typed program using the package: chat classes, rendering, parsing, tokenizers and
the OpenAI-shaped conversion. test_stubs.py checks it with `mypy --strict` against the
package's stubs and runs `run()`; the functions that need classes the module does not
register yet (they import them inside) are only type-checked."""

from __future__ import annotations

from typing import Any

import torch  # noqa: F401  (the module binds libtorch from the loaded torch)

from druvo_renderers._druvo_renderers import _ParserBase, _RendererBase
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    EncodedTextTokenSpan,
    InvokeTool,
    Message,
    MessageChannel,
    MessageList,
    MessageMetadata,
    ModelEndSampling,
    StructuredToolCall,
    Text,
    Thinking,
    TokenSpan,
    ToolArg,
    TrainingExample,
    TrainingMetadata,
)
from druvo_renderers.parse_errors import ParseErrorKind
from druvo_renderers.renderers import KimiK25
from druvo_renderers.tokenizers import KimiK25Tokenizer, O200kBaseChatTokenizer, Tokenizer
from druvo_renderers.v0 import ParseError, Parser, Renderer


def conversation() -> MessageList:
    weather = StructuredToolCall("get_weather", args=[ToolArg("city", '"Paris"')], tool_call_id="call-1")
    return MessageList(
        [
            Message(Text("You are terse."), Author(AuthorKind.System)),
            Message(Text("Weather in Paris?"), Author(AuthorKind.User), channel="main"),
            Message(InvokeTool(weather), Author(AuthorKind.Model), channel_enum=MessageChannel.Commentary),
            Message(
                Text("22C"),
                Author(AuthorKind.Tool, "get_weather"),
                message_metadata=MessageMetadata(tool_call_id="call-1"),
            ),
            Message(
                Text("It is 22C."),
                Author(AuthorKind.Model),
                message_metadata=MessageMetadata(training_metadata=TrainingMetadata(1.0, False)),
            ),
        ]
    )


def edit_chat_values(messages: MessageList) -> list[str]:
    first: Message = messages.messages[0]
    author = first.author.copy(name="system")
    kinds = [m.author.kind.name for m in messages.messages]
    thought = Thinking("hmm").copy(text="thought")
    metadata = messages.messages[-1].message_metadata
    training = metadata.training_metadata if metadata is not None else None
    weight = training.weight if training is not None else 0.0
    return [author.name or "", thought.text, str(weight), str(len(messages)), *kinds]


def trained_token_count(renderer: _RendererBase, messages: MessageList) -> int:
    examples: list[TrainingExample] = renderer.render_for_sft(messages)
    return sum(int(sum(e.per_token_loss_weight_unshifted)) for e in examples)


def complete_and_parse(renderer: _RendererBase, history: MessageList, reply: list[int]) -> list[Message]:
    spans, parser = renderer.render_for_completion(history)
    assert all(isinstance(span, TokenSpan) for span in spans)
    parsed = parser.parse_tokens(reply)
    again = parser.parse([TokenSpan(EncodedTextTokenSpan(reply))])
    assert parsed == again
    return parsed


def kimi_round_trip() -> list[Message]:
    renderer = KimiK25.disable_thinking()
    history = MessageList([Message(Text("What is 2+2?"), Author(AuthorKind.User))])
    tokenizer = renderer.tokenizer
    reply = tokenizer.encode_ordinary("4") + [tokenizer.encode_special("im_end")]
    messages = complete_and_parse(renderer, history, reply)
    assert isinstance(messages[-1].author, Author)
    return messages


def tokenizer_facts(tokenizer: Tokenizer) -> tuple[list[int], str, bytes, str | None, bool]:
    ids = tokenizer.encode_ordinary("hello world")
    eos = tokenizer.encode_special(tokenizer.eos_token)
    names: list[str] = tokenizer.special_tokens() + tokenizer.all_special_tokens
    assert names
    text = tokenizer.decode(ids)
    return ids, text, tokenizer.decode_bytes(ids), tokenizer.decode_special(eos), tokenizer.is_special_token(eos)


def v0_prompt_with_effort() -> tuple[list[TokenSpan], Parser]:
    renderer = Renderer(O200kBaseChatTokenizer())
    history = [Message(Text("Think hard: 17 * 23?"), Author(AuthorKind.User))]
    return renderer.render_for_completion_with_effort(history, 0.75)


def parse_failure(parser: _ParserBase, tokens: list[int]) -> tuple[ParseErrorKind, list[int]] | None:
    try:
        parser.parse_tokens(tokens)
    except ParseError as error:
        return error.kind, error.sampled_tokens
    except ValueError:
        return None
    return None


def openai_round_trip(dicts: list[dict[str, Any]]) -> list[dict[str, Any]]:
    from druvo_renderers.chat import OpenAIMessage

    turns = OpenAIMessage.from_oss_messages(dicts)
    flat: list[Message] = [message for turn in turns for message in turn.to_messages()]
    again = OpenAIMessage.from_messages(flat + [Message(ModelEndSampling(), Author(AuthorKind.Model))])
    listed = MessageList.from_oss_messages(dicts)
    assert len(listed) >= len(flat)
    single = OpenAIMessage(author=Author(AuthorKind.User), content=[Text("hi")], channel=None)
    assert single.get("role", "user") is not None and "content" in single
    return OpenAIMessage.to_oss_messages(again) + [single.to_oss_dict()]


def model_renderers() -> list[_RendererBase]:
    from druvo_renderers.renderers import DeepSeekV4, DeepSeekV41, Glm53, GptOss, Nemotron3, Qwen3, Qwen38

    return [
        Qwen3.vision(strip_thinking_from_history=False),
        Qwen38(reasoning_effort="medium"),
        Nemotron3.ultra(),
        GptOss.high(current_date="2025-01-01"),
        Glm53.low(clear_thinking=False),
        DeepSeekV4(reasoning_effort_profile="official", thinking_mode="chat"),
        DeepSeekV41(reasoning_effort=3),
    ]


def run() -> None:
    """The parts whose classes the module registers today."""
    messages = conversation()
    assert edit_chat_values(messages)[1:3] == ["thought", "1.0"]
    assert trained_token_count(KimiK25(), messages) > 0
    parsed = kimi_round_trip()
    # `Message.content` has no stub record: compare whole messages instead.
    model = Author(AuthorKind.Model)
    assert parsed == [
        Message(Text("4"), model, channel="main", channel_enum=MessageChannel.Main),
        Message(ModelEndSampling(), model, channel="main", channel_enum=MessageChannel.Main),
    ]
    ids, text, raw, eos_name, special = tokenizer_facts(KimiK25Tokenizer())
    assert text == "hello world" and raw == b"hello world" and eos_name is not None and special and ids
    spans, parser = v0_prompt_with_effort()
    assert spans and isinstance(parser, Parser)
    failure = parse_failure(parser, [O200kBaseChatTokenizer().encode_ordinary("x")[0]])
    assert failure is not None and isinstance(failure[0], ParseErrorKind) and failure[1]
