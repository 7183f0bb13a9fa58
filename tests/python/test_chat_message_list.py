"""MessageList and its iterator."""

import sys

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    Message,
    MessageChannel,
    MessageList,
    ModelEndSampling,
    Text,
    Thinking,
)

STR_FOR_LIST = "Can't extract `str` to `Vec`"
M1 = Message(Text("one"), Author(AuthorKind.User))
M2 = Message(Thinking("two"), Author(AuthorKind.Model), "analysis", MessageChannel.Analysis)


def make():
    return MessageList([M1, M2])


def test_length_and_indexing():
    ml = make()
    assert len(ml) == 2
    assert ml[0] == M1 and ml[-1] == M2 and ml[True] == ml[1]
    for index in (2, -3):
        with pytest.raises(IndexError) as caught:
            ml[index]
        assert str(caught.value) == "Index out of bounds"
    for index in (2**70, 1.0, "0", None):
        with pytest.raises(TypeError) as caught:
            ml[index]
        assert str(caught.value) == "MessageList indices must be integers or slices"
    assert ml[0] is not ml[0] and ml[0] == ml[0]
    first = ml[0]
    first.author = Author(AuthorKind.Tool)
    assert ml[0] == M1


def test_slices():
    ml = make()
    assert ml[::-1] == [M2, M1] and type(ml[::-1]) is list
    assert ml[5:10] == [] and ml[:1] == [M1] and ml[-1:] == [M2] and ml[::2] == [M1]
    with pytest.raises(ValueError):
        ml[::0]


# Slices whose step or bounds lie near the ends of the index range: the result must be
# what the same slice of a plain list gives (a huge step visits one message, not a
# wrapped-around second one).
EXTREME_SLICES = [
    slice(2, None, sys.maxsize),
    slice(0, None, sys.maxsize),
    slice(None, None, sys.maxsize),
    slice(1, None, sys.maxsize),
    slice(1, None, sys.maxsize - 1),
    slice(-1, None, -sys.maxsize),
    slice(0, None, -sys.maxsize - 1),
    slice(None, None, -sys.maxsize - 1),
    slice(2, -sys.maxsize - 1, -sys.maxsize),
    slice(-sys.maxsize - 1, sys.maxsize, sys.maxsize),
    slice(sys.maxsize, -sys.maxsize - 1, -sys.maxsize - 1),
    slice(-(10**30), 10**30, 2),
    slice(10**30, -(10**30), -2),
    slice(None, None, 10**30),
    slice(None, None, -(10**30)),
]


@pytest.mark.parametrize("index", EXTREME_SLICES, ids=repr)
def test_slices_with_extreme_steps_and_bounds(index):
    items = [Message(Text(t), Author(AuthorKind.User)) for t in "abc"]
    got = MessageList(items)[index]
    assert type(got) is list
    assert [m.content.text for m in got] == [m.content.text for m in items[index]]


def test_no_item_assignment_and_not_a_sequence_of_messages():
    ml = make()
    with pytest.raises(TypeError):
        ml[0] = M1
    with pytest.raises(TypeError):
        del ml[0]
    with pytest.raises(TypeError):
        reversed(ml)
    with pytest.raises(TypeError) as caught:
        MessageList(ml)
    assert str(caught.value) == "'MessageList' object is not an instance of 'Sequence'"
    assert caught.value.__notes__ == ["while processing 'messages'"]
    assert MessageList.from_messages(ml) == ml and ml.copy() == ml


@pytest.mark.parametrize(
    "messages, message",
    [
        ("ab", STR_FOR_LIST),
        (None, "'None' is not an instance of 'Sequence'"),
        ({1, 2}, "'set' object is not an instance of 'Sequence'"),
        ([M1, Text("x")], "'Text' object is not an instance of 'Message'"),
    ],
)
def test_constructor_refusals(messages, message):
    with pytest.raises(TypeError) as caught:
        MessageList(messages)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'messages'"]


def test_constructor_and_setter():
    assert MessageList((M1,)).messages == [M1]
    assert MessageList(messages=[]) == MessageList.default()
    ml = make()
    ml.messages.append(M1)
    assert len(ml) == 2
    ml.messages = ml.messages + [M1]
    assert len(ml) == 3
    with pytest.raises(TypeError):
        ml.messages = "x"
    assert len(ml) == 3


def test_copy():
    ml = make()
    assert ml.copy(messages=...) == ml.copy() == ml
    assert ml.copy([M2]).messages == [M2]
    with pytest.raises(TypeError, match="'None' is not an instance of 'Sequence'"):
        ml.copy(messages=None)


def test_from_messages():
    assert MessageList.from_messages([M1, M2]) == make()
    assert MessageList.from_messages((M1,)) == MessageList([M1])
    for bad in ("ab", [Text("a")], 5):
        with pytest.raises(ValueError) as caught:
            MessageList.from_messages(bad)
        assert str(caught.value) == "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"
        assert caught.value.__notes__ == ["while processing 'messages'"]


def test_iteration_works_on_a_copy():
    ml = make()
    seen = []
    for m in ml:
        seen.append(m)
        ml.append_model_end_sampling()
    assert seen == [M1, M2] and len(ml) == 4
    it = iter(ml)
    assert iter(it) is it
    assert type(it).__name__ == "MessageListIterator" and type(it).__module__ == "druvo_renderers.chat"
    assert type(it).__doc__ == "Iterator for MessageList to support Python iteration protocol."
    assert list(it) == ml.messages
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(TypeError):
        type(it)()


def test_append_model_end_sampling():
    ml = MessageList.default()
    assert ml.append_model_end_sampling() is None
    last = ml[-1]
    assert last.channel == "" and last.channel_enum is MessageChannel.Main
    assert last.author.kind is AuthorKind.Model and last.author.name is None
    assert last.message_metadata is None and last.content == ModelEndSampling()


def test_contains():
    ml = make()
    assert Message(Text("one"), Author(AuthorKind.User)) in ml
    assert Message(Text("three"), Author(AuthorKind.User)) not in ml
    assert M2.copy(channel="other") not in ml
    with pytest.raises(TypeError) as caught:
        5 in ml  # noqa: B015
    assert str(caught.value) == "'int' object is not an instance of 'Message'"
    assert caught.value.__notes__ == ["while processing 'message'"]


def test_equality_and_truth():
    ml = make()
    assert ml == make() and ml != MessageList([M2, M1])
    assert not (ml == [M1, M2]) and ml.messages == [M1, M2]
    assert not MessageList.default() and ml
    assert repr(MessageList.default()) == "MessageList { messages: [] }"
    assert repr(MessageList([M1])) == f"MessageList {{ messages: [{M1!r}] }}"


def test_json_forms():
    ml = make()
    assert ml.to_json() == ml.__getstate__()
    assert MessageList.default().to_json() == '{"messages":[]}'
    restored = MessageList.default()
    restored.__setstate__(ml.to_json())
    assert restored == ml
    assert ml.__getnewargs__() == ([M1, M2],)
    with pytest.raises(ValueError, match=r'Expected keys \["messages"\], got \[\]'):
        ml.__setstate__("{}")
    restored.__setstate__('{"messages":[{"author":{"kind":"Tool","name":null}}]}')
    assert restored.messages == [Message(ModelEndSampling(), Author(AuthorKind.Tool))]
