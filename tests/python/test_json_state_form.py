"""The JSON state text of the value classes: floats of both widths, strings, integers,
unit records and tensors, as `__getstate__` and `MessageList.to_json` write them.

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
    Message,
    MessageList,
    MessageMetadata,
    MessageMetadataProduct,
    ModelEndSampling,
    Text,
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
