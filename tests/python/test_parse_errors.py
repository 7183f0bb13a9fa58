"""The parse-error kind classes of `druvo_renderers.parse_errors` and the error texts.

The class objects are checked on the extension module itself. The conversion of native
parse-error kinds runs in `druvo_renderers._druvo_machinery_test`, which compiles the
same parse-error code and registers its own copies of the twenty classes (checked below
to match the extension's).
"""

import copy
import pickle
import sys
import weakref

import pytest
import torch  # noqa: F401

import druvo_renderers.parse_errors as pe
from druvo_renderers import _druvo_machinery_test as mt
from druvo_renderers import _druvo_renderers as native

MODULE = "druvo_renderers.parse_errors"

# (class, base, open, doc)
CLASS_TREE = [
    ("ParseErrorKind", "object", True, "Base class for parse error kinds (empty marker)."),
    ("StructureParseError", "ParseErrorKind", True,
     "Base class for structure errors - token stream structure is broken."),
    ("MissingMessageHeaderError", "StructureParseError", False,
     "Content token received without a message header."),
    ("UnterminatedStructureError", "StructureParseError", False,
     "Stream ended mid-message without <|end_message|>.\n"
     "This is a user-facing error indicating the model output was truncated."),
    ("InternalStateError", "StructureParseError", False,
     "Internal parser state missing expected data (audio span, header, UTF-8).\n"
     "This indicates a programming error or edge case, not a model output problem."),
    ("InvalidTokenInDuplexFrameError", "StructureParseError", False,
     "Message-level token found inside duplex frame.\n"
     "This typically means a model dropped the <|message_model|> header and output\n"
     "bare text followed by a special token like <|content_model_end_sampling|>."),
    ("DuplexFrameTooLongError", "StructureParseError", False,
     "Duplex frame exceeded maximum token limit without completing."),
    ("ContentParseError", "ParseErrorKind", True,
     "Base class for content errors - message envelope valid, content parsing failed."),
    ("UnterminatedContentError", "ContentParseError", False, None),
    ("JsonSyntaxError", "ContentParseError", False, "JSON syntax error (invalid JSON structure)."),
    ("JsonIncompleteError", "ContentParseError", False, "JSON incomplete error (EOF while parsing)."),
    ("ToolSchemaMissingFieldError", "ContentParseError", False, "Tool schema missing field error."),
    ("ToolSchemaWrongTypeError", "ContentParseError", False, "Tool schema wrong type error."),
    ("ToolSchemaInvalidValueError", "ContentParseError", False, None),
    ("Utf8ContentError", "ContentParseError", False, "UTF-8 decoding error in text-like content."),
    ("InvalidXmlError", "ContentParseError", False, "Invalid XML structure (vxml parser)."),
    ("UnknownContentTypeError", "ContentParseError", False, "Unknown content type tag (vxml parser)."),
    ("UnknownSelfClosingTagError", "ContentParseError", False, "Unknown self-closing tag (vxml parser)."),
    ("EmptyResponseError", "ParseErrorKind", False, None),
    ("OtherParseError", "ParseErrorKind", False,
     "Parse error that doesn't fit framing or content categories."),
]
NAMES = [row[0] for row in CLASS_TREE]

ENTERED_VIA = 'How duplex was entered: "clear", "break", or "text"'
# (class, attribute, property doc) for the attributes a class defines itself.
PROPERTY_DOCS = [
    ("StructureParseError", "metric_suffix", None),
    ("ContentParseError", "metric_suffix", None),
    ("EmptyResponseError", "metric_suffix", None),
    ("OtherParseError", "metric_suffix", None),
    ("OtherParseError", "detail", "Detail message"),
    ("MissingMessageHeaderError", "got_token", "Token that was received"),
    ("MissingMessageHeaderError", "got_debug", "Debug representation of the token"),
    ("UnterminatedStructureError", "detail", "Detail message"),
    ("InternalStateError", "detail", "Detail message"),
    ("InvalidTokenInDuplexFrameError", "got_token", "Token that was received"),
    ("InvalidTokenInDuplexFrameError", "got_debug", "Debug representation of the token"),
    ("InvalidTokenInDuplexFrameError", "entered_via", ENTERED_VIA),
    ("DuplexFrameTooLongError", "accumulated_tokens", "Number of tokens accumulated before limit was hit"),
    ("DuplexFrameTooLongError", "max_allowed", "Maximum tokens allowed in a duplex frame"),
    ("DuplexFrameTooLongError", "entered_via", ENTERED_VIA),
    ("UnterminatedContentError", "detail", None),
    ("JsonSyntaxError", "detail", "Detailed error message"),
    ("JsonIncompleteError", "detail", "Detailed error message"),
    ("Utf8ContentError", "detail", "Detailed error message"),
    ("InvalidXmlError", "detail", "Detailed error message"),
    ("ToolSchemaMissingFieldError", "field", "Field name that is missing"),
    ("ToolSchemaWrongTypeError", "field", "Field name that has wrong type"),
    ("ToolSchemaWrongTypeError", "expected", "Expected type"),
    ("ToolSchemaInvalidValueError", "field", None),
    ("ToolSchemaInvalidValueError", "detail", None),
    ("UnknownContentTypeError", "tag", "The unknown content type tag"),
    ("UnknownSelfClosingTagError", "tag", "The unknown self-closing tag"),
]


