"""Arguments whose own code raises while the module converts them or writes them into
an error text. Where the module documents that a failure only means "not that kind of
value" (a type name that cannot be read, an operand or index that is no integer), an ordinary
exception is dropped; any other BaseException (KeyboardInterrupt, SystemExit, one of the
caller's own) is raised to the caller as the very object that was raised, never
swallowed and never replaced."""

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import AudioFormat, AuthorKind, Message, MessageChannel, MessageList, Text, TokenSpan


class Stop(BaseException):
    """A BaseException of the caller's own."""


# The exceptions a caller's code may raise that must pass through unchanged (each test
# makes its own object).
NOT_ORDINARY = [lambda: KeyboardInterrupt("interrupted"), lambda: SystemExit(3), lambda: Stop("stop")]


def exception_name(make):
    return type(make()).__name__


def raising_type_attribute(attribute, exception):
    """An object whose type raises `exception` when its `attribute` is looked up."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == attribute:
                raise exception
            return super().__getattribute__(name)

    return Meta("Odd", (), {})()


def type_named(name):
    """An object whose type's __name__ (and __qualname__) is `name`."""

    class Meta(type):
        def __getattribute__(cls, attr):
            if attr in ("__name__", "__qualname__"):
                return name
            return super().__getattribute__(attr)

    return Meta("Odd", (), {})()


class RaisingText(str):
    """A str whose str() and repr() raise."""

    def __new__(cls, text, exception):
        obj = super().__new__(cls, text)
        obj.exception = exception
        return obj

    def __str__(self):
        raise self.exception

    def __repr__(self):
        raise self.exception


def sample_list():
    return MessageList([Message(Text(t), native.Author(AuthorKind.User)) for t in "abc"])


# The error texts that name an argument's type: the type-check TypeError of every
# argument conversion (its `__qualname__`), the union conversions' texts (its
# `__name__`, written with str() or repr()) and the argument binder's text for an
# unexpected keyword (the keyword's str()).
TYPE_NAME_CALLS = [
    ("text", lambda e: Text(raising_type_attribute("__qualname__", e))),
    ("tokens", lambda e: native.EncodedTextTokenSpan(raising_type_attribute("__qualname__", e))),
    ("token_ids", lambda e: native.O200kBaseChatTokenizer().decode(raising_type_attribute("__qualname__", e))),
    ("strip_thinking_from_history", lambda e: native.Qwen3(raising_type_attribute("__qualname__", e))),
    ("x", lambda e: Message.druvo_unpickle_from_bytes(raising_type_attribute("__qualname__", e))),
    (None, lambda e: Message.from_py(type_named(RaisingText("Odd", e)))),
    (None, lambda e: TokenSpan.from_py(type_named(RaisingText("Odd", e)))),
    (None, lambda e: Text(**{RaisingText("bogus", e): 1})),
    (None, lambda e: native.O200kBaseChatTokenizer().decode([], **{RaisingText("bogus", e): 1})),
]


@pytest.mark.parametrize("make_exception", NOT_ORDINARY, ids=exception_name)
@pytest.mark.parametrize("parameter, call", TYPE_NAME_CALLS)
def test_a_type_name_lookup_that_raises_reaches_the_caller(parameter, call, make_exception):
    exception = make_exception()
    with pytest.raises(type(exception)) as caught:
        call(exception)
    assert caught.value is exception
    if parameter is not None:
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_an_ordinary_failure_of_the_names_still_gives_the_documented_texts():
    with pytest.raises(TypeError) as caught:
        Text(raising_type_attribute("__qualname__", RuntimeError("no name")))
    assert str(caught.value) == "'<failed to extract type name>' object is not an instance of 'str'"
    with pytest.raises(TypeError) as caught:
        Text(**{RaisingText("bogus", RuntimeError("no text")): 1})
    assert str(caught.value) == "Text.__new__() got an unexpected keyword argument '<unprintable object>'"

class Index:
    """An operand whose `__index__` raises."""

    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception


# Conversions whose failure only means "not that kind of value": an enum compared with
# something that is no integer does not answer, an index that is no integer may still be
# a slice. (call, what an ordinary exception leads to: a result, or the exception class
# and text.)
NOT_THAT_KIND = [
    ("enum ==", lambda e: AuthorKind.User == Index(e), False),
    ("enum !=", lambda e: MessageChannel.Final != Index(e), True),
    ("enum in", lambda e: Index(e) in [AudioFormat.Wav], False),
    ("MessageList index", lambda e: sample_list()[Index(e)],
     (TypeError, "MessageList indices must be integers or slices")),
]


@pytest.mark.parametrize("make_exception", NOT_ORDINARY, ids=exception_name)
@pytest.mark.parametrize("name, call, ordinary_outcome", NOT_THAT_KIND)
def test_a_conversion_that_raises_a_non_ordinary_error_reaches_the_caller(name, call, ordinary_outcome,
                                                                        make_exception):
    exception = make_exception()
    with pytest.raises(type(exception)) as caught:
        call(exception)
    assert caught.value is exception


@pytest.mark.parametrize("name, call, ordinary_outcome", NOT_THAT_KIND)
def test_an_ordinary_failure_of_the_conversion_means_not_that_kind(name, call, ordinary_outcome):
    if isinstance(ordinary_outcome, tuple):
        error, text = ordinary_outcome
        with pytest.raises(error) as caught:
            call(ValueError("not a number"))
        assert str(caught.value) == text
    else:
        assert call(ValueError("not a number")) is ordinary_outcome


def exception_whose_add_note_raises(raised):
    """An ordinary exception whose add_note (called to name the argument) raises."""

    class Refused(ValueError):
        def add_note(self, note):
            raise raised

    return Refused("not a number")


@pytest.mark.parametrize("make_exception", NOT_ORDINARY, ids=exception_name)
def test_an_add_note_that_raises_a_non_ordinary_error_reaches_the_caller(make_exception):
    raised = make_exception()
    with pytest.raises(type(raised)) as caught:
        native.PaddingTokenSpan(Index(exception_whose_add_note_raises(raised)))
    assert caught.value is raised


def test_an_add_note_that_fails_ordinarily_leaves_the_exception_without_its_note():
    error = exception_whose_add_note_raises(AttributeError("no notes here"))
    with pytest.raises(ValueError) as caught:
        native.PaddingTokenSpan(Index(error))
    assert caught.value is error
    assert not hasattr(caught.value, "__notes__")
