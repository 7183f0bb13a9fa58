"""Message and the content conversion of its one content part."""

import pytest
import torch  # noqa: F401

from druvo_renderers import chat
from druvo_renderers.chat import (
    Author,
    AuthorKind,
    ImagePointer,
    InvokeTool,
    Message,
    MessageChannel,
    MessageMetadata,
    MessageMetadataProduct,
    ModelEndSampling,
    StructuredToolCall,
    Text,
    Thinking,
    ThinkingEffort,
    ToolArg,
    ToolDeclareJson,
    ToolError,
    ToolMetadata,
    ToolSpecJson,
    TrainingMetadata,
)

USER = Author(AuthorKind.User)

CONTENTS = [
    Text("hi"),
    chat.AudioPointer("a.wav", chat.AudioFormat.Mp3, 10, 16000),
    ImagePointer("a.png", chat.ImageFormat.Jpeg, 3, 4, 5, None),
    ModelEndSampling(),
    Thinking("hmm"),
    ToolError("boom"),
    InvokeTool(StructuredToolCall("f", [ToolArg("a", "1")], [ToolMetadata("m", "v")], "id")),
    InvokeTool("raw"),
    ToolDeclareJson([ToolSpecJson("function", "f", "d", {"type": "object"})]),
    ThinkingEffort(500),
]


def test_defaults_and_repr():
    m = Message(Text("hi"), USER)
    assert m.channel == "" and m.channel_enum is None and m.message_metadata is None
    assert repr(m) == (
        'Message { author: Author { kind: User, name: None }, channel: "", channel_enum: None, '
        'message_metadata: None, content: Text(Text { text: "hi" }) }'
    )
    assert Message.__text_signature__ == "(content, author, channel=..., channel_enum=None, message_metadata=None)"
    d = Message.default()
    assert d == Message(ModelEndSampling(), USER)
    full = Message(Thinking("t"), Author(AuthorKind.Model, "m"), "analysis", MessageChannel.Analysis,
                   MessageMetadata(MessageMetadataProduct(1)))
    assert repr(full) == (
        'Message { author: Author { kind: Model, name: Some("m") }, channel: "analysis", channel_enum: '
        "Some(Analysis), message_metadata: Some(MessageMetadata { product_metadata: Some(MessageMetadataProduct "
        "{ message_id: Some(1) }), training_metadata: None, tool_call_id: None, tool_call_duration_seconds: None "
        '}), content: Thinking(Thinking { text: "t" }) }'
    )


@pytest.mark.parametrize("content", CONTENTS, ids=lambda c: type(c).__name__)
def test_every_content_variant_round_trips(content):
    m = Message(content, USER)
    assert m.content == content and type(m.content) is type(content)
    assert m.content is not m.content
    n = Message.default()
    n.__setstate__(m.__getstate__())
    assert n == m
    assert Message(*m.__getnewargs__()) == m
    assert Message.from_py(content) == m


@pytest.mark.parametrize(
    "kwargs, message, note",
    [
        ({"author": 5}, "'int' object is not an instance of 'Author'", "author"),
        ({"author": None}, "'None' is not an instance of 'Author'", "author"),
        ({"channel": None}, "'None' is not an instance of 'str'", "channel"),
        ({"channel_enum": 0}, "'int' object is not an instance of 'MessageChannel'", "channel_enum"),
        ({"channel_enum": "Main"}, "'str' object is not an instance of 'MessageChannel'", "channel_enum"),
        ({"message_metadata": TrainingMetadata(1.0, True)},
         "'TrainingMetadata' object is not an instance of 'MessageMetadata'", "message_metadata"),
    ],
)
def test_constructor_type_errors(kwargs, message, note):
    args = {"content": Text("a"), "author": USER}
    args.update(kwargs)
    with pytest.raises(TypeError) as caught:
        Message(**args)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("content", ["x", {"text": "a"}, None, [Text("a")], Message.default(), 3])
def test_content_that_is_not_a_content_object(content):
    with pytest.raises(ValueError) as caught:
        Message(content, USER)
    assert str(caught.value).endswith(": " + repr(content))
    if content is None:
        assert Message.default().copy(content=None) == Message.default()
    else:
        with pytest.raises(ValueError):
            Message.default().copy(content=content)


def test_content_error_is_checked_last():
    with pytest.raises(TypeError):
        Message("not content", None)


def test_content_is_copied_in():
    t = Text("before")
    m = Message(t, USER)
    t.text = "after"
    assert m.content == Text("before")


def test_properties():
    m = Message(Text("hi"), USER)
    a = m.author
    a.name = "bob"
    assert m.author.name is None
    m.author = a
    assert m.author.name == "bob"
    assert m.author is not m.author and m.author == m.author
    assert m.author.kind is AuthorKind.User
    with pytest.raises(TypeError) as caught:
        m.author = None
    assert caught.value.__notes__ == ["while processing 'author'"]
    for name, value in (("channel", "x"), ("channel_enum", MessageChannel.Main), ("content", Text("b"))):
        with pytest.raises(AttributeError):
            setattr(m, name, value)
    m.message_metadata = MessageMetadata(tool_call_id="t")
    assert m.message_metadata.tool_call_id == "t"
    m.message_metadata = None
    assert m.message_metadata is None
    with pytest.raises(AttributeError, match="property has no deleter"):
        del m.author
    e = Message(Text("a"), USER, channel_enum=MessageChannel.Main)
    assert e.channel_enum is MessageChannel.Main