# --- class objects ------------------------------------------------------------------


def test_registered_in_order_and_re_exported():
    registered = [n for n in native.__all__ if getattr(native, n).__module__ == MODULE]
    assert registered == NAMES
    start = native.__all__.index("ParseErrorKind")
    assert native.__all__[start:start + len(NAMES)] == NAMES
    assert pe.__all__ == NAMES
    for name in NAMES:
        assert getattr(pe, name) is getattr(native, name)


@pytest.mark.parametrize("name, base, is_open, doc", CLASS_TREE)
def test_class_tree(name, base, is_open, doc):
    for module in (native, mt):  # the probe module's copies are the same classes
        cls = getattr(module, name)
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__module__ == MODULE
        assert cls.__base__ is (object if base == "object" else getattr(module, base))
        assert cls.__doc__ == doc
        assert not issubclass(cls, BaseException)
        if is_open:
            sub = type("Sub", (cls,), {})
            assert issubclass(sub, cls)
        else:
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NAMES)
def test_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(native, name)()
    with pytest.raises(TypeError):
        getattr(native, name)(detail="x")


@pytest.mark.parametrize("name, attribute, doc", PROPERTY_DOCS)
def test_property_docs(name, attribute, doc):
    for module in (native, mt):
        descriptor = getattr(module, name).__dict__[attribute]
        assert descriptor.__doc__ == doc


def test_only_listed_attributes_are_defined():
    defined = {}
    for name in NAMES:
        own = {k for k, v in vars(native).get(name).__dict__.items() if type(v).__name__ == "getset_descriptor"}
        defined[name] = own
    expected = {}
    for name, attribute, _ in PROPERTY_DOCS:
        expected.setdefault(name, set()).add(attribute)
    assert {k: v for k, v in defined.items() if v} == expected
    assert not hasattr(native.ParseErrorKind, "metric_suffix")
    # __repr__ is the class's own everywhere except ToolSchemaInvalidValueError.
    own_repr = {name for name in NAMES if "__repr__" in getattr(native, name).__dict__}
    assert own_repr == set(NAMES) - {"ToolSchemaInvalidValueError"}


# --- conversion of native kinds ---------------------------------------------------------

