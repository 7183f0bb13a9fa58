"""The JSON state text of the value classes: floats of both widths, strings, integers,
unit records and tensors, as `__getstate__` and `MessageList.to_json` write them, and
how `__setstate__` reads nested records and numbers back (compared with the pickle form
where both forms can hold the same input).

Floats are written from the shortest digits that read back as the same value of the
field's own width: binary64 for `TrainingMetadata.weight` and
`MessageMetadata.tool_call_duration_seconds`, binary32 for
`TrainingExample.per_token_loss_weight_unshifted`. Plain notation holds while the
exponent of the first digit is within -5..15 (binary64) or -6..12 (binary32); outside,
the exponent is written with its sign. NaN and the infinities are written as null.
"""

import json
import math
import struct

import pytest
import torch

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    DmelTokenSpan,
    ImageFormat,
    ImagePointer,
    Message,
    MessageList,
    MessageMetadata,
    MessageMetadataProduct,
    ModelEndSampling,
    PaddingTokenSpan,
    Text,
    TokenSpan,
    TrainingExample,
    TrainingMetadata,
)

NAN = float("nan")
INF = float("inf")

# (binary64 value, its text)
F64_CASES = [
    (NAN, "null"),
    (INF, "null"),
    (-INF, "null"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (0.5, "0.5"),
    (1.0, "1.0"),
    (2.0, "2.0"),
    (0.1, "0.1"),
    (123456.789, "123456.789"),
    (1e15, "1000000000000000.0"),
    (1e16, "1e+16"),
    (-1.5e20, "-1.5e+20"),
    (0.00001, "0.00001"),
    (0.000012, "0.000012"),
    (0.000001, "1e-6"),
    (2.5e-7, "2.5e-7"),
    (5e-324, "5e-324"),
    (1.7976931348623157e308, "1.7976931348623157e+308"),
]

# (value, rounded to binary32 on the way in, its text)
F32_CASES = [
    (NAN, "null"),
    (INF, "null"),
    (-INF, "null"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (1.0, "1.0"),
    (0.5, "0.5"),
    (2.0, "2.0"),
    (0.1, "0.1"),  # the binary32 nearest 0.1, not its binary64 expansion 0.10000000149011612
    (0.3, "0.3"),
    (-0.25, "-0.25"),
    (0.00001, "0.00001"),
    (0.000001, "0.000001"),
    (1e-7, "1e-7"),
    (1.5e-7, "1.5e-7"),
    (1e12, "1000000000000.0"),
    (1e13, "1e+13"),
    (16777217.0, "16777216.0"),  # rounds to the binary32 2^24
    (3.4028234663852886e38, "3.4028235e+38"),
    (1.401298464324817e-45, "1e-45"),
]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@pytest.mark.parametrize("value, text", F64_CASES, ids=[t for _, t in F64_CASES])
def test_f64_fields(value, text):
    weight = TrainingMetadata(value, False)
    assert weight.__getstate__() == f'{{"weight":{text},"is_synthetic":false}}'
    duration = MessageMetadata(tool_call_duration_seconds=value)
    assert duration.__getstate__() == (
        f'{{"product_metadata":null,"training_metadata":null,"tool_call_id":null,'
        f'"tool_call_duration_seconds":{text}}}'
    )
    nested = MessageMetadata(training_metadata=weight)
    assert f'"training_metadata":{{"weight":{text},"is_synthetic":false}}' in nested.__getstate__()
    if math.isfinite(value):
        assert json.loads(text) == value
        back = TrainingMetadata(7.0, True)
        back.__setstate__(weight.__getstate__())
        assert same_float(back.weight, value)


@pytest.mark.parametrize("value, text", F32_CASES, ids=[t for _, t in F32_CASES])
def test_f32_loss_weights(value, text):
    example = TrainingExample([], [value])
    assert example.__getstate__() == f'{{"input_token_spans":[],"per_token_loss_weight_unshifted":[{text}]}}'
    if math.isfinite(value):
        assert f32(json.loads(text)) == f32(value)
        back = TrainingExample([], [])
        back.__setstate__(example.__getstate__())
        assert same_float(back.per_token_loss_weight_unshifted[0], f32(value))


def test_f32_weights_list():
    example = TrainingExample([], [1.0, 0.1, 1e13, 0.000001])
    assert example.__getstate__().endswith('"per_token_loss_weight_unshifted":[1.0,0.1,1e+13,0.000001]}')


def test_message_list_json_writes_the_same_floats():
    metadata = MessageMetadata(training_metadata=TrainingMetadata(1e16, True), tool_call_duration_seconds=0.000001)
    messages = MessageList([Message(Text("a"), Author(AuthorKind.Model), message_metadata=metadata)])
    text = messages.to_json()
    assert text == messages.__getstate__()
    assert '"training_metadata":{"weight":1e+16,"is_synthetic":true}' in text
    assert '"tool_call_duration_seconds":1e-6}' in text


def dmel_container_bytes(span):
    """The container bytes inside the pickled span: {"dmel": bin, ...}."""
    data = span.__reduce__()[1][0]
    prefix = b"\x82\xa4dmel"
    assert data.startswith(prefix)
    marker = data[len(prefix)]
    width = {0xC4: 1, 0xC5: 2, 0xC6: 4}[marker]
    start = len(prefix) + 1 + width
    size = int.from_bytes(data[len(prefix) + 1 : start], "big")
    return data[start : start + size]


@pytest.mark.parametrize(
    "make, state",
    [
        (ModelEndSampling, "{}"),
        (
            lambda: Message(ModelEndSampling(), Author(AuthorKind.User), "analysis"),
            '{"author":{"kind":"User","name":null},"channel":"analysis","channel_enum":null,'
            '"message_metadata":null,"content":{"ModelEndSampling":{}}}',
        ),
        (lambda: MessageList([]), '{"messages":[]}'),
        (lambda: Text("a\nb\tc\"d\x01e"), '{"text":"a\\nb\\tc\\"d\\u0001e"}'),
        (lambda: Text("\x1b\x7f"), '{"text":"\\u001b\x7f"}'),
        (lambda: Text("é/\u2028"), '{"text":"é/\u2028"}'),
        (lambda: MessageMetadataProduct(18446744073709551615), '{"message_id":18446744073709551615}'),
        (lambda: TrainingMetadata(1.0, False), '{"weight":1.0,"is_synthetic":false}'),
    ],
)
def test_state_texts(make, state):
    value = make()
    assert value.__getstate__() == state
    if isinstance(value, MessageList):
        assert value.to_json() == state


def test_dmel_is_written_as_its_container_bytes():
    span = DmelTokenSpan(torch.arange(12, dtype=torch.uint8).reshape(3, 4), 9)
    state = json.loads(span.__getstate__())
    container = dmel_container_bytes(span)
    assert len(state["dmel"]) == len(container) > 12
    assert bytes(state["dmel"]) == container


# --- Reading ---------------------------------------------------------------------------


def mp(value):
    """The MessagePack bytes of a small Python value (maps keyed by text, as the pickle
    form writes records)."""
    if value is None:
        return b"\xc0"
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 0x80:
            return bytes([value])
        if value >= 0:
            return b"\xcf" + struct.pack(">Q", value)
        return b"\xd3" + struct.pack(">q", value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, str):
        data = value.encode()
        assert len(data) < 256
        return (bytes([0xA0 | len(data)]) if len(data) < 32 else b"\xd9" + bytes([len(data)])) + data
    if isinstance(value, list):
        assert len(value) < 16
        return bytes([0x90 | len(value)]) + b"".join(mp(v) for v in value)
    assert isinstance(value, dict) and len(value) < 16
    return bytes([0x80 | len(value)]) + b"".join(mp(k) + mp(v) for k, v in value.items())


def message_state(author):
    return {"author": author, "channel": "", "channel_enum": None, "message_metadata": None,
            "content": {"Text": {"text": "x"}}}


def example_state(spans=(), weights=()):
    return {"input_token_spans": list(spans), "per_token_loss_weight_unshifted": list(weights)}


AUTHOR_KINDS = "expected one of `User`, `Model`, `Tool`, `System`"
SPAN_KINDS = "expected one of `EncodedTextTokenSpan`, `ImageAssetPointerTokenSpan`, `DmelTokenSpan`, `PaddingTokenSpan`"

# A nested record given as an array reads its elements in order before it looks at the
# length: the first bad element is reported even when the array is too long.
# (class, state, the JSON state's error, the pickle form's error)
ARRAY_RECORD_CASES = [
    (Message, message_state(["model", "n", 5]), f"unknown variant `model`, {AUTHOR_KINDS}", None),
    (Message, message_state(["Model", 5, 7]), "invalid type: integer `5`, expected a string", None),
    (
        Message,
        message_state(["Model", "n", 5]),
        "invalid length 3, expected fewer elements in array",
        "array had incorrect length, expected 2",
    ),
    (TrainingExample, example_state([[{"Foo": {}}, 5]]), f"unknown variant `Foo`, {SPAN_KINDS}", None),
    (
        TrainingExample,
        example_state([[{"PaddingTokenSpan": [True, 1]}, 5]]),
        "invalid type: boolean `true`, expected u32",
        None,
    ),
    (
        TrainingExample,
        example_state([[{"PaddingTokenSpan": [4]}, 5]]),
        "invalid length 2, expected fewer elements in array",
        "array had incorrect length, expected 1",
    ),
]


@pytest.mark.parametrize(
    "cls, state, json_error, pickle_error",
    ARRAY_RECORD_CASES,
    ids=[json.dumps(state, separators=(",", ":"))[:60] for _, state, _, _ in ARRAY_RECORD_CASES],
)
def test_array_records_read_their_elements_before_the_length(cls, state, json_error, pickle_error):
    value = TrainingExample([], []) if cls is TrainingExample else Message(Text("keep"), Author(AuthorKind.User))
    with pytest.raises(ValueError) as from_json:
        value.__setstate__(json.dumps(state, separators=(",", ":")))
    assert str(from_json.value) == json_error
    with pytest.raises(ValueError) as from_pickle:
        cls.druvo_unpickle_from_bytes(mp(state))
    # The pickle form words a length failure its own way; an element's failure is the same.
    assert str(from_pickle.value) == (pickle_error or json_error)


def test_array_records_of_the_right_length_read():
    value = Message(Text("keep"), Author(AuthorKind.User))
    state = message_state(["Model", "n"])
    value.__setstate__(json.dumps(state))
    assert value == Message(Text("x"), Author(AuthorKind.Model, "n"))
    assert Message.druvo_unpickle_from_bytes(mp(state)) == value
    example = TrainingExample([], [])
    state = example_state([[{"PaddingTokenSpan": [4]}]])
    example.__setstate__(json.dumps(state))
    assert example == TrainingExample([TokenSpan(span=PaddingTokenSpan(4))], [])
    assert TrainingExample.druvo_unpickle_from_bytes(mp(state)) == example


BIG = 2**60 + 2**36 + 1  # halfway plus one between two binary32 values; the binary64 nearest is the halfway point

# Numbers in the state: an integer is rounded once, straight to the field's width; a
# float given to an f32 field is narrowed from its binary64 value; "-0" has no fraction
# and no exponent, so it is the integer 0.
# (field, JSON number text, the value read, the same number for the pickle form or None)
NUMBER_CASES = [
    ("f32", str(BIG), float(2**60 + 2**37), BIG),
    ("f32", str(-BIG), -float(2**60 + 2**37), -BIG),
    ("f32", f"{BIG}.0", 2.0**60, float(BIG)),
    ("f32", "16777217", 16777216.0, 16777217),
    ("f32", "-0", 0.0, None),
    ("f32", "-0.0", -0.0, -0.0),
    ("f64", str(BIG), float(BIG), BIG),
    ("f64", str(2**64 - 1), 18446744073709551615.0, 2**64 - 1),
    ("f64", "-0", 0.0, None),
    ("f64", "-0.0", -0.0, -0.0),
    ("u32", "-0", 0, None),
    ("u64", "-0", 0, None),
]


def number_state(field, text):
    if field == "f32":
        return TrainingExample, f'{{"input_token_spans":[],"per_token_loss_weight_unshifted":[{text}]}}', (
            lambda v: v.per_token_loss_weight_unshifted[0]
        )
    if field == "f64":
        return TrainingMetadata, f'{{"weight":{text},"is_synthetic":false}}', lambda v: v.weight
    if field == "u32":
        return (
            ImagePointer,
            f'{{"location":"a","format":"Png","width":{text},"height":1,"override_width":null,"override_height":null}}',
            lambda v: v.width,
        )
    return MessageMetadataProduct, f'{{"message_id":{text}}}', lambda v: v.message_id


def fresh(cls):
    return {
        TrainingExample: lambda: TrainingExample([], [7.0]),
        TrainingMetadata: lambda: TrainingMetadata(7.0, True),
        ImagePointer: lambda: ImagePointer("z", ImageFormat.Jpeg, 9, 9),
        MessageMetadataProduct: lambda: MessageMetadataProduct(9),
    }[cls]()


@pytest.mark.parametrize("field, text, expected, packed", NUMBER_CASES, ids=[f"{f}:{t}" for f, t, _, _ in NUMBER_CASES])
def test_numbers_are_read_in_the_field_width(field, text, expected, packed):
    cls, state, get = number_state(field, text)
    value = fresh(cls)
    value.__setstate__(state)
    got = get(value)
    assert type(got) is type(expected)
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)
    if packed is not None:
        # The same number as a MessagePack integer or float 64 reads to the same value.
        body = json.loads(state.replace(text, "0", 1))
        if field == "f32":
            body["per_token_loss_weight_unshifted"] = [packed]
        else:
            body["weight"] = packed
        from_pickle = get(cls.druvo_unpickle_from_bytes(mp(body)))
        assert from_pickle == got and math.copysign(1, from_pickle) == math.copysign(1, got)


# Floats named in the refusals are written as the state writer writes a binary64 value.
# (field, the number text given to it, the error)
FLOAT_NAMING_CASES = [
    ("u32", "1e16", "invalid type: floating point `1e+16`, expected u32"),
    ("u32", "1.5e20", "invalid type: floating point `1.5e+20`, expected u32"),
    ("u32", "-1.5E+20", "invalid type: floating point `-1.5e+20`, expected u32"),
    ("u32", "1e15", "invalid type: floating point `1000000000000000.0`, expected u32"),
    ("u32", "2.0", "invalid type: floating point `2.0`, expected u32"),
    ("u32", "0.000001", "invalid type: floating point `1e-6`, expected u32"),
    ("u32", "0.00001", "invalid type: floating point `0.00001`, expected u32"),
    ("u32", "-0.0", "invalid type: floating point `-0.0`, expected u32"),
    ("u32", "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u32"),
    ("u64", "1e16", "invalid type: floating point `1e+16`, expected u64"),
]


@pytest.mark.parametrize("field, text, error", FLOAT_NAMING_CASES, ids=[f"{f}:{t}" for f, t, _ in FLOAT_NAMING_CASES])
def test_floats_in_refusals_are_written_like_the_state_writer(field, text, error):
    cls, state, _ = number_state(field, text)
    with pytest.raises(ValueError) as caught:
        fresh(cls).__setstate__(state)
    assert str(caught.value) == error


def test_floats_in_variant_refusals_are_written_like_the_state_writer():
    state = '{"kind":2.5e-7,"name":null}'
    with pytest.raises(ValueError) as caught:
        Author(AuthorKind.User).__setstate__(state)
    assert str(caught.value) == "invalid type: floating point `2.5e-7`, expected string or map"
    with pytest.raises(ValueError) as caught:
        Author(AuthorKind.User).__setstate__('{"kind":{"Model":1e300},"name":null}')
    assert str(caught.value).startswith("invalid type: floating point `1e+300`, expected ")
