"""Pickling of the chat value classes through MessagePack bytes: __reduce__ and the static
druvo_unpickle_from_bytes, with the content tagging inside messages."""

import copy
import pickle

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
    MessageList,
    MessageMetadata,
    MessageMetadataProduct,
    ModelEndSampling,
    ParseUpdate,
    StreamingContent,
    StreamingMessageHeader,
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

CONTENTS = [
    Text("hi"),
    chat.AudioPointer("a.wav", chat.AudioFormat.Flac, 10, 16000),
    ImagePointer("a.png", chat.ImageFormat.Webp, 3, 4, None, 7),
    ModelEndSampling(),
    Thinking("hmm"),
    ToolError("boom"),
    InvokeTool(StructuredToolCall("f", [ToolArg("a", "1")], [ToolMetadata("m", "v")], "id")),
    InvokeTool("raw"),
    ToolDeclareJson([ToolSpecJson("function", "f", "d", {"type": "object"})]),
    ThinkingEffort(500),
]
METADATA = MessageMetadata(MessageMetadataProduct(2**64 - 1), TrainingMetadata(0.25, True), "call", 1.5)
MESSAGE = Message(Text("m"), Author(AuthorKind.Model, "bot"), "final", MessageChannel.Final, METADATA)

VALUES = CONTENTS + [
    Author(AuthorKind.Tool, "browser"),
    Author(AuthorKind.User),
    ToolArg("a", "1"),
    ToolMetadata("m", "v"),
    StructuredToolCall("f", [ToolArg("a", "1")]),
    ToolSpecJson("function", "f", "d", {"p": [1, 2]}),
    METADATA,
    MessageMetadata(),
    MessageMetadataProduct(),
    TrainingMetadata(1.0, False),
    InvokeTool.default(),
    MESSAGE,
    MessageList([MESSAGE, Message.default()]),
    MessageList.default(),
    StreamingMessageHeader(Author(AuthorKind.Model), MessageChannel.Analysis),
    StreamingContent(3, Thinking("t")),
    ParseUpdate(),
    ParseUpdate(StreamingContent(1, Text("x"))),
    ParseUpdate(MESSAGE),
] + [Message(c, Author(AuthorKind.User)) for c in CONTENTS]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_round_trips(value):
    cls = type(value)
    fn, args = value.__reduce__()
    assert fn == cls.druvo_unpickle_from_bytes and len(args) == 1 and type(args[0]) is bytes
    for restored in (pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value),
                     cls.druvo_unpickle_from_bytes(args[0])):
        assert type(restored) is cls and restored == value and restored is not value


def test_known_bytes():
    assert Text("hi").__reduce__() == (Text.druvo_unpickle_from_bytes, (b"\x81\xa4text\xa2hi",))
    assert Thinking("hi").__reduce__()[1] == (b"\x81\xa4text\xa2hi",)
    assert ModelEndSampling().__reduce__()[1] == (b"\x80",)
    assert Author(AuthorKind.User).__reduce__()[1] == (b"\x82\xa4kind\xa4User\xa4name\xc0",)
    assert ThinkingEffort(300).__reduce__()[1] == (b"\x81\xabmillieffort\xcd\x01\x2c",)
    assert TrainingMetadata(1.0, True).__reduce__()[1] == (
        b"\x82\xa6weight\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00\xacis_synthetic\xc3",
    )
    long = "x" * 40
    assert Text(long).__reduce__()[1] == (b"\x81\xa4text\xd9\x28" + long.encode(),)
    content = Message.default().__reduce__()[1][0]
    assert content.endswith(b"\xa7content\x81\xb0ModelEndSampling\x80")


def test_pickling_keeps_nan_and_infinite_floats_exactly():
    m = MessageMetadata(training_metadata=TrainingMetadata(float("nan"), False), tool_call_duration_seconds=float("inf"))
    restored = pickle.loads(pickle.dumps(m))
    assert restored.tool_call_duration_seconds == float("inf")
    assert restored.training_metadata.weight != restored.training_metadata.weight


