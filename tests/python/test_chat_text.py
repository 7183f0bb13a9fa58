"""The common surface of the chat value classes, on Text, Thinking, ToolError and
ModelEndSampling: construction, the property, copy, default, repr, equality, the JSON
state, __getnewargs__, the type-check and argument-note errors, and registration."""

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import ModelEndSampling, Text, Thinking, ToolError

TEXT_CLASSES = [Text, Thinking, ToolError]

CHAT_CLASS_ORDER = [
    "Text", "ImagePointer", "ModelEndSampling", "Thinking", "ThinkingEffort", "Author", "ToolArg",
    "ToolMetadata", "StructuredToolCall", "InvokeTool", "ToolError", "ToolSpecJson", "ToolDeclareJson",
    "Message", "MessageMetadata", "MessageMetadataProduct", "TrainingMetadata", "MessageList",
    "StreamingMessageHeader", "StreamingContent", "ParseUpdate", "AuthorKind", "MessageChannel",
]


def test_registration_order_in_all():
    names = list(native.__all__)
    assert names[: len(CHAT_CLASS_ORDER)] == CHAT_CLASS_ORDER
    for name in CHAT_CLASS_ORDER:
        cls = getattr(native, name)
        assert cls.__module__ == "druvo_renderers.chat"
        assert cls.__name__ == cls.__qualname__ == name
    assert "MessageListIterator" not in names and "BytesLike" not in names


@pytest.mark.parametrize("cls", TEXT_CLASSES)
def test_text_classes_surface(cls):
    name = cls.__name__
    assert cls.__text_signature__ == "(text)"
    assert cls.__doc__ in (None, "")
    t = cls("hi")
    assert t.text == "hi" and cls(text="hi") == t
    assert repr(t) == str(t) == f'{name} {{ text: "hi" }}'
    assert cls.default() == cls("") and t.default() == cls("")
    assert t.__getnewargs__() == ("hi",)
    assert t.__getstate__() == '{"text":"hi"}'
    assert cls.copy.__text_signature__ == "($self, text=...)"
    assert bool(cls(""))


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match=r"Text.__new__\(\) missing 1 required positional argument: 'text'"):
        Text()
    with pytest.raises(TypeError, match=r"Text.__new__\(\) takes 1 positional arguments but 2 were given"):
        Text("a", "b")
    with pytest.raises(TypeError, match=r"Text.__new__\(\) got an unexpected keyword argument 'txt'"):
        Text(txt="a")
    with pytest.raises(TypeError, match=r"Text.__new__\(\) got multiple values for argument 'text'"):
        Text("a", text="b")
    with pytest.raises(TypeError, match=r"ModelEndSampling.__new__\(\) takes 0 positional arguments but 1 was given"):
        ModelEndSampling(1)


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "'int' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (b"hi", "'bytes' object is not an instance of 'str'"),
        (Thinking("x"), "'Thinking' object is not an instance of 'str'"),
    ],
)
def test_type_check_error_and_note(value, message):
    with pytest.raises(TypeError) as caught:
        Text(value)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'text'"]


@pytest.mark.parametrize("qualname", [RuntimeError("no name"), 5])
def test_type_name_that_cannot_be_read(qualname):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                if isinstance(qualname, Exception):
                    raise qualname
                return qualname
            return super().__getattribute__(name)

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as caught:
        Text(Odd())
    assert str(caught.value) == "'<failed to extract type name>' object is not an instance of 'str'"


def test_str_subclass_and_unencodable_text():
    class S(str):
        pass

    t = Text(S("héllo"))
    assert type(t.text) is str and t.text == "héllo"
    with pytest.raises(UnicodeEncodeError) as caught:
        Text("a\ud800")
    assert caught.value.__notes__ == ["while processing 'text'"]


def test_property_setter_and_deleter():
    t = Text("a")
    t.text = "bb"
    assert t.text == "bb"
    with pytest.raises(TypeError) as caught:
        t.text = 3
    assert caught.value.__notes__ == ["while processing 'text'"]
    assert t.text == "bb"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del t.text
    with pytest.raises(AttributeError):
        t.other = 1
    assert t.text is not t.text