def test_copy_rules():
    m = Message(Text("hi"), USER, "c", MessageChannel.Final, MessageMetadata(tool_call_id="t"))
    c = m.copy()
    assert c == m and c is not m
    assert m.copy(channel=None) == m
    assert m.copy(message_metadata=None).message_metadata == m.message_metadata
    assert m.copy(channel_enum=None).channel_enum is MessageChannel.Final
    assert m.copy(channel="d").channel == "d"
    assert m.copy(content=Thinking("t")).content == Thinking("t")
    assert m.copy(author=Author(AuthorKind.Tool)).author == Author(AuthorKind.Tool)
    with pytest.raises(TypeError) as caught:
        m.copy(author=...)
    assert caught.value.__notes__ == ["while processing 'author'"]
    with pytest.raises(ValueError):
        m.copy(content="x")
    with pytest.raises(ValueError):
        m.copy(content=...)
    assert Message.copy.__text_signature__ == (
        "($self, content=None, author=None, channel=None, channel_enum=None, message_metadata=None)"
    )


def test_from_py():
    assert Message.from_py(Text("a")) == Message(Text("a"), USER)
    m = Message(Text("a"), Author(AuthorKind.Model), "x")
    assert Message.from_py(m) == m and Message.from_py(m) is not m
    with pytest.raises(TypeError) as caught:
        Message.from_py({})
    assert str(caught.value) == "expected Message or variant struct, got 'dict'"
    with pytest.raises(TypeError, match="got 'str'"):
        Message.from_py("a")


def test_equality():
    base = Message(Text("a"), USER, "main")
    assert base != base.copy(channel_enum=MessageChannel.Main)
    assert base != Message(Text("a"), Author(AuthorKind.User, ""), "main")
    assert base != Message(Thinking("a"), USER, "main")
    assert base == Message(Text("a"), USER, "main")
    nan = Message(Text("a"), USER, message_metadata=MessageMetadata(training_metadata=TrainingMetadata(
        float("nan"), False)))
    assert nan != nan.copy(content=Text("a"))
    with pytest.raises(TypeError):
        base < base  # noqa: B015


def test_state():
    m = Message(ModelEndSampling(), Author(AuthorKind.Model, "m"), "main", MessageChannel.Main,
                MessageMetadata(training_metadata=TrainingMetadata(0.0, True)))
    state = m.__getstate__()
    assert state == (
        '{"author":{"kind":"Model","name":"m"},"channel":"main","channel_enum":"Main","message_metadata":'
        '{"product_metadata":null,"training_metadata":{"weight":0.0,"is_synthetic":true},"tool_call_id":null,'
        '"tool_call_duration_seconds":null},"content":{"ModelEndSampling":{}}}'
    )
    n = Message.default()
    n.__setstate__(state)
    assert n == m


def test_setstate_that_fails_changes_nothing():
    n = Message(Text("a"), USER, "old")
    with pytest.raises(ValueError, match="invalid type: integer `5`, expected a string"):
        n.__setstate__('{"author":{"kind":"Tool","name":"t"},"channel":5,"channel_enum":null,'
                       '"message_metadata":null,"content":{"Text":{"text":"b"}}}')
    assert n.author == USER and n.channel == "old" and n.content == Text("a")
    with pytest.raises(ValueError, match="Expected keys"):
        n.__setstate__('{"author":{"kind":"Tool","name":"t"},"channel":"c","channel_enum":null,'
                       '"message_metadata":null}')


NAMES = "`Text`, `AudioPointer`, `ImagePointer`, `ModelEndSampling`, `Thinking`, `ToolError`, `InvokeTool`, " \
        "`ToolDeclareJson`, `ThinkingEffort`"


@pytest.mark.parametrize(
    "content, expected",
    [
        ('"ModelEndSampling"', "invalid type: unit variant, expected newtype variant"),
        ('"Nope"', f"unknown variant `Nope`, expected one of {NAMES}"),
        ('{"text":{"text":"a"}}', f"unknown variant `text`, expected one of {NAMES}"),
        ("{}", "invalid value: map, expected map with a single key"),
        ('{"Text":{"text":"a"},"Thinking":{"text":"b"}}', "invalid value: map, expected map with a single key"),
        ("null", "invalid type: null, expected string or map"),
        ("[1]", "invalid type: sequence, expected string or map"),
        ('{"ModelEndSampling":[1]}', "invalid length 1, expected fewer elements in array"),
        ('{"ModelEndSampling":5}', "invalid type: integer `5`, expected struct ModelEndSampling"),
        ('{"Text":{"text":1}}', "invalid type: integer `1`, expected a string"),
    ],
)
def test_content_state_errors(content, expected):
    n = Message(Text("keep"), USER)
    with pytest.raises(ValueError) as caught:
        n.__setstate__('{"author":{"kind":"User","name":null},"channel":"","channel_enum":null,'
                       '"message_metadata":null,"content":%s}' % content)
    assert str(caught.value) == expected
    assert n.content == Text("keep")


@pytest.mark.parametrize(
    "content",
    ['{"ModelEndSampling":[]}', '{"ModelEndSampling":{"unrelated":1}}', '{"ModelEndSampling":{}}'],
)
def test_model_end_sampling_payload_forms(content):
    n = Message(Text("keep"), USER)
    n.__setstate__('{"author":{"kind":"User","name":null},"channel":"","channel_enum":null,'
                   '"message_metadata":null,"content":%s}' % content)
    assert n.content == ModelEndSampling()


def test_getnewargs():
    meta = MessageMetadata(tool_call_id="x")
    m = Message(Text("a"), USER, "c", MessageChannel.Commentary, meta)
    args = m.__getnewargs__()
    assert args == (Text("a"), USER, "c", MessageChannel.Commentary, meta)
    assert args[3] is MessageChannel.Commentary
