"""BytesLike: an immutable byte buffer that shares a `bytes` object and copies any other
buffer once. The extension never adds the class to its module; the machinery test module
carries a build of it."""

import array
import sys

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_machinery_test as mt
from druvo_renderers import _druvo_renderers as native

BytesLike = mt.BytesLike


def test_class_surface():
    assert BytesLike.__module__ == "druvo_renderers.chat"
    assert BytesLike.__text_signature__ == "(value)"
    assert BytesLike.from_bytes.__doc__.endswith("Creates a BytesLike from bytes using zero-copy buffer sharing.")
    assert not hasattr(native, "BytesLike") and "BytesLike" not in native.__all__
    with pytest.raises(TypeError):
        class Sub(BytesLike):  # noqa: F841
            pass


def test_equality():
    assert BytesLike(b"abc") == BytesLike(bytearray(b"abc"))
    assert BytesLike(b"abc") != BytesLike(b"abd")
    assert not (BytesLike(b"abc") == b"abc")
    assert BytesLike(b"") == BytesLike.from_bytes(memoryview(b""))
    with pytest.raises(TypeError):
        BytesLike(b"a") < BytesLike(b"b")  # noqa: B015
    with pytest.raises(TypeError):
        hash(BytesLike(b"a"))


def test_bytes_are_shared_and_other_buffers_copied():
    data = b"shared bytes object"
    before = sys.getrefcount(data)
    held = BytesLike(data)
    assert sys.getrefcount(data) == before + 1
    assert held.to_bytes() is data
    mutable = bytearray(b"abc")
    copied = BytesLike(mutable)
    mutable[0] = ord("z")
    assert bytes(copied.to_bytes()) == b"abc"
    assert bytes(BytesLike(b"ab").to_bytes()) == b"ab"
    del held
    assert sys.getrefcount(data) == before


def test_refusals():
    with pytest.raises(TypeError) as caught:
        BytesLike("abc")
    assert caught.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(ValueError) as caught:
        BytesLike(memoryview(b"abcdef")[::2])
    assert str(caught.value) == "Buffer is not C contiguous"
    assert caught.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(BufferError):
        BytesLike(array.array("i", [1, 2]))
    with pytest.raises(ValueError) as caught:
        BytesLike(memoryview(b"abcdef").cast("B", (2, 3)))
    assert str(caught.value) == "strides other than 1 not supported, got: [3, 1]"
    with pytest.raises(TypeError):
        BytesLike()
