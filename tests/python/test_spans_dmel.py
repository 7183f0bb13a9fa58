"""DmelTokenSpan and the integer tensor interop behind its dmel field."""

import pickle

import numpy as np
import pytest
import torch

from druvo_renderers.chat import DmelTokenSpan, TokenSpan, TrainingExample

INTEROP = "abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always integer"


def note_of(excinfo):
    return excinfo.value.__notes__


@pytest.mark.parametrize(
    "dmel, count",
    [
        (torch.zeros((5, 80), dtype=torch.uint8), 5),
        (np.arange(6, dtype=np.int64).reshape(3, 2), 3),
        (torch.arange(4, dtype=torch.int32), 4),
        (torch.tensor(3, dtype=torch.int64), 0),
        (torch.zeros((0, 80), dtype=torch.int8), 0),
    ],
)
def test_token_count(dmel, count):
    span = DmelTokenSpan(dmel, 7)
    assert span.token_count() == count
    assert len(span) == count
    assert span.target_audio_token == 7


@pytest.mark.parametrize(
    "dtype", [torch.uint8, torch.int8, torch.int32, torch.int64]
)
def test_dmel_getter_copies(dtype):
    source = torch.arange(6, dtype=dtype).reshape(2, 3)
    span = DmelTokenSpan(dmel=source, target_audio_token=1)
    source.fill_(0)
    first, second = span.dmel, span.dmel
    assert first.dtype == dtype and first.shape == (2, 3)
    assert torch.equal(first, torch.arange(6, dtype=dtype).reshape(2, 3))
    assert first is not second
    first.fill_(9)
    assert torch.equal(span.dmel, second)


def test_non_contiguous_and_grad_free_views():
    base = torch.arange(6, dtype=torch.int64).reshape(2, 3)
    span = DmelTokenSpan(base.t(), 0)
    assert torch.equal(span.dmel, base.t().contiguous())
    assert span.token_count() == 3
    empty = DmelTokenSpan(torch.zeros((0, 80), dtype=torch.int32), 0).dmel
    assert empty.shape == (0, 80) and empty.dtype == torch.int32


@pytest.mark.parametrize(
    "value, message",
    [
        ([1, 2], "expected a torch.Tensor or numpy.ndarray, got <class 'list'>"),
        (None, "expected a torch.Tensor or numpy.ndarray, got <class 'NoneType'>"),
        (torch.zeros(2, dtype=torch.float32), f"{INTEROP}; got float32"),
        (torch.zeros(2, dtype=torch.int16), f"{INTEROP}; got int16"),
        (torch.zeros(2, dtype=torch.bool), f"{INTEROP}; got bool"),
        (np.zeros(2, dtype=np.float32), f"{INTEROP}; got float32"),
    ],
)
def test_dmel_refused(value, message):
    with pytest.raises(TypeError) as caught:
        DmelTokenSpan(value, 1)
    assert str(caught.value) == message
    assert note_of(caught) == ["while processing 'dmel'"]
    span = DmelTokenSpan(torch.zeros(1, dtype=torch.uint8), 1)
    with pytest.raises(TypeError):
        span.dmel = value
    assert span.dmel.dtype == torch.uint8
    with pytest.raises(TypeError):
        span.copy(dmel=value)


def test_target_audio_token_range():
    t = torch.zeros(1, dtype=torch.uint8)
    assert DmelTokenSpan(t, 4294967295).target_audio_token == 4294967295
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted") as caught:
            DmelTokenSpan(t, bad)
        assert note_of(caught) == ["while processing 'target_audio_token'"]


def test_default_span_and_float_tensor():
    span = DmelTokenSpan.default()
    assert span.target_audio_token == 0 and span.token_count() == 0 and len(span) == 0
    with pytest.raises(TypeError) as caught:
        span.dmel
    assert str(caught.value) == f"{INTEROP}; got Float"
    with pytest.raises(TypeError):
        span.__getnewargs__()


def test_equality_repr_copy():
    a = DmelTokenSpan(torch.ones((2, 2), dtype=torch.int32), 3)
    b = DmelTokenSpan(torch.ones((2, 2), dtype=torch.int32), 3)
    assert a == b
    assert a != DmelTokenSpan(torch.ones((2, 2), dtype=torch.int32), 4)
    assert a != DmelTokenSpan(torch.ones((2, 2), dtype=torch.int64), 3)
    assert a != DmelTokenSpan(torch.ones((4,), dtype=torch.int32), 3)
    assert a != DmelTokenSpan(torch.zeros((2, 2), dtype=torch.int32), 3)
    other = DmelTokenSpan(torch.zeros((7, 1), dtype=torch.uint8), 3)
    assert repr(a) == repr(other)
    assert repr(a).startswith("DmelTokenSpan { dmel: ConcurrentTensor")
    assert repr(a).endswith(", target_audio_token: 3 }")
    kept = a.copy(target_audio_token=9)
    assert kept.target_audio_token == 9 and torch.equal(kept.dmel, a.dmel)
    assert a.copy() == a and a.copy(dmel=...) == a
    replaced = a.copy(dmel=np.zeros((5,), dtype=np.uint8))
    assert replaced.token_count() == 5 and a.token_count() == 2
    with pytest.raises(TypeError):
        hash(a)
    args = a.__getnewargs__()
    assert torch.equal(args[0], a.dmel) and args[1] == 3


