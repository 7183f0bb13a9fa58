"""Flattening OpenAIMessage turns into single-content messages, regrouping them, the
`messages` argument forms and the OpenAI-shaped MessageList methods."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    InvokeTool,
    Message,
    MessageChannel,
    MessageList,
    MessageMetadata,
    ModelEndSampling,
    OpenAIMessage,
    StructuredToolCall,
    Text,
    ThinkingEffort,
    ToolArg,
    TrainingMetadata,
)

WRONG_KIND = "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"
U, M, T, S = AuthorKind.User, AuthorKind.Model, AuthorKind.Tool, AuthorKind.System
CALL = InvokeTool(StructuredToolCall("f", [ToolArg("a", "1")], tool_call_id="c1"))


def turn(kind, *parts, name=None, **fields):
    return OpenAIMessage(author=Author(kind, name), content=list(parts), **fields)


def flat(kind, content, name=None, tool_call_id=None):
    metadata = MessageMetadata(tool_call_id=tool_call_id) if tool_call_id else None
    return Message(content, Author(kind, name), "", MessageChannel.Main, metadata)


def end():
    return flat(M, ModelEndSampling())


def single(kind, content, name=None, channel="main", tool_call_id=None):
    metadata = MessageMetadata(tool_call_id=tool_call_id) if tool_call_id else None
    return Message(content, Author(kind, name), channel, None, metadata)


# (OpenAIMessage, the messages it flattens into)
FLATTEN = [
    (turn(M, Text("a"), CALL, name="n"), [flat(M, Text("a"), "n"), flat(M, CALL, "n"), end()]),
    (turn(M), []),
    (turn(U, Text("a"), Text("b")), [flat(U, Text("a")), flat(U, Text("b"))]),
    (turn(T, Text("r"), name="x", tool_name="f"), [flat(T, Text("r"), "f")]),
    (turn(T, Text("r"), name="x"), [flat(T, Text("r"), "x")]),
    (turn(U, Text("a"), name="x", tool_name="f"), [flat(U, Text("a"), "x")]),
    (turn(M, Text("a"), tool_call_id="c9", channel="analysis"), [flat(M, Text("a"), tool_call_id="c9"), end()]),
    (turn(S, ThinkingEffort(300), ModelEndSampling()), [flat(S, ThinkingEffort(300)), flat(S, ModelEndSampling())]),
]


@pytest.mark.parametrize("source, expected", FLATTEN)
def test_to_messages(source, expected):
    assert source.to_messages() == expected


def shape(turns):
    return [(t.author, t.content, t.channel, t.tool_call_id, t.tool_name) for t in turns]


# (single-content messages, the turns they regroup into as (author, parts, channel, tool_call_id, tool_name))
REGROUP = [
    ([single(U, Text("a")), single(U, Text("b")), single(M, Text("c")), end(), single(M, Text("d"))],
     [(Author(U), [Text("a"), Text("b")], "main", None, None), (Author(M), [Text("c")], "main", None, None),
      (Author(M), [Text("d")], "main", None, None)]),
    ([single(U, Text("a")), end(), single(U, Text("b"))],
     [(Author(U), [Text("a")], "main", None, None), (Author(U), [Text("b")], "main", None, None)]),
    ([single(M, Text("a")), single(M, Text("b"), "n"), single(M, Text("c"))],
     [(Author(M, "n"), [Text("a"), Text("b"), Text("c")], "main", None, None)]),
    ([single(M, Text("a"), "n"), single(M, Text("b"), "k")],
     [(Author(M, "n"), [Text("a")], "main", None, None), (Author(M, "k"), [Text("b")], "main", None, None)]),
    ([single(U, Text("a"), "u"), single(U, Text("b"))],
     [(Author(U, "u"), [Text("a")], "main", None, None), (Author(U), [Text("b")], "main", None, None)]),
    ([single(S, Text("a"), "s"), single(S, Text("b"), "s")],
     [(Author(S, "s"), [Text("a"), Text("b")], "main", None, None)]),
    ([single(T, Text("a"), "f", tool_call_id="c1"), single(T, Text("b"), "f")],
     [(Author(T, "f"), [Text("a")], "main", "c1", "f"), (Author(T, "f"), [Text("b")], "main", None, "f")]),
    ([single(T, Text("a"))], [(Author(T), [Text("a")], "main", None, None)]),
    ([end()], []),
    ([], []),
    ([single(M, Text("a"), channel="analysis", tool_call_id="c1"), single(M, Text("b"), channel="final",
                                                                          tool_call_id="c2")],
     [(Author(M), [Text("a"), Text("b")], "analysis", "c1", None)]),
]


@pytest.mark.parametrize("messages, expected", REGROUP)
def test_from_messages(messages, expected):
    assert shape(OpenAIMessage.from_messages(messages)) == expected
    assert shape(OpenAIMessage.from_messages(tuple(messages))) == expected


def test_flatten_then_regroup():
    tool = turn(T, Text("a"), Text("b"), name="f", tool_name="f")
    assert shape(OpenAIMessage.from_messages(tool.to_messages())) == [
        (Author(T, "f"), [Text("a")], "", None, "f"), (Author(T, "f"), [Text("b")], "", None, "f")]
    users = [turn(U, Text("a"), name="u"), turn(U, Text("b"), Text("c"), name="u")]
    flattened = MessageList.from_messages(users)
    assert shape(OpenAIMessage.from_messages(list(flattened))) == [
        (Author(U, "u"), [Text("a"), Text("b"), Text("c")], "", None, None)]


def test_from_messages_argument():
    for bad, text in (("ab", "Can't extract `str` to `Vec`"), ([Text("a")], "'Text' object is not an instance of "
                                                                             "'Message'")):
        with pytest.raises(TypeError) as caught:
            OpenAIMessage.from_messages(bad)
        assert str(caught.value) == text
        assert caught.value.__notes__ == ["while processing 'messages'"]


def test_messages_argument_forms():
    m1, m2, m3 = single(U, Text("a")), single(M, Text("b")), single(S, Text("c"))
    assert list(MessageList.from_messages(MessageList([m1, m2, m3]))) == [m1, m2, m3]
    assert list(MessageList.from_messages((m1, m2))) == [m1, m2]
    assert list(MessageList.from_messages([turn(U, Text("a")), turn(M, Text("b"), CALL)])) == [
        flat(U, Text("a")), flat(M, Text("b")), flat(M, CALL), end()]
    assert len(MessageList.from_messages([])) == 0 and len(MessageList.from_messages(())) == 0
    for bad in ("", "ab", m1, turn(U, Text("a")), (m for m in [m1]), [m1, turn(U, Text("a"))],
                [turn(U, Text("a")), m1], [{"role": "user", "content": "a"}], None, 5):
        with pytest.raises(ValueError) as caught:
            MessageList.from_messages(bad)
        assert str(caught.value) == WRONG_KIND
        assert caught.value.__notes__ == ["while processing 'messages'"]


class Interrupting:
    """A sequence whose items cannot be read: reading raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.error