def test_unpickle_argument():
    for bad in ("\x80", bytearray(b"\x80"), memoryview(b"\x80"), None):
        with pytest.raises(TypeError) as caught:
            ModelEndSampling.druvo_unpickle_from_bytes(bad)
        assert caught.value.__notes__ == ["while processing 'x'"]
    with pytest.raises(TypeError) as caught:
        Text.druvo_unpickle_from_bytes("x")
    assert str(caught.value) == "'str' object is not an instance of 'bytes'"
    assert Text.druvo_unpickle_from_bytes(x=b"\x81\xa4text\xa2hi\xff\xff") == Text("hi")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "IO error while reading marker: failed to fill whole buffer"),
        (b"\x81\xa4text\x05", "invalid type: integer `5`, expected a string"),
        (b"\x82\xa4text\xa1a\xa4text\xa1b", "duplicate field `text`"),
        (b"\x92\xa1a\xa1b", "array had incorrect length, expected 1"),
        (b"\xc3", "invalid type: boolean `true`, expected struct Text"),
    ],
)
def test_unpickle_errors(data, message):
    with pytest.raises(ValueError) as caught:
        Text.druvo_unpickle_from_bytes(data)
    assert str(caught.value) == message


def test_record_read_rules():
    assert Text.druvo_unpickle_from_bytes(b"\x80") == Text("")
    assert Text.druvo_unpickle_from_bytes(b"\x91\xa1a") == Text("a")
    assert Text.druvo_unpickle_from_bytes(b"\x81\x00\xa1z") == Text("z")  # key by position
    assert Text.druvo_unpickle_from_bytes(b"\x82\xa5other\x01\xa4text\xa1q") == Text("q")
    assert Author.druvo_unpickle_from_bytes(b"\x81\xa4kind\xa5Model") == Author(AuthorKind.Model)
    assert Author.druvo_unpickle_from_bytes(b"\x81\xa4kind\x02") == Author(AuthorKind.Tool)


MESSAGE_HEAD = Message.default().__reduce__()[1][0].split(b"\xa7content")[0] + b"\xa7content"
NAMES = "`Text`, `AudioPointer`, `ImagePointer`, `ModelEndSampling`, `Thinking`, `ToolError`, `InvokeTool`, " \
        "`ToolDeclareJson`, `ThinkingEffort`"


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"\x81\x04\x81\xa4text\xa1t", Thinking("t")),
        (b"\x81\xc4\x04Text\x81\xa4text\xa1u", Text("u")),
        (b"\x81\xa8Thinking\x80", Thinking("")),
        (b"\x81\xb0ModelEndSampling\x90", ModelEndSampling()),
    ],
)
def test_content_variant_identifiers(content, expected):
    assert Message.druvo_unpickle_from_bytes(MESSAGE_HEAD + content).content == expected


@pytest.mark.parametrize(
    "content, message",
    [
        (b"\x81\x09\x80", "invalid value: integer `9`, expected variant index 0 <= i < 9"),
        (b"\x82\xa4Text\x80\xa8Thinking\x80", "array had incorrect length, expected 2"),
        (b"\x80", "array had incorrect length, expected 0"),
        (b"\xb0ModelEndSampling", "invalid type: unit variant, expected newtype variant"),
        (b"\xa4Nope", f"unknown variant `Nope`, expected one of {NAMES}"),
        (b"\x81\xa4text\x80", f"unknown variant `text`, expected one of {NAMES}"),
    ],
)
def test_content_variant_errors(content, message):
    with pytest.raises(ValueError) as caught:
        Message.druvo_unpickle_from_bytes(MESSAGE_HEAD + content)
    assert str(caught.value) == message


def test_message_without_content_key_gets_model_end_sampling():
    assert Message.druvo_unpickle_from_bytes(b"\x81\xa7channel\xa1c") == Message(
        ModelEndSampling(), Author(AuthorKind.User), "c"
    )


def test_unpickle_is_not_validated():
    state = b"\x82\xa4name\xa1n\xa4text\xa1t"
    call = InvokeTool.druvo_unpickle_from_bytes(state)
    assert call.name == "n" and call.text == "t"