# (group, index, texts, numbers, class, fields, metric suffix, repr)
CONVERSIONS = [
    ("structure", 0, ["<|x|>"], [4294967295], "MissingMessageHeaderError",
     {"got_token": 4294967295, "got_debug": "<|x|>"}, "structure_parse_error/missing_message_header",
     'MissingMessageHeaderError(got_token=4294967295, got_debug="<|x|>")'),
    ("structure", 1, [], [], "UnterminatedStructureError",
     {"detail": "stream ended before the message structure was complete"},
     "structure_parse_error/unterminated_structure",
     'UnterminatedStructureError(detail="stream ended before the message structure was complete")'),
    ("structure", 2, ["no header"], [], "InternalStateError", {"detail": "no header"},
     "structure_parse_error/internal_state_error", 'InternalStateError(detail="no header")'),
    ("structure", 3, ["<|content_text|>", "break"], [12], "InvalidTokenInDuplexFrameError",
     {"got_token": 12, "got_debug": "<|content_text|>", "entered_via": "break"},
     "structure_parse_error/invalid_token_in_duplex_frame",
     'InvalidTokenInDuplexFrameError(entered_via "break", got invalid token 12 ("<|content_text|>"). '
     "This typically means the model dropped <|message_model|> and output bare text followed by a "
     "message-level token.)"),
    ("structure", 4, ["clear"], [2**40, 512], "DuplexFrameTooLongError",
     {"accumulated_tokens": 2**40, "max_allowed": 512, "entered_via": "clear"},
     "structure_parse_error/duplex_frame_too_long",
     'DuplexFrameTooLongError(entered_via "clear", accumulated 1099511627776 tokens, max 512). '
     "Duplex frame never completed with audio_end."),
    ("content", 0, [], [], "UnterminatedContentError",
     {"detail": "stream ended before the message content was complete"},
     "content_parse_error/unterminated_content",
     'UnterminatedContentError(detail="stream ended before the message content was complete")'),
    ("content", 1, ["expected value"], [], "JsonSyntaxError", {"detail": "expected value"},
     "content_parse_error/json_syntax", 'JsonSyntaxError(detail="expected value")'),
    ("content", 2, ["EOF"], [], "JsonIncompleteError", {"detail": "EOF"},
     "content_parse_error/json_incomplete", 'JsonIncompleteError(detail="EOF")'),
    ("content", 3, ["name"], [], "ToolSchemaMissingFieldError", {"field": "name"},
     "content_parse_error/tool_schema_missing_field", 'ToolSchemaMissingFieldError(field="name")'),
    ("content", 4, ["args", "object"], [], "ToolSchemaWrongTypeError", {"field": "args", "expected": "object"},
     "content_parse_error/tool_schema_wrong_type", 'ToolSchemaWrongTypeError(field="args", expected="object")'),
    ("content", 5, ["args.city", "duplicate argument name"], [], "ToolSchemaInvalidValueError",
     {"field": "args.city", "detail": "duplicate argument name"},
     "content_parse_error/tool_schema_invalid_value", "ContentParseError()"),
    ("content", 6, ["bad byte"], [], "Utf8ContentError", {"detail": "bad byte"},
     "content_parse_error/utf8_content", 'Utf8ContentError(detail="bad byte")'),
    ("content", 7, ["unclosed <a>"], [], "InvalidXmlError", {"detail": "unclosed <a>"},
     "content_parse_error/invalid_xml", 'InvalidXmlError(detail="unclosed <a>")'),
    ("content", 8, ["video"], [], "UnknownContentTypeError", {"tag": "video"},
     "content_parse_error/unknown_content_type", 'UnknownContentTypeError(tag="video")'),
    ("content", 9, ["br"], [], "UnknownSelfClosingTagError", {"tag": "br"},
     "content_parse_error/unknown_self_closing_tag", 'UnknownSelfClosingTagError(tag="br")'),
    ("empty", 0, [], [], "EmptyResponseError", {}, "empty_response_error", "EmptyResponseError()"),
    ("other", 0, ["model said no"], [], "OtherParseError", {"detail": "model said no"},
     "other_parse_error", 'OtherParseError(detail="model said no")'),
]

GROUP_BASE = {"structure": "StructureParseError", "content": "ContentParseError"}
ALL_FIELDS = {"got_token", "got_debug", "entered_via", "accumulated_tokens", "max_allowed", "detail", "field",
              "expected", "tag"}


@pytest.mark.parametrize("group, index, texts, numbers, name, fields, suffix, text", CONVERSIONS)
def test_conversion_of_every_native_kind(group, index, texts, numbers, name, fields, suffix, text):
    kind = mt.parse_error_kind(group, index, texts, numbers)
    cls = getattr(mt, name)
    assert type(kind) is cls
    assert isinstance(kind, mt.ParseErrorKind)
    assert not isinstance(kind, Exception)
    if group in GROUP_BASE:
        assert isinstance(kind, getattr(mt, GROUP_BASE[group]))
    for other in GROUP_BASE.values():
        if group not in GROUP_BASE or other != GROUP_BASE[group]:
            assert not isinstance(kind, getattr(mt, other))
    for field, value in fields.items():
        assert getattr(kind, field) == value
        assert type(getattr(kind, field)) is type(value)
    for field in ALL_FIELDS - set(fields):
        assert not hasattr(kind, field)
    assert kind.metric_suffix == suffix
    assert repr(kind) == text
    # Every attribute is read-only and there is no instance dictionary.
    for field in list(fields) + ["metric_suffix"]:
        with pytest.raises(AttributeError):
            setattr(kind, field, getattr(kind, field))
    with pytest.raises(AttributeError):
        kind.note = "x"
    with pytest.raises(TypeError):
        weakref.ref(kind)


