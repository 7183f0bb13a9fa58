"""_dmel_to_tensor_container_bytes: integer tensors to tensor-container bytes, written
without the interpreter lock."""

import struct
import sys
import threading
import time

import numpy as np
import pytest
import torch

import druvo_renderers
from druvo_renderers import _druvo_renderers as native
from druvo_renderers.chat import DmelTokenSpan

to_bytes = native._dmel_to_tensor_container_bytes
INTEROP = "abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always integer"


def int64s(*values):
    return b"".join(struct.pack("<q", v) for v in values)


def int32s(*values):
    return b"".join(struct.pack("<i", v) for v in values)


@pytest.mark.parametrize(
    "dmel, expected",
    [
        (torch.tensor([7, 9], dtype=torch.uint8), b"\x04\x01\x02\x07\x09"),
        # Uint8 never takes the constant form; Int64 does.
        (torch.full((4,), 5, dtype=torch.uint8), bytes.fromhex("04 01 04 05 05 05 05")),
        (torch.full((2, 3), 7, dtype=torch.int64), bytes.fromhex("fe 03 02 02 03 03") + int64s(7)),
        (np.array([1, 2], dtype=np.int64), bytes.fromhex("03 01 02") + int64s(1, 2)),
        # A transposed view is written in the row-major order of its logical shape.
        (torch.arange(6, dtype=torch.int32).reshape(2, 3).t(), bytes.fromhex("02 02 03 02") + int32s(0, 3, 1, 4, 2, 5)),
        (torch.zeros((0, 300), dtype=torch.uint8), bytes.fromhex("04 02 00 ac 02")),
        (torch.tensor(-3, dtype=torch.int32), bytes.fromhex("02 00") + int32s(-3)),
    ],
)
def test_container_bytes(dmel, expected):
    assert to_bytes(dmel) == expected
    assert to_bytes(dmel=dmel) == expected
    # The bytes read back as the same tensor through the span's serial form.
    back = DmelTokenSpan.default()
    back.__setstate__('{"dmel":%s,"target_audio_token":0}' % list(expected))
    source = torch.from_numpy(dmel) if isinstance(dmel, np.ndarray) else dmel
    assert torch.equal(back.dmel, source.contiguous())


def test_int8_fails_in_the_writer():
    with pytest.raises(TypeError) as caught:
        to_bytes(torch.tensor([1, 2], dtype=torch.int8))
    assert str(caught.value) == "Unsupported tensor dtype: INVALID_ARGUMENT: Unsupported dtype kind: Int8"


@pytest.mark.parametrize(
    "value, message",
    [
        (torch.tensor([1.5], dtype=torch.float32), f"{INTEROP}; got float32"),
        (np.zeros(3, dtype=np.float64), f"{INTEROP}; got float64"),
        (torch.zeros(2, dtype=torch.int16), f"{INTEROP}; got int16"),
        ([1, 2, 3], "expected a torch.Tensor or numpy.ndarray, got <class 'list'>"),
        (None, "expected a torch.Tensor or numpy.ndarray, got <class 'NoneType'>"),
    ],
)
def test_refused_before_writing(value, message):
    with pytest.raises(TypeError) as caught:
        to_bytes(value)
    assert str(caught.value) == message
    # Raised unchanged: no parameter note, unlike the span constructor.
    assert not getattr(caught.value, "__notes__", None)


class LooksLikeATensor:
    """Has every method the reader calls, and points at memory it does not own."""

    dtype = torch.uint8
    shape = (4096,)

    def detach(self):
        return self

    cpu = contiguous = detach

    def numel(self):
        return 4096

    def element_size(self):
        return 1

    def data_ptr(self):
        return 0x1000


def test_an_imitation_is_refused():
    with pytest.raises(TypeError) as caught:
        to_bytes(LooksLikeATensor())
    assert str(caught.value) == (
        "expected a torch.Tensor or numpy.ndarray, got <class 'test_dmel_container.LooksLikeATensor'>"
    )


def object_whose_class_lookup_raises(error):
    class Hostile:
        @property
        def __class__(self):
            raise error

    return Hostile()


@pytest.mark.parametrize(
    "error, raised",
    [
        # An ordinary failure of the ndarray check means "not an array"...
        (ValueError("no class"), TypeError),
        # ...but an interrupt is never swallowed.
        (KeyboardInterrupt(), KeyboardInterrupt),
    ],
)
def test_a_failing_array_check(error, raised):
    with pytest.raises(raised) as caught:
        to_bytes(object_whose_class_lookup_raises(error))
    if raised is TypeError:
        assert str(caught.value).startswith("expected a torch.Tensor or numpy.ndarray, got ")


def test_argument_binding():
    with pytest.raises(TypeError):
        to_bytes()
    with pytest.raises(TypeError):
        to_bytes(torch.zeros(1, dtype=torch.uint8), 2)
    with pytest.raises(TypeError):
        to_bytes(tensor=torch.zeros(1, dtype=torch.uint8))


def test_function_object():
    assert to_bytes.__name__ == "_dmel_to_tensor_container_bytes"
    # __module__ is the module's own name, which the import system sets to the
    # package-qualified one.
    assert to_bytes.__module__ == native.__name__ == "druvo_renderers._druvo_renderers"
    # A function whose method record is marked static reports no __self__ in CPython,
    # although it was made with the module as its owner.
    assert to_bytes.__self__ is None
    assert to_bytes.__text_signature__ == "(dmel)"
    assert native.__all__[-1] == "_dmel_to_tensor_container_bytes"
    assert druvo_renderers._dmel_to_tensor_container_bytes is to_bytes


def test_other_threads_run_while_serialising():
    # With a switch interval this long the interpreter never takes the lock away from
    # the main thread: the counter thread advances only while the main thread has let go
    # of the lock itself. Reading the same array into a span (the same conversion the
    # function starts with) serves as the comparison.
    data = np.random.default_rng(7).integers(0, 16, size=48 * 1024 * 1024, dtype=np.uint8)
    count = 0
    stop = False

    def spin():
        nonlocal count
        while not stop:
            count += 1
            time.sleep(0)

    def progress_during(call):
        before = count
        call()
        return count - before

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        written = []
        reading = sum(progress_during(lambda: DmelTokenSpan(data, 0)) for _ in range(3))
        writing = sum(progress_during(lambda: written.append(to_bytes(data))) for _ in range(3))
    finally:
        stop = True
        sys.setswitchinterval(previous)
        thread.join()
    assert writing > reading, (writing, reading)
    assert len(written[0]) == 1 + 1 + 4 + data.size
    assert written[0][6:4096] == data[:4090].tobytes()
