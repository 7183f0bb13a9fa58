"""ThinkingEffort: one unsigned 32-bit millieffort."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import ThinkingEffort


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_values():
    assert ThinkingEffort(5000).millieffort == 5000
    assert ThinkingEffort(4294967295).millieffort == 4294967295
    assert ThinkingEffort(True).millieffort == 1
    assert ThinkingEffort(Index(7)).millieffort == 7
    assert ThinkingEffort(500) == ThinkingEffort(millieffort=500)
    assert ThinkingEffort.default() == ThinkingEffort(0)
    assert repr(ThinkingEffort(500)) == "ThinkingEffort { millieffort: 500 }"
    assert ThinkingEffort(500).__getnewargs__() == (500,)
    assert ThinkingEffort(500).__getstate__() == '{"millieffort":500}'


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),
        (0.5, TypeError, None),
        ("500", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_refusals(value, error, message):
    with pytest.raises(error) as caught:
        ThinkingEffort(value)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'millieffort'"]


def test_setter_and_copy():
    t = ThinkingEffort(1)
    t.millieffort = 2
    assert t.millieffort == 2
    with pytest.raises(OverflowError):
        t.millieffort = -2
    assert t.millieffort == 2
    assert t.copy() == t and t.copy(...) == t and t.copy(9) == ThinkingEffort(9)


def test_borrow_conflict_while_copy_converts():
    t = ThinkingEffort(1)

    class Writer:
        def __index__(self):
            t.millieffort = 3
            return 4

    with pytest.raises(RuntimeError) as caught:
        t.copy(millieffort=Writer())
    assert str(caught.value) == "Already borrowed"
    assert caught.value.__notes__ == ["while processing 'millieffort'"]
    assert t.millieffort == 1


@pytest.mark.parametrize(
    "state, message",
    [
        ('{"millieffort":-1}', "invalid value: integer `-1`, expected u32"),
        ('{"millieffort":4294967296}', "invalid value: integer `4294967296`, expected u32"),
        ('{"millieffort":1.0}', "invalid type: floating point `1.0`, expected u32"),
        ('{"effort":1}', 'Expected keys ["millieffort"], got ["effort"]'),
    ],
)
def test_setstate_errors(state, message):
    t = ThinkingEffort(1)
    with pytest.raises(ValueError) as caught:
        t.__setstate__(state)
    assert str(caught.value) == message
    assert t.millieffort == 1
    t.__setstate__('{"millieffort":4294967295}')
    assert t.millieffort == 4294967295