def test_unfinished_message_does_not_reach_python():
    kind = mt.parse_error_kind("content", 0, ["hel"])
    assert type(kind) is mt.UnterminatedContentError
    assert kind.detail == "stream ended before the message content was complete"
    assert [a for a in dir(kind) if not a.startswith("_")] == ["detail", "metric_suffix"]


def test_representation_quotes_text_fields():
    kind = mt.parse_error_kind("content", 1, ['say "hi"\n\\ \t\r\0\x01\u200b é'])
    assert repr(kind) == 'JsonSyntaxError(detail="say \\"hi\\"\\n\\\\ \\t\\r\\0\\u{1}\\u{200b} é")'
    assert kind.detail == 'say "hi"\n\\ \t\r\0\x01\u200b é'
    other = mt.parse_error_kind("other", 0, ["a\nb"])
    assert repr(other) == 'OtherParseError(detail="a\\nb")'
    wrong = mt.parse_error_kind("content", 4, ['x"', "y\n"])
    assert repr(wrong) == 'ToolSchemaWrongTypeError(field="x\\"", expected="y\\n")'


def test_instances_compare_and_hash_by_identity():
    a = mt.parse_error_kind("other", 0, ["same"])
    b = mt.parse_error_kind("other", 0, ["same"])
    assert a == a and a != b
    assert hash(a) == object.__hash__(a)
    assert len({a, b}) == 2


def test_converted_instances_are_released():
    cls = mt.JsonSyntaxError
    count = sys.getrefcount(cls)
    kinds = [mt.parse_error_kind("content", 1, ["x" * 100]) for _ in range(50)]
    assert sys.getrefcount(cls) == count + 50  # each instance holds its class
    del kinds
    assert sys.getrefcount(cls) == count


def test_unknown_kind_in_the_probe_is_an_error():
    with pytest.raises(ValueError):
        mt.parse_error_kind("structure", 5)


# --- pickling -----------------------------------------------------------------------------

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def kind_state(kind):
    """What a kind object shows: its class name, its representation and every public
    attribute (the fields and the metric suffix)."""
    return (type(kind).__name__, repr(kind),
            {a: (type(getattr(kind, a)), getattr(kind, a)) for a in dir(kind) if not a.startswith("_")})


def test_every_class_with_instances_has_a_conversion_row():
    converted = {row[4] for row in CONVERSIONS}
    assert converted == set(NAMES) - {"ParseErrorKind", "StructureParseError", "ContentParseError"}


@pytest.mark.parametrize("group, index, texts, numbers, name, fields, suffix, text", CONVERSIONS)
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_kind_pickles_to_an_equal_kind(protocol, group, index, texts, numbers, name, fields, suffix, text):
    kind = mt.parse_error_kind(group, index, texts, numbers)
    back = pickle.loads(pickle.dumps(kind, protocol))
    # The pickle names the package's classes: the probe module's copies come back as them.
    assert type(back) is getattr(pe, name)
    assert kind_state(back) == kind_state(kind)
    assert back.metric_suffix == suffix and repr(back) == text
    for field, value in fields.items():
        assert getattr(back, field) == value and type(getattr(back, field)) is type(value)
    # A kind of the package's classes comes back as the same class, again equal.
    again = pickle.loads(pickle.dumps(back, protocol))
    assert type(again) is type(back) and again is not back
    assert kind_state(again) == kind_state(kind)


def test_copies_are_equal_kinds():
    kind = mt.parse_error_kind("structure", 3, ["<|content_text|>", "break"], [12])
    for copied in (copy.copy(kind), copy.deepcopy(kind)):
        assert type(copied) is pe.InvalidTokenInDuplexFrameError
        assert kind_state(copied) == kind_state(kind)