def test_copy():
    t = Text("a")
    c = t.copy()
    assert c == t and c is not t
    assert t.copy(...) == t
    assert t.copy(text="b") == Text("b") and t.copy("b") == Text("b")
    assert t.text == "a"
    with pytest.raises(TypeError) as caught:
        t.copy(text=None)
    assert caught.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(TypeError):
        ModelEndSampling().copy(1)
    assert ModelEndSampling().copy() == ModelEndSampling()


def test_equality_only():
    assert Text("hi") == Text("hi")
    assert not (Text("hi") != Text("hi"))
    assert Text("hi") != Text("ho")
    assert Text("hi") != Thinking("hi") and not (Text("hi") == Thinking("hi"))
    assert Text("a") != "a"
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"Text('a') {op} Text('b')")
    with pytest.raises(TypeError):
        hash(Text("a"))
    with pytest.raises(TypeError):
        {Text("a")}
    assert ModelEndSampling() == ModelEndSampling() and not (ModelEndSampling() != ModelEndSampling())


def test_not_subclassable():
    with pytest.raises(TypeError):
        class T(Text):  # noqa: F841
            pass


@pytest.mark.parametrize(
    "text, expected",
    [
        ('say "hi"\n', r'Text { text: "say \"hi\"\n" }'),
        ("tab\tcr\rnul\0back\\", r'Text { text: "tab\tcr\rnul\0back\\" }'),
        ("it's é 漢", "Text { text: \"it's é 漢\" }"),
        ("e\u0301", r'Text { text: "e\u{301}" }'),
        ("\x07\u200b", r'Text { text: "\u{7}\u{200b}" }'),
    ],
)
def test_repr_escapes(text, expected):
    assert repr(Text(text)) == expected


def test_model_end_sampling_surface():
    m = ModelEndSampling()
    assert repr(m) == "ModelEndSampling"
    assert ModelEndSampling.default() == m
    assert m.__getnewargs__() == ()
    assert m.__getstate__() == "{}"
    assert m.__setstate__("{}") is None
    with pytest.raises(ValueError, match=r'^Expected keys \[\], got \["a"\]$'):
        m.__setstate__('{"a":1}')


@pytest.mark.parametrize(
    "state, message",
    [
        ("[]", "Expected a JSON object"),
        ("{}", 'Expected keys ["text"], got []'),
        ('{"tex":"x","text":"y"}', 'Expected keys ["text"], got ["tex", "text"]'),
        ('{"text":"x","a":1}', 'Expected keys ["text"], got ["a", "text"]'),
        ('{"text":null}', "invalid type: null, expected a string"),
        ('{"text":5}', "invalid type: integer `5`, expected a string"),
        ('{"text":1.5}', "invalid type: floating point `1.5`, expected a string"),
        ("", "EOF while parsing a value at line 1 column 0"),
        ('{"text":"x"} x', "trailing characters at line 1 column 14"),
    ],
)
def test_setstate_failures_leave_text_unchanged(state, message):
    t = Text("keep")
    with pytest.raises(ValueError) as caught:
        t.__setstate__(state)
    assert str(caught.value) == message
    assert t.text == "keep"


def test_setstate():
    t = Text("a")
    assert t.__setstate__('{"text":"x"}') is None
    assert t.text == "x"
    t.__setstate__('{"text":"a","text":"b"}')
    assert t.text == "b"
    with pytest.raises(TypeError) as caught:
        t.__setstate__(b"{}")
    assert str(caught.value) == "'bytes' object is not an instance of 'str'"
    assert caught.value.__notes__ == ["while processing 'state'"]
    s = Thinking('q"\n\x01')
    state = s.__getstate__()
    assert state == '{"text":"q\\"\\n\\u0001"}'
    u = Thinking("")
    u.__setstate__(state)
    assert u == s