def test_dmel_round_trips():
    span = DmelTokenSpan(torch.arange(12, dtype=torch.int64).reshape(3, 4), 11)
    assert pickle.loads(pickle.dumps(span)) == span
    back = DmelTokenSpan.druvo_unpickle_from_bytes(span.__reduce__()[1][0])
    assert back == span and back.dmel.dtype == torch.int64
    fresh = DmelTokenSpan.default()
    fresh.__setstate__(span.__getstate__())
    assert fresh == span
    wrapped = TrainingExample([TokenSpan(span=span)], [1.0, 1.0, 1.0])
    assert pickle.loads(pickle.dumps(wrapped)) == wrapped
    target = TrainingExample.default()
    target.__setstate__(wrapped.__getstate__())
    assert target == wrapped


def test_dmel_serial_forms():
    span = DmelTokenSpan(torch.zeros((2, 2), dtype=torch.uint8), 5)
    payload = span.__reduce__()[1][0]
    assert payload[0] == 0x82 and payload[1:6] == b"\xa4dmel"
    assert payload[6] in (0xC4, 0xC5, 0xC6)
    state = span.__getstate__()
    assert state.startswith('{"dmel":[') and state.endswith('],"target_audio_token":5}')
    # The same container bytes as an array of byte values read the same tensor.
    import json

    container = bytes(json.loads(state)["dmel"])
    as_array = b"\x82\xa4dmel\xdc" + len(container).to_bytes(2, "big")
    as_array += b"".join(bytes([b]) if b < 128 else b"\xcc" + bytes([b]) for b in container)
    as_array += b"\xb2target_audio_token\x05"
    assert DmelTokenSpan.druvo_unpickle_from_bytes(as_array) == span


def test_dmel_read_errors():
    with pytest.raises(ValueError, match="failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array"):
        DmelTokenSpan.druvo_unpickle_from_bytes(b"\x81\xa4dmel\xc4\x00")
    with pytest.raises(ValueError, match="a byte array"):
        DmelTokenSpan.druvo_unpickle_from_bytes(b"\x81\xa4dmel\xa3abc")
    with pytest.raises(ValueError, match="u8"):
        DmelTokenSpan.druvo_unpickle_from_bytes(b"\x81\xa4dmel\x91\xcd\x01\x00")
    missing = DmelTokenSpan.druvo_unpickle_from_bytes(b"\x81\x01\x07")
    assert missing.target_audio_token == 7 and missing.token_count() == 0
    span = DmelTokenSpan(torch.zeros((3,), dtype=torch.uint8), 1)
    with pytest.raises(ValueError, match="a byte array"):
        span.__setstate__('{"dmel":"abc","target_audio_token":2}')
    with pytest.raises(ValueError, match="u8"):
        span.__setstate__('{"dmel":[256],"target_audio_token":2}')
    with pytest.raises(ValueError, match="failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array"):
        span.__setstate__('{"dmel":[],"target_audio_token":2}')
    assert span.token_count() == 3
    # A good tensor followed by a bad target token: nothing is stored.
    good = DmelTokenSpan(torch.zeros((5,), dtype=torch.uint8), 9).__getstate__()
    bad = good.replace('"target_audio_token":9', '"target_audio_token":-1')
    with pytest.raises(ValueError):
        span.__setstate__(bad)
    assert span.token_count() == 3 and span.target_audio_token == 1


def test_int8_tensor_has_no_container_form(capfd):
    span = DmelTokenSpan(torch.zeros((2,), dtype=torch.int8), 1)
    assert span.dmel.dtype == torch.int8
    with pytest.raises(ValueError, match="failed to serialize tensor"):
        span.__reduce__()
    with pytest.raises(ValueError, match="failed to serialize tensor") as caught:
        span.__getstate__()
    assert f"Serialization error: {caught.value}\n" in capfd.readouterr().err
    with pytest.raises(ValueError, match="failed to serialize tensor"):
        TokenSpan(span=span).__getstate__()


@pytest.mark.parametrize(
    "element, message",
    [
        ("256", "invalid value: integer `256`, expected u8"),
        ("-1", "invalid value: integer `-1`, expected u8"),
        ("1.5", "invalid type: floating point `1.5`, expected u8"),
        ('"a"', 'invalid type: string "a", expected u8'),
    ],
)
def test_dmel_state_byte_errors(element, message):
    span = DmelTokenSpan(torch.zeros((3,), dtype=torch.uint8), 1)
    with pytest.raises(ValueError) as caught:
        span.__setstate__(f'{{"dmel":[{element}],"target_audio_token":2}}')
    assert str(caught.value) == message
    assert span.token_count() == 3 and span.target_audio_token == 1