def test_kind_pickles_as_its_class_name_and_fields():
    kind = mt.parse_error_kind("structure", 4, ["via text"], [7, 5])
    restore, arguments = kind.__reduce__()
    assert restore == pe.ParseErrorKind._restore
    assert arguments == ("DuplexFrameTooLongError", ("via text", 7, 5))
    # The metric suffix and a fixed detail text are not pickled: the class decides them.
    assert mt.parse_error_kind("structure", 1).__reduce__()[1] == ("UnterminatedStructureError", ())
    assert mt.parse_error_kind("content", 0, ["hel"]).__reduce__()[1] == ("UnterminatedContentError", ())
    assert mt.parse_error_kind("empty", 0).__reduce__()[1] == ("EmptyResponseError", ())
    assert mt.parse_error_kind("other", 0, ["why"]).__reduce__()[1] == ("OtherParseError", ("why",))
    data = pickle.dumps(kind)
    assert b"druvo_renderers.parse_errors" in data and b"_druvo_machinery_test" not in data


@pytest.mark.parametrize(
    "arguments, error, text, note",
    [
        (("Foo", ()), ValueError, "no parse error kind class named 'Foo'", None),
        (("ParseErrorKind", ()), ValueError, "no parse error kind class named 'ParseErrorKind'", None),
        (("ContentParseError", ()), ValueError, "no parse error kind class named 'ContentParseError'", None),
        (("JsonSyntaxError", ()), TypeError, "JsonSyntaxError takes 1 field value, got 0", None),
        (("EmptyResponseError", ("x",)), TypeError, "EmptyResponseError takes 0 field values, got 1", None),
        (("JsonSyntaxError", ["x"]), TypeError, "'list' object is not an instance of 'tuple'", "fields"),
        ((5, ()), TypeError, "'int' object is not an instance of 'str'", "name"),
        (("JsonSyntaxError", (5,)), TypeError, "'int' object is not an instance of 'str'", "detail"),
        (("MissingMessageHeaderError", (2**32, "x")), OverflowError, None, "got_token"),
        (("MissingMessageHeaderError", (-1, "x")), OverflowError, None, "got_token"),
        (("DuplexFrameTooLongError", ("clear", 1, "2")), TypeError, None, "max_allowed"),
    ],
)
def test_restore_refuses_what_no_kind_pickles_as(arguments, error, text, note):
    with pytest.raises(error) as raised:
        pe.ParseErrorKind._restore(*arguments)
    if text is not None:
        assert str(raised.value) == text
    assert getattr(raised.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_restore_takes_positional_arguments_only():
    with pytest.raises(TypeError):
        pe.ParseErrorKind._restore(name="OtherParseError", fields=("x",))
    made = pe.ParseErrorKind._restore("MissingMessageHeaderError", (2**32 - 1, "<|x|>"))
    assert kind_state(made) == kind_state(mt.parse_error_kind("structure", 0, ["<|x|>"], [2**32 - 1]))


# --- error texts ----------------------------------------------------------------------

RENDER_TEXTS = [
    (0, "video", "Unsupported content type: video"),
    (1, "image", "Unsupported media type: image. Configure a MediaHandler to handle this type."),
    (2, "Special token not found: x", "Tokenizer encoding failed: Special token not found: x"),
    (3, "EOF while parsing a value at line 1 column 0",
     "JSON serialization failed: EOF while parsing a value at line 1 column 0"),
    (4, "Decoding failed", "Media handler error: Decoding failed"),
    (5, "Nemotron tool parameter must be a JSON object", "Nemotron tool parameter must be a JSON object"),
    (5, "", ""),
]


@pytest.mark.parametrize("tag, text, message", RENDER_TEXTS)
def test_render_error_becomes_value_error_with_its_text(tag, text, message):
    with pytest.raises(ValueError) as raised:
        mt.raise_render_error(tag, text)
    assert type(raised.value) is ValueError
    assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "group, index, texts, sampled, display",
    [
        ("empty", 0, [], 0, "ParseError: Sampling completed without message content"),
        ("empty", 0, [], 3, "ParseError: Sampling completed without message content"),
        ("other", 0, ["plain"], 0, "ParseError: plain"),
        ("content", 1, ["bad"], 0, "ParseError: Error: json_syntax\nDetail: bad"),
        ("structure", 2, ["lost"], 2,
         "ParseError: Error: internal_state_error\nDetail: lost\n\nModel output that failed to parse:\n"),
    ],
)
def test_parse_failure_display(group, index, texts, sampled, display):
    assert mt.parse_error_display(group, index, texts, [], sampled) == display
