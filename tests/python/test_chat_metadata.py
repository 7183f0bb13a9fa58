"""MessageMetadata, MessageMetadataProduct and TrainingMetadata."""

import math

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import MessageMetadata, MessageMetadataProduct, TrainingMetadata


def full():
    return MessageMetadata(MessageMetadataProduct(5), TrainingMetadata(1.0, False), "call-1", 2.5)


def test_defaults_and_signatures():
    assert MessageMetadata() == MessageMetadata.default()
    d = MessageMetadata.default()
    assert (d.product_metadata, d.training_metadata, d.tool_call_id, d.tool_call_duration_seconds) == (None,) * 4
    assert TrainingMetadata.default() == TrainingMetadata(0.0, False)
    assert MessageMetadataProduct.default().message_id is None
    assert MessageMetadata.__text_signature__ == (
        "(product_metadata=None, training_metadata=None, tool_call_id=None, tool_call_duration_seconds=None)"
    )
    assert TrainingMetadata.__text_signature__ == "(weight, is_synthetic)"
    assert MessageMetadataProduct.__text_signature__ == "(message_id=None)"


def test_repr():
    assert repr(full()) == (
        "MessageMetadata { product_metadata: Some(MessageMetadataProduct { message_id: Some(5) }), "
        "training_metadata: Some(TrainingMetadata { weight: 1.0, is_synthetic: false }), "
        'tool_call_id: Some("call-1"), tool_call_duration_seconds: Some(2.5) }'
    )
    assert repr(MessageMetadataProduct()) == "MessageMetadataProduct { message_id: None }"
    assert repr(TrainingMetadata.default()) == "TrainingMetadata { weight: 0.0, is_synthetic: false }"


def test_training_metadata_conversions():
    with pytest.raises(TypeError):
        TrainingMetadata()
    with pytest.raises(TypeError):
        TrainingMetadata(1.0)
    t = TrainingMetadata(1, True)
    assert t.weight == 1.0 and type(t.weight) is float and t.is_synthetic is True
    with pytest.raises(TypeError) as caught:
        TrainingMetadata(1.0, 1)
    assert caught.value.__notes__ == ["while processing 'is_synthetic'"]
    with pytest.raises(TypeError) as caught:
        TrainingMetadata(None, False)
    assert caught.value.__notes__ == ["while processing 'weight'"]
    assert TrainingMetadata(0.1, False).weight == 0.1
    with pytest.raises(TypeError) as caught:
        t.copy(weight=None)
    assert caught.value.__notes__ == ["while processing 'weight'"]


def test_numpy_bool_is_accepted_for_is_synthetic():
    np = pytest.importorskip("numpy")
    assert TrainingMetadata(0.5, np.bool_(True)).is_synthetic is True
    assert TrainingMetadata(0.5, np.bool_(False)).is_synthetic is False


def scalar_whose_type_lookup_fails(failing_name, exception):
    """An object whose type's lookup of `failing_name` raises `exception`; it records
    every lookup of __module__ and __name__ made on its type."""
    lookups = []

    class Meta(type):
        def __getattribute__(cls, name):
            if name in ("__module__", "__name__"):
                lookups.append(name)
                if name == failing_name:
                    raise exception
            return super().__getattribute__(name)

    return Meta("Scalar", (), {})(), lookups


# The lenient bool argument looks at the type's __module__ and __name__ to know a NumPy
# boolean. Only a missing attribute counts as "not NumPy"; any other failure of a lookup
# is raised, and no further lookup runs while it is pending.
LOOKUP_FAILURES = [
    ("__module__", KeyboardInterrupt, KeyboardInterrupt, ["__module__"]),
    ("__module__", RuntimeError("lookup failed"), RuntimeError, ["__module__"]),
    ("__name__", KeyboardInterrupt, KeyboardInterrupt, ["__module__", "__name__"]),
    ("__module__", AttributeError, TypeError, ["__module__", "__name__"]),
    ("__name__", AttributeError, TypeError, ["__module__", "__name__"]),
]


@pytest.mark.parametrize("failing_name, exception, raised, expected_lookups", LOOKUP_FAILURES)
def test_a_failing_type_lookup_of_a_bool_argument(failing_name, exception, raised, expected_lookups):
    scalar, lookups = scalar_whose_type_lookup_fails(failing_name, exception)
    with pytest.raises(raised) as caught:
        TrainingMetadata(0.5, scalar)
    if raised is TypeError:
        assert str(caught.value) == "'Scalar' object is not an instance of 'bool'"
    assert caught.value.__notes__ == ["while processing 'is_synthetic'"]
    assert lookups == expected_lookups


@pytest.mark.parametrize(
    "value, error",
    [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("1", TypeError)],
)
def test_message_id_refusals(value, error):
    with pytest.raises(error) as caught:
        MessageMetadataProduct(message_id=value)
    assert caught.value.__notes__ == ["while processing 'message_id'"]


def test_message_id_range():
    p = MessageMetadataProduct(message_id=2**64 - 1)
    assert p.message_id == 18446744073709551615 and p == p
    assert MessageMetadataProduct(message_id=True).message_id == 1