def test_trials_drop_only_ordinary_exceptions():
    with pytest.raises(ValueError) as caught:
        MessageList.from_messages(Interrupting(RuntimeError("unreadable")))
    assert str(caught.value) == WRONG_KIND
    for error in (KeyboardInterrupt, SystemExit):
        with pytest.raises(error):
            MessageList.from_messages(Interrupting(error()))


def test_message_list_from_and_to_oss_messages():
    dicts = [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": [{"type": "text", "text": "Hi"}, {"type": "text", "text": "there"}]},
        {"role": "assistant", "content": "Checking.",
         "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"a": 1}'}}]},
        {"role": "tool", "content": "21", "tool_call_id": "c1", "name": "f"},
        {"role": "assistant", "content": "Done."},
    ]
    ml = MessageList.from_oss_messages(dicts)
    assert [(m.author.kind, type(m.content).__name__) for m in ml] == [
        (S, "Text"), (U, "Text"), (U, "Text"), (M, "Text"), (M, "InvokeTool"), (M, "ModelEndSampling"),
        (T, "Text"), (M, "Text"), (M, "ModelEndSampling")]
    assert ml.to_oss_messages() == dicts
    assert MessageList.from_oss_messages([]).to_oss_messages() == []
    with pytest.raises(TypeError) as caught:
        MessageList.from_oss_messages(tuple(dicts))
    assert str(caught.value) == "'tuple' object is not an instance of 'list'"
    assert caught.value.__notes__ == ["while processing 'messages'"]
    with pytest.raises(TypeError) as caught:
        MessageList.from_oss_messages([dicts[0], "x"])
    assert str(caught.value) == "'str' object is not an instance of 'dict'" and not hasattr(caught.value, "__notes__")
    with pytest.raises(ValueError, match="^content `ThinkingEffort` has no OpenAI representation"):
        MessageList([single(U, ThinkingEffort(100))]).to_oss_messages()
    weighted = Message(Text("x"), Author(M), "main", None, MessageMetadata(training_metadata=TrainingMetadata(0.0, True)))
    assert MessageList([weighted]).to_oss_messages() == [{"role": "assistant", "content": "x"}]


CONVERSATION = [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "Weather in Paris?"},
    {"role": "assistant", "content": "Let me check.",
     "tool_calls": [{"id": "call_1", "type": "function",
                     "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}]},
    {"role": "tool", "content": "21C", "tool_call_id": "call_1", "name": "get_weather"},
    {"role": "assistant", "content": "It is 21C."},
    {"role": "user", "content": [{"type": "text", "text": "And "}, {"type": "text", "text": "tomorrow?"}]},
]


def conversation_as_messages():
    def said(kind, content, name=None, tool_call_id=None):
        return flat(kind, content, name, tool_call_id)

    call = InvokeTool(StructuredToolCall("get_weather", [ToolArg("city", '"Paris"')], tool_call_id="call_1"))
    return [
        said(S, Text("You are terse.")),
        said(U, Text("Weather in Paris?")),
        said(M, Text("Let me check.")), said(M, call), end(),
        said(T, Text("21C"), "get_weather", "call_1"),
        said(M, Text("It is 21C.")), end(),
        said(U, Text("And ")), said(U, Text("tomorrow?")),
    ]


def test_openai_conversation_flattens_to_the_same_messages():
    assert MessageList.from_oss_messages(CONVERSATION) == MessageList(conversation_as_messages())


def test_openai_conversation_renders_like_messages():
    from druvo_renderers import tokenizers, v0

    assert hasattr(v0, "Renderer"), "druvo_renderers.v0.Renderer is not built into this module yet"
    renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    turns = OpenAIMessage.from_oss_messages(CONVERSATION)
    expected_spans, _ = renderer.render_for_completion(conversation_as_messages())
    for messages in (turns, tuple(turns), MessageList.from_oss_messages(CONVERSATION)):
        spans, _ = renderer.render_for_completion(messages)
        assert spans == expected_spans
    assert len(expected_spans) > 0
