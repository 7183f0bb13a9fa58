"""StreamingMessageHeader, StreamingContent and ParseUpdate."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    Message,
    MessageChannel,
    ParseUpdate,
    StreamingContent,
    StreamingMessageHeader,
    Text,
    Thinking,
    ToolError,
)

USER = Author(AuthorKind.User)
MESSAGE = Message(Text("done"), Author(AuthorKind.Model), "final", MessageChannel.Final)


def updates():
    return [
        ParseUpdate(StreamingMessageHeader(Author(AuthorKind.Model, "m"), MessageChannel.Analysis)),
        ParseUpdate(StreamingContent(2, Thinking("ab"))),
        ParseUpdate(MESSAGE),
    ]


def test_defaults():
    assert ParseUpdate() == ParseUpdate.default() == ParseUpdate(...) == ParseUpdate(StreamingMessageHeader(USER))
    assert ParseUpdate().update.channel is None
    assert StreamingContent(5) == StreamingContent(5, Text("")) == StreamingContent(5, ...)
    assert StreamingContent.default() == StreamingContent(0)
    assert StreamingMessageHeader.default() == StreamingMessageHeader(USER)
    assert StreamingMessageHeader(USER).channel is None


def test_reprs():
    assert repr(ParseUpdate()) == (
        "ParseUpdate { update: NewMessage(StreamingMessageHeader { author: Author { kind: User, name: None }, "
        "channel: None }) }"
    )
    assert repr(StreamingMessageHeader(Author(AuthorKind.Model), MessageChannel.Analysis)) == (
        "StreamingMessageHeader { author: Author { kind: Model, name: None }, channel: Some(Analysis) }"
    )
    assert repr(StreamingContent(2, Thinking("ab"))) == (
        'StreamingContent { content_index: 2, content: Thinking(Thinking { text: "ab" }) }'
    )
    assert repr(ParseUpdate(StreamingContent(1, Text("x")))).startswith(
        "ParseUpdate { update: AppendContent(StreamingContent { content_index: 1"
    )
    assert repr(ParseUpdate(MESSAGE)).startswith("ParseUpdate { update: Complete(Message { author:")


def test_body_variants_differ():
    assert StreamingContent(0, Text("a")) != StreamingContent(0, Thinking("a"))


def test_update_argument_errors():
    with pytest.raises(TypeError) as caught:
        ParseUpdate(ParseUpdate())
    assert str(caught.value) == "Expected Update variant, got ParseUpdate"
    assert caught.value.__notes__ == ["while processing 'update'"]
    with pytest.raises(TypeError, match="Expected Update variant, got int"):
        ParseUpdate(5)
    with pytest.raises(TypeError) as caught:
        StreamingContent(0, ToolError("x"))
    assert str(caught.value) == "Expected Content variant, got ToolError"
    assert caught.value.__notes__ == ["while processing 'content'"]


def test_from_py():
    u = ParseUpdate(StreamingContent(1, Text("x")))
    assert ParseUpdate.from_py(u) == u and ParseUpdate.from_py(u) is not u
    assert ParseUpdate.from_py(MESSAGE).update == MESSAGE
    assert ParseUpdate.from_py(StreamingMessageHeader(USER)) == ParseUpdate()
    with pytest.raises(TypeError) as caught:
        ParseUpdate.from_py(42)
    assert str(caught.value) == "expected ParseUpdate or variant struct, got 'int'"
    with pytest.raises(TypeError, match="got 'Text'"):
        ParseUpdate.from_py(Text("x"))
    c = StreamingContent.from_py(Thinking("x"))
    assert c.content_index == 0 and c.content == Thinking("x")
    assert StreamingContent.from_py(Text("y")) == StreamingContent(0, Text("y"))
    assert StreamingContent.from_py(c) == c
    with pytest.raises(TypeError) as caught:
        StreamingContent.from_py(ToolError("x"))
    assert str(caught.value) == "expected StreamingContent or variant struct, got 'ToolError'"


def test_header_arguments():
    a = Author(AuthorKind.Tool, "t")
    for bad in (..., 0, "Main"):
        with pytest.raises(TypeError) as caught:
            StreamingMessageHeader(a, channel=bad)
        assert caught.value.__notes__ == ["while processing 'channel'"]
    with pytest.raises(TypeError):
        StreamingMessageHeader(None)
    h = StreamingMessageHeader(a, MessageChannel.Final)
    assert h.copy(channel=...).channel is MessageChannel.Final
    assert h.copy(channel=None).channel is None
    assert h.copy(author=...).author == a
    h.channel = None
    assert h.channel is None
    h.author = USER
    assert h.author == USER
    assert h.__getnewargs__()[1] is h.channel


@pytest.mark.parametrize(
    "index, error", [(-1, OverflowError), (2**32, OverflowError), (1.5, TypeError), (None, TypeError)]
)
def test_content_index_range(index, error):
    with pytest.raises(error) as caught:
        StreamingContent(index)
    assert caught.value.__notes__ == ["while processing 'content_index'"]


def test_content_index_limits_and_copies():
    c = StreamingContent(2**32 - 1, Text("x"))
    assert c.content_index == 4294967295
    assert c.copy(content=Thinking("y")) == StreamingContent(2**32 - 1, Thinking("y"))
    assert c.copy(content=...) == c and c.copy(content_index=1).content_index == 1
    with pytest.raises(AttributeError):
        c.content = Text("z")
    c.content_index = 3
    assert c.content_index == 3


def test_returned_objects_are_copies():
    u = ParseUpdate(StreamingContent(1, Text("x")))
    assert u.update is not u.update and u.update == u.update
    u.update.content_index = 9
    assert u.update.content_index == 1
    with pytest.raises(AttributeError):
        u.update = StreamingContent(0)
    with pytest.raises(TypeError):
        u.copy(update=StreamingContent(0))
    assert u.copy() == u and u.copy() is not u


def test_getnewargs():
    for u in updates():
        assert ParseUpdate(*u.__getnewargs__()) == u
    c = StreamingContent(4, Thinking("t"))
    assert c.__getnewargs__() == (c.content_index, c.content)


def test_state_round_trips():
    assert ParseUpdate().__getstate__() == '{"update":{"NewMessage":{"author":{"kind":"User","name":null},"channel":null}}}'
    assert StreamingContent.default().__getstate__() == '{"content_index":0,"content":{"Text":{"text":""}}}'
    for v in updates():
        for u in updates():
            u.__setstate__(v.__getstate__())
            assert u == v
    h = StreamingMessageHeader(Author(AuthorKind.System), MessageChannel.Commentary)
    g = StreamingMessageHeader.default()
    g.__setstate__(h.__getstate__())
    assert g == h
    c = StreamingContent.default()
    c.__setstate__('{"content_index":1,"content":{"Thinking":{"text":"a"}}}')
    assert c == StreamingContent(1, Thinking("a"))


def test_state_errors():
    u = ParseUpdate()
    with pytest.raises(ValueError) as caught:
        u.__setstate__("{}")
    assert str(caught.value) == 'Expected keys ["update"], got []'
    with pytest.raises(ValueError) as caught:
        u.__setstate__('{"update":{"Other":{}}}')
    assert str(caught.value) == "unknown variant `Other`, expected one of `NewMessage`, `AppendContent`, `Complete`"
    c = StreamingContent(7, Text("keep"))
    with pytest.raises(ValueError) as caught:
        c.__setstate__('{"content_index":1,"content":{"Image":{}}}')
    assert str(caught.value) == "unknown variant `Image`, expected `Text` or `Thinking`"
    assert c == StreamingContent(7, Text("keep"))  # a failed state changes nothing
    with pytest.raises(ValueError, match=r'Expected keys \["content", "content_index"\]'):
        c.__setstate__('{"content_index":1}')


@pytest.mark.parametrize(
    "data, message",
    [
        # The record as a byte string: content_index 7, then the byte 1 where the body is due.
        (b"\xc4\x02\x07\x01", "invalid type: integer `1`, expected enum Content"),
        (b"\x82\xadcontent_index\x01\xa7content\x81\x02\x80", "invalid value: integer `2`, expected variant index 0 <= i < 2"),
        (b"\x82\xadcontent_index\x01\xa7content\x81\xa5Image\x80", "unknown variant `Image`, expected `Text` or `Thinking`"),
    ],
)
def test_body_reader_texts_in_the_pickle_form(data, message):
    # The streaming body is read under the name of the content union.
    with pytest.raises(ValueError) as caught:
        StreamingContent.druvo_unpickle_from_bytes(data)
    assert str(caught.value) == message