def test_nested_records_are_copies():
    m = full()
    m.training_metadata.weight = 2.0
    assert m.training_metadata.weight == 1.0
    p = MessageMetadataProduct(7)
    m.product_metadata = p
    p.message_id = 8
    assert m.product_metadata.message_id == 7
    assert m.product_metadata is not m.product_metadata
    m.product_metadata = None
    assert m.product_metadata is None


def test_copy_rules():
    m = full()
    assert m.copy(tool_call_id=None).tool_call_id is None
    assert m.copy().tool_call_id == "call-1" and m.copy(tool_call_id=...).tool_call_id == "call-1"
    assert m.copy(tool_call_duration_seconds=3).tool_call_duration_seconds == 3.0
    with pytest.raises(TypeError) as caught:
        MessageMetadata(tool_call_id=...)
    assert caught.value.__notes__ == ["while processing 'tool_call_id'"]
    with pytest.raises(TypeError):
        MessageMetadata(product_metadata=TrainingMetadata(1.0, True))


def test_float_equality():
    nan = TrainingMetadata(float("nan"), False)
    assert nan != nan
    assert TrainingMetadata(0.0, False) == TrainingMetadata(-0.0, False)
    assert MessageMetadata(tool_call_duration_seconds=float("nan")) != MessageMetadata(
        tool_call_duration_seconds=float("nan")
    )


def test_state_forms():
    assert full().__getstate__() == (
        '{"product_metadata":{"message_id":5},"training_metadata":{"weight":1.0,"is_synthetic":false},'
        '"tool_call_id":"call-1","tool_call_duration_seconds":2.5}'
    )
    assert MessageMetadataProduct().__getstate__() == '{"message_id":null}'
    assert TrainingMetadata(0.5, True).__getstate__() == '{"weight":0.5,"is_synthetic":true}'
    m = MessageMetadata.default()
    m.__setstate__(full().__getstate__())
    assert m == full()


def test_nan_and_infinity_in_the_state():
    m = MessageMetadata(tool_call_duration_seconds=float("inf"))
    state = m.__getstate__()
    assert state.endswith('"tool_call_duration_seconds":null}')
    m.__setstate__(state)
    assert m.tool_call_duration_seconds is None
    t = TrainingMetadata(float("nan"), True)
    assert t.__getstate__() == '{"weight":null,"is_synthetic":true}'
    with pytest.raises(ValueError, match="invalid type: null, expected f64"):
        t.__setstate__(t.__getstate__())
    assert math.isnan(t.weight)


def test_setstate_nested_records_use_the_record_rules():
    m = MessageMetadata.default()
    m.__setstate__(
        '{"product_metadata":{},"training_metadata":{"weight":2,"extra":1},'
        '"tool_call_id":null,"tool_call_duration_seconds":1}'
    )
    assert m.product_metadata == MessageMetadataProduct(message_id=None)
    assert m.training_metadata == TrainingMetadata(2.0, False)
    assert m.tool_call_duration_seconds == 1.0
    m.__setstate__(
        '{"product_metadata":[9],"training_metadata":[0.5, true],'
        '"tool_call_id":null,"tool_call_duration_seconds":null}'
    )
    assert m.product_metadata.message_id == 9 and m.training_metadata == TrainingMetadata(0.5, True)


@pytest.mark.parametrize(
    "message_id, text",
    [
        ("-1", "invalid value: integer `-1`, expected u64"),
        ("1.5", "invalid type: floating point `1.5`, expected u64"),
        ("1e3", "invalid type: floating point `1000.0`, expected u64"),
        ('"1"', 'invalid type: string "1", expected u64'),
    ],
)
def test_message_id_state_errors(message_id, text):
    p = MessageMetadataProduct(3)
    with pytest.raises(ValueError) as caught:
        p.__setstate__('{"message_id":%s}' % message_id)
    assert str(caught.value) == text
    assert p.message_id == 3


def test_setstate_that_fails_changes_nothing():
    t = TrainingMetadata(1.0, False)
    with pytest.raises(ValueError):
        t.__setstate__('{"weight":2.0,"is_synthetic":3}')
    assert t == TrainingMetadata(1.0, False)
    m = full()
    with pytest.raises(ValueError):
        m.__setstate__(
            '{"product_metadata":{"message_id":9},"training_metadata":5,'
            '"tool_call_id":null,"tool_call_duration_seconds":null}'
        )
    assert m == full()
    with pytest.raises(ValueError, match="Expected keys"):
        m.__setstate__('{"product_metadata":null,"training_metadata":null,"tool_call_id":null}')
    assert m == full()


def test_getnewargs():
    args = full().__getnewargs__()
    assert args == (MessageMetadataProduct(5), TrainingMetadata(1.0, False), "call-1", 2.5)
    assert MessageMetadata(*args) == full()
    assert TrainingMetadata(0.5, True).__getnewargs__() == (0.5, True)
    assert MessageMetadataProduct().__getnewargs__() == (None,)
