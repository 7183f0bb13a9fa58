"""EncodedTextTokenSpan, PaddingTokenSpan, ImageAssetPointerTokenSpan, TokenSpan and TrainingExample."""

import copy
import math
import struct

import pytest
import torch  # noqa: F401

from druvo_renderers import chat
from druvo_renderers.chat import (
    EncodedTextTokenSpan,
    ImageAssetPointerTokenSpan,
    ImageFormat,
    PaddingTokenSpan,
    TokenSpan,
    TrainingExample,
)

PADDING_REPR_0 = "PaddingTokenSpan { num_tokens: 0 }"


def raises_with_note(error, note, message=None):
    class Check:
        def __enter__(self):
            self.ctx = pytest.raises(error)
            self.info = self.ctx.__enter__()
            return self.info

        def __exit__(self, *exc):
            handled = self.ctx.__exit__(*exc)
            assert self.info.value.__notes__ == [f"while processing '{note}'"]
            if message is not None:
                assert str(self.info.value) == message
            return handled

    return Check()


# --- registration -------------------------------------------------------------------


def test_registration_order_and_module():
    names = [
        "AudioPointer",
        "EncodedTextTokenSpan",
        "PaddingTokenSpan",
        "DmelTokenSpan",
        "ImageAssetPointerTokenSpan",
        "TokenSpan",
        "TrainingExample",
        "ImageFormat",
        "AudioFormat",
    ]
    all_names = chat.__all__
    positions = [all_names.index(n) for n in names]
    assert positions == sorted(positions)
    assert positions == list(range(positions[0], positions[0] + len(names)))
    for name in names:
        cls = getattr(chat, name)
        assert cls.__module__ == "druvo_renderers.chat"


@pytest.mark.parametrize(
    "cls, signature",
    [
        (EncodedTextTokenSpan, "(tokens)"),
        (PaddingTokenSpan, "(num_tokens)"),
        (chat.DmelTokenSpan, "(dmel, target_audio_token)"),
        (
            ImageAssetPointerTokenSpan,
            "(location, format, width, height, num_tokens, virtual_width=None, virtual_height=None)",
        ),
        (TokenSpan, "(span=Ellipsis)"),
        (TrainingExample, "(input_token_spans, per_token_loss_weight_unshifted)"),
    ],
)
def test_text_signature_and_no_subclassing(cls, signature):
    assert cls.__text_signature__.replace("...", "Ellipsis") == signature.replace("...", "Ellipsis")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "obj",
    [
        EncodedTextTokenSpan([1]),
        PaddingTokenSpan(1),
        ImageAssetPointerTokenSpan("a", ImageFormat.Png, 1, 1, 1),
        TokenSpan(),
        TrainingExample([], []),
    ],
)
def test_not_hashable_no_ordering(obj):
    with pytest.raises(TypeError):
        hash(obj)
    with pytest.raises(TypeError):
        obj < obj  # noqa: B015
    with pytest.raises(TypeError):
        obj >= obj  # noqa: B015
    assert (obj == 5) is False
    assert (obj != 5) is True
    assert obj == obj.copy()


# --- EncodedTextTokenSpan ---------------------------------------------------------------


@pytest.mark.parametrize(
    "tokens, text",
    [
        ([], "EncodedTextTokenSpan(Tokens:0 [])"),
        ([7], "EncodedTextTokenSpan(Tokens:1 [7])"),
        ([7, 8, 9], "EncodedTextTokenSpan(Tokens:3 [7, 8, 9])"),
        ([1, 2, 3, 4], "EncodedTextTokenSpan(Tokens:4 [1, 2, ..., 4])"),
        (list(range(10, 20)), "EncodedTextTokenSpan(Tokens:10 [10, 11, ..., 19])"),
    ],
)
def test_encoded_text_short_repr(tokens, text):
    span = EncodedTextTokenSpan(tokens)
    assert repr(span) == text
    assert str(span) == text


def test_encoded_text_full_form_inside_token_span():
    assert repr(TokenSpan(span=EncodedTextTokenSpan([1, 2, 3, 4]))) == (
        "TokenSpan { span: EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: [1, 2, 3, 4] }) }"
    )


def test_encoded_text_properties_and_lengths():
    span = EncodedTextTokenSpan(tokens=[1, 2])
    assert span.tokens == span.int_tokens == [1, 2]
    assert EncodedTextTokenSpan.int_tokens.__doc__ == "Get the tokens as a list of integers"
    got = span.tokens
    got.append(3)
    assert span.tokens == [1, 2]
    assert len(EncodedTextTokenSpan(range(5))) == 5
    assert EncodedTextTokenSpan(range(5)).token_count() == 5
    assert EncodedTextTokenSpan(b"ab").tokens == [97, 98]
    assert EncodedTextTokenSpan((4294967295,)).tokens == [4294967295]
    assert not EncodedTextTokenSpan([])
    assert EncodedTextTokenSpan([0])
    span.tokens = (5, 6, 7)
    assert span.tokens == [5, 6, 7]
    with pytest.raises(AttributeError):
        span.int_tokens = [1]
    with pytest.raises(AttributeError, match="property has no deleter"):
        del span.tokens


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("ab", TypeError, "Can't extract `str` to `Vec`"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([-1], OverflowError, "out of range integral type conversion attempted"),
        ([4294967296], OverflowError, "out of range integral type conversion attempted"),
        ([1.5], TypeError, None),
        ([None], TypeError, None),
    ],
)
def test_encoded_text_token_errors(value, error, message):
    with raises_with_note(error, "tokens", message):
        EncodedTextTokenSpan(value)
    span = EncodedTextTokenSpan([9])
    with raises_with_note(error, "tokens", message):
        span.tokens = value
    assert span.tokens == [9]
    with raises_with_note(error, "tokens", message):
        span.copy(tokens=value)


def test_encoded_text_equality_and_copy():
    assert EncodedTextTokenSpan([1, 2]) == EncodedTextTokenSpan([1, 2])
    assert EncodedTextTokenSpan([1, 2]) != EncodedTextTokenSpan([2, 1])
    assert EncodedTextTokenSpan([1]) != EncodedTextTokenSpan([1, 1])
    s = EncodedTextTokenSpan([1, 2, 3])
    earlier = s.copy()
    s.tokens = [5]
    assert earlier.tokens == [1, 2, 3]
    assert s.copy(tokens=[8]).tokens == [8]
    assert s.copy(tokens=...).tokens == [5]
    assert EncodedTextTokenSpan.default() == EncodedTextTokenSpan([])
    assert s.default() == EncodedTextTokenSpan([])


def test_missing_and_surplus_arguments():
    with pytest.raises(TypeError):
        EncodedTextTokenSpan()
    with pytest.raises(TypeError):
        PaddingTokenSpan(1, 2)
    with pytest.raises(TypeError):
        PaddingTokenSpan(count=1)
    with pytest.raises(TypeError):
        TrainingExample([])


# --- PaddingTokenSpan -----------------------------------------------------------------------


def test_padding():
    p = PaddingTokenSpan(5)
    assert p.num_tokens == 5 and len(p) == 5 and p.token_count() == 5
    assert repr(p) == "PaddingTokenSpan { num_tokens: 5 }"
    assert PaddingTokenSpan(num_tokens=5) == p
    assert PaddingTokenSpan(2) != EncodedTextTokenSpan([0, 0])
    assert PaddingTokenSpan.default() == PaddingTokenSpan(0)
    assert len(PaddingTokenSpan(0)) == 0 and not PaddingTokenSpan(0)
    q = p.copy(num_tokens=7)
    assert q.num_tokens == 7 and p.num_tokens == 5
    p.num_tokens = 4294967295
    assert p.num_tokens == 4294967295
    with raises_with_note(OverflowError, "num_tokens", "out of range integral type conversion attempted"):
        p.num_tokens = -1
    assert p.num_tokens == 4294967295
    with raises_with_note(OverflowError, "num_tokens", "out of range integral type conversion attempted"):
        PaddingTokenSpan(2**32)
    with raises_with_note(TypeError, "num_tokens"):
        PaddingTokenSpan("3")
    with raises_with_note(TypeError, "num_tokens"):
        p.copy(num_tokens=None)
    with pytest.raises(OverflowError):
        PaddingTokenSpan(2**70)


# --- ImageAssetPointerTokenSpan ----------------------------------------------------------------


def test_image_asset_pointer():
    s = ImageAssetPointerTokenSpan("img.png", ImageFormat.Png, 640, 480, 256)
    assert s.virtual_width is None and s.virtual_height is None
    assert repr(s) == (
        'ImageAssetPointerTokenSpan { location: "img.png", format: Png, width: 640, height: 480, '
        "num_tokens: 256, virtual_width: None, virtual_height: None }"
    )
    t = s.copy(virtual_width=10, virtual_height=0)
    assert repr(t).endswith("virtual_width: Some(10), virtual_height: Some(0) }")
    assert t.virtual_height == 0 and t != t.copy(virtual_height=None)
    assert t.copy(virtual_width=None).virtual_width is None
    assert t.copy(virtual_width=...).virtual_width == 10
    assert t.copy().virtual_width == 10
    with raises_with_note(TypeError, "width"):
        s.copy(width=None)
    s.virtual_height = 0
    assert s.virtual_height == 0
    s.virtual_height = None
    assert s.virtual_height is None
    assert ImageAssetPointerTokenSpan("a", ImageFormat.Jpeg, 10000, 10000, 0).num_tokens == 0
    assert ImageAssetPointerTokenSpan("a", ImageFormat.Jpeg, 1, 1, 99).num_tokens == 99
    for bad in (0, "png", chat.AudioFormat.Wav):
        with raises_with_note(TypeError, "format"):
            ImageAssetPointerTokenSpan("a", bad, 1, 1, 1)
    fmt = ImageFormat.from_str("PNG") if hasattr(ImageFormat, "from_str") else ImageFormat.Png
    u = ImageAssetPointerTokenSpan(location="a", format=fmt, width=1, height=2, num_tokens=3)
    assert u.format is ImageFormat.Png
    assert ImageAssetPointerTokenSpan.default() == ImageAssetPointerTokenSpan("", ImageFormat.Png, 0, 0, 0)
    s.location = "b\n\"x\""
    assert repr(s).startswith('ImageAssetPointerTokenSpan { location: "b\\n\\"x\\"", format: Png')
    assert s.location == 'b\n"x"'


# --- TokenSpan -------------------------------------------------------------------------------------


def test_token_span_construction():
    default_repr = f"TokenSpan {{ span: PaddingTokenSpan({PADDING_REPR_0}) }}"
    assert repr(TokenSpan()) == default_repr
    assert TokenSpan() == TokenSpan(span=...) == TokenSpan.default()
    assert TokenSpan().span == PaddingTokenSpan(0)
    t = TokenSpan(span=EncodedTextTokenSpan([1, 2]))
    a, b = t.span, t.span
    assert a == EncodedTextTokenSpan([1, 2]) and a is not b
    a.tokens = [9]
    assert t.span.tokens == [1, 2]
    with pytest.raises(AttributeError):
        t.span = PaddingTokenSpan(1)
    assert TokenSpan(PaddingTokenSpan(3)) == TokenSpan(span=PaddingTokenSpan(3))
    assert TokenSpan(span=PaddingTokenSpan(3)) != PaddingTokenSpan(3)
    assert TokenSpan(span=PaddingTokenSpan(1)) != TokenSpan(span=EncodedTextTokenSpan([0]))
    img = ImageAssetPointerTokenSpan("a", ImageFormat.Webp, 1, 2, 3)
    assert TokenSpan(span=img).span == img
    c = t.copy()
    assert c == t and c is not t
    with pytest.raises(TypeError):
        t.copy(span=PaddingTokenSpan(1))


@pytest.mark.parametrize("value, name", [(TokenSpan(), "TokenSpan"), (None, "NoneType"), (3, "int")])
def test_token_span_refuses_non_variants(value, name):
    with raises_with_note(TypeError, "span", f"Expected Span variant, got {name}"):
        TokenSpan(span=value)


def test_token_span_from_py():
    t = TokenSpan(span=PaddingTokenSpan(2))
    r = TokenSpan.from_py(t)
    assert r == t and r is not t
    assert TokenSpan.from_py(EncodedTextTokenSpan([4])) == TokenSpan(span=EncodedTextTokenSpan([4]))
    with pytest.raises(TypeError) as caught:
        TokenSpan.from_py(5)
    assert str(caught.value) == "expected TokenSpan or variant struct, got int"


# --- TrainingExample ---------------------------------------------------------------------------------


def test_training_example_basics():
    ex = TrainingExample([TokenSpan(span=PaddingTokenSpan(3))], [1.0])
    assert ex.per_token_loss_weight_unshifted == [1.0]
    assert TrainingExample([], []) == TrainingExample.default()
    assert repr(TrainingExample.default()) == (
        "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [] }"
    )
    ex = TrainingExample([TokenSpan(span=PaddingTokenSpan(2))], [1, 0.5])
    assert repr(ex) == (
        "TrainingExample { input_token_spans: [TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan "
        "{ num_tokens: 2 }) }], per_token_loss_weight_unshifted: [1.0, 0.5] }"
    )
    assert TrainingExample([], [1, 0]).per_token_loss_weight_unshifted == [1.0, 0.0]
    assert TrainingExample([], [0.1]).per_token_loss_weight_unshifted == [0.10000000149011612]
    assert ex.input_token_spans == [TokenSpan(span=PaddingTokenSpan(2))]


@pytest.mark.parametrize(
    "weights, text",
    [
        ([1e-5], "1e-5"),
        ([1.5e16], "1.5e16"),
        ([-0.0], "-0.0"),
        ([float("nan")], "NaN"),
        ([float("inf"), float("-inf")], "inf, -inf"),
        ([123.25], "123.25"),
    ],
)
def test_training_example_float_debug_text(weights, text):
    assert repr(TrainingExample([], weights)).endswith(f"per_token_loss_weight_unshifted: [{text}] }}")


def test_training_example_equality():
    nan_ex = TrainingExample([], [float("nan")])
    assert not (nan_ex == nan_ex)
    assert nan_ex != nan_ex
    assert TrainingExample([], [0.0]) == TrainingExample([], [-0.0])
    assert TrainingExample([], [1.0]) != TrainingExample([], [1.0, 1.0])
    a = TrainingExample([TokenSpan(span=EncodedTextTokenSpan([1]))], [1.0])
    b = TrainingExample([TokenSpan(span=EncodedTextTokenSpan([2]))], [1.0])
    assert a != b


def test_training_example_independence_and_copy():
    ex = TrainingExample([TokenSpan(span=EncodedTextTokenSpan([1, 2]))], [1.0, 1.0])
    span = ex.input_token_spans[0].span
    span.tokens = [7]
    assert ex.input_token_spans[0].span.tokens == [1, 2]
    c = ex.copy(per_token_loss_weight_unshifted=[0.0])
    assert c.input_token_spans == ex.input_token_spans
    assert c.per_token_loss_weight_unshifted == [0.0]
    assert ex.per_token_loss_weight_unshifted == [1.0, 1.0]
    ex.input_token_spans = (TokenSpan(),)
    assert ex.input_token_spans == [TokenSpan()]


@pytest.mark.parametrize(
    "args, error, note, message",
    [
        (([EncodedTextTokenSpan([1])], [1.0]), TypeError, "input_token_spans",
         "'EncodedTextTokenSpan' object is not an instance of 'TokenSpan'"),
        (("spans", []), TypeError, "input_token_spans", "Can't extract `str` to `Vec`"),
        ((3, []), TypeError, "input_token_spans", "'int' object is not an instance of 'Sequence'"),
        (([], "1"), TypeError, "per_token_loss_weight_unshifted", "Can't extract `str` to `Vec`"),
        (([], [None]), TypeError, "per_token_loss_weight_unshifted", None),
        (([], [10**400]), OverflowError, "per_token_loss_weight_unshifted", None),
    ],
)
def test_training_example_errors(args, error, note, message):
    with raises_with_note(error, note, message):
        TrainingExample(*args)
    ex = TrainingExample([], [2.0])
    with raises_with_note(error, note, message):
        setattr(ex, note, args[0] if note == "input_token_spans" else args[1])
    assert ex == TrainingExample([], [2.0])


# --- state: pickling and JSON ------------------------------------------------------------------------


def full_examples():
    img = ImageAssetPointerTokenSpan("i.webp", ImageFormat.Webp, 7, 8, 9, virtual_width=1, virtual_height=2)
    spans = [
        TokenSpan(span=EncodedTextTokenSpan([1, 300, 70000])),
        TokenSpan(span=PaddingTokenSpan(4)),
        TokenSpan(span=img),
    ]
    return [
        EncodedTextTokenSpan([1, 2, 3, 4, 5]),
        PaddingTokenSpan(77),
        img,
        TokenSpan(span=EncodedTextTokenSpan([5, 6])),
        TrainingExample(spans, [0.5, -1.0, 2.0]),
    ]


@pytest.mark.parametrize("obj", full_examples(), ids=lambda o: type(o).__name__)
def test_pickle_and_state_round_trips(obj):
    import pickle

    assert pickle.loads(pickle.dumps(obj)) == obj
    assert copy.deepcopy(obj) == obj
    assert copy.copy(obj) == obj
    function, args = obj.__reduce__()
    assert function == type(obj).druvo_unpickle_from_bytes
    assert isinstance(args, tuple) and len(args) == 1 and isinstance(args[0], bytes)
    assert type(obj).druvo_unpickle_from_bytes(args[0]) == obj
    state = obj.__getstate__()
    fresh = type(obj).default()
    fresh.__setstate__(state)
    assert fresh == obj
    obj.__setstate__(state)
    assert obj == fresh


def test_msgpack_bytes():
    assert PaddingTokenSpan(5).__reduce__()[1][0] == b"\x81\xaanum_tokens\x05"
    assert TokenSpan(span=PaddingTokenSpan(5)).__reduce__()[1][0] == (
        b"\x81\xa4span\x81\xb0PaddingTokenSpan\x81\xaanum_tokens\x05"
    )
    assert EncodedTextTokenSpan([]).__reduce__()[1][0] == b"\x81\xa6tokens\x90"
    tokens = EncodedTextTokenSpan([300, 127, 128, 70000]).__reduce__()[1][0]
    assert tokens == b"\x81\xa6tokens\x94\xcd\x01\x2c\x7f\xcc\x80\xce\x00\x01\x11\x70"
    assert EncodedTextTokenSpan([0] * 16).__reduce__()[1][0].startswith(b"\x81\xa6tokens\xdc\x00\x10")
    assert EncodedTextTokenSpan([0] * 15).__reduce__()[1][0].startswith(b"\x81\xa6tokens\x9f")
    ex = TrainingExample([], [1.0, 0.0]).__reduce__()[1][0]
    assert ex.endswith(b"\x92\xca\x3f\x80\x00\x00\xca\x00\x00\x00\x00")
    img = ImageAssetPointerTokenSpan("", ImageFormat.Png, 0, 0, 0, virtual_width=0).__reduce__()[1][0]
    assert img[0] == 0x87
    assert img.endswith(b"\xadvirtual_width\x00\xaevirtual_height\xc0")


def test_json_state_text():
    assert PaddingTokenSpan(5).__getstate__() == '{"num_tokens":5}'
    assert EncodedTextTokenSpan([]).__getstate__() == '{"tokens":[]}'
    assert TokenSpan(span=PaddingTokenSpan(5)).__getstate__() == '{"span":{"PaddingTokenSpan":{"num_tokens":5}}}'
    ex = TrainingExample([], [1.0, 0.5, 0.1, float("nan"), float("inf")])
    state = ex.__getstate__()
    weights = state.split('"per_token_loss_weight_unshifted":')[1]
    assert [None if w == "null" else float(w) for w in weights.strip("[]}").split(",")][:3] == [1.0, 0.5, 0.1]
    assert weights.endswith("null,null]}")
    img = ImageAssetPointerTokenSpan("a", ImageFormat.Jpeg, 1, 2, 3).__getstate__()
    assert img == (
        '{"location":"a","format":"Jpeg","width":1,"height":2,"num_tokens":3,'
        '"virtual_width":null,"virtual_height":null}'
    )


def test_unpickle_edges():
    f = PaddingTokenSpan.druvo_unpickle_from_bytes
    assert f(b"\x81\xaanum_tokens\x05") == PaddingTokenSpan(5)
    assert f(b"\x81\xaanum_tokens\x05\xc0") == PaddingTokenSpan(5)
    assert f(b"\x80") == PaddingTokenSpan(0)
    assert f(b"\x90") == PaddingTokenSpan(0)
    assert f(b"\xc4\x02\x05\x09") == PaddingTokenSpan(5)
    for bad in (bytearray(b"\x80"), memoryview(b"\x80")):
        with raises_with_note(TypeError, "x", f"'{type(bad).__name__}' object is not an instance of 'bytes'"):
            f(bad)
    with pytest.raises(ValueError, match="failed to fill whole buffer"):
        f(b"")
    with pytest.raises(ValueError, match="struct PaddingTokenSpan"):
        f(b"\xc0")
    with pytest.raises(ValueError, match="expected 1"):
        f(b"\x92\x01\x02")
    with pytest.raises(ValueError, match="duplicate field `tokens`"):
        EncodedTextTokenSpan.druvo_unpickle_from_bytes(b"\x82\xa6tokens\x90\xa6tokens\x90")
    assert EncodedTextTokenSpan.druvo_unpickle_from_bytes(b"\x81\xa6tokens\xc4\x03\x01\x02\x03").tokens == [1, 2, 3]
    with pytest.raises(ValueError):
        EncodedTextTokenSpan.druvo_unpickle_from_bytes(b"\x81\xa6tokens\xa3abc")
    with pytest.raises(ValueError, match="expected 7"):
        ImageAssetPointerTokenSpan.druvo_unpickle_from_bytes(b"\x98\xa1a\xa3Png\x01\x01\x01\xc0\xc0\x00")
    short = ImageAssetPointerTokenSpan.druvo_unpickle_from_bytes(b"\x93\xa1a\xa4Webp\x05")
    assert short == ImageAssetPointerTokenSpan("a", ImageFormat.Webp, 5, 0, 0)
    assert ImageAssetPointerTokenSpan.druvo_unpickle_from_bytes(b"\x81\x07\x01") == ImageAssetPointerTokenSpan.default()
    assert TokenSpan.druvo_unpickle_from_bytes(b"\x80") == TokenSpan()
    assert TrainingExample.druvo_unpickle_from_bytes(b"\xc4\x00") == TrainingExample.default()
    with pytest.raises(ValueError):
        TrainingExample.druvo_unpickle_from_bytes(b"\xc4\x01\x01")
    weights = TrainingExample.druvo_unpickle_from_bytes(b"\x92\x90\x92\x02\xcb" + struct.pack(">d", 0.1))
    assert weights.per_token_loss_weight_unshifted == [2.0, 0.10000000149011612]
    mixed = TrainingExample.druvo_unpickle_from_bytes(
        b"\x82\xb1input_token_spans\x93\x80\x80\x80\xbfper_token_loss_weight_unshifted\x95\x01\x01\x01\x01\x01"
    )
    assert len(mixed.input_token_spans) == 3 and len(mixed.per_token_loss_weight_unshifted) == 5


def test_pickle_keeps_nan_bits():
    import pickle

    ex = TrainingExample([], [float("nan"), float("inf")])
    back = pickle.loads(pickle.dumps(ex))
    w = back.per_token_loss_weight_unshifted
    assert math.isnan(w[0]) and w[1] == float("inf")


def test_setstate_nan_weight_fails_after_spans_and_changes_nothing():
    ex = TrainingExample([TokenSpan(span=PaddingTokenSpan(1))], [float("nan")])
    state = ex.__getstate__()
    target = TrainingExample([], [3.0])
    with pytest.raises(ValueError, match="invalid type: null"):
        target.__setstate__(state)
    assert target.input_token_spans == []
    assert target.per_token_loss_weight_unshifted == [3.0]


@pytest.mark.parametrize(
    "state, error, message",
    [
        ('{"num_tokens":1,"x":2}', ValueError, 'Expected keys ["num_tokens"], got ["num_tokens", "x"]'),
        ("{}", ValueError, 'Expected keys ["num_tokens"], got []'),
        ('{"Num_tokens":1}', ValueError, 'Expected keys ["num_tokens"], got ["Num_tokens"]'),
        ("[1]", ValueError, "Expected a JSON object"),
        ("5", ValueError, "Expected a JSON object"),
        ("null", ValueError, "Expected a JSON object"),
        ('{"num_tokens":-1}', ValueError, None),
        ('{"num_tokens":"1"}', ValueError, None),
        ("{", ValueError, None),
    ],
)
def test_setstate_errors(state, error, message):
    p = PaddingTokenSpan(1)
    with pytest.raises(error) as caught:
        p.__setstate__(state)
    if message is not None:
        assert str(caught.value) == message
    assert p == PaddingTokenSpan(1)


def test_setstate_argument_and_getnewargs():
    p = PaddingTokenSpan(1)
    with raises_with_note(TypeError, "state", "'bytes' object is not an instance of 'str'"):
        p.__setstate__(b'{"num_tokens":1}')
    assert p.__getnewargs__() == (1,)
    assert TokenSpan().__getnewargs__() == ()
    assert EncodedTextTokenSpan([1, 2]).__getnewargs__() == ([1, 2],)
    args = TrainingExample([TokenSpan()], [1.0]).__getnewargs__()
    assert args == ([TokenSpan()], [1.0])
    img = ImageAssetPointerTokenSpan("a", ImageFormat.Png, 1, 2, 3, 4, None)
    assert img.__getnewargs__() == ("a", ImageFormat.Png, 1, 2, 3, 4, None)
    assert img.__getnewargs__()[1] is img.format


def test_image_state_key_order_and_null():
    s = ImageAssetPointerTokenSpan("a", ImageFormat.Png, 1, 2, 3, 4, 5)
    s.__setstate__(
        '{"virtual_height":null,"num_tokens":9,"width":1,"location":"z","height":2,"format":"Jpeg","virtual_width":null}'
    )
    assert s == ImageAssetPointerTokenSpan("z", ImageFormat.Jpeg, 1, 2, 9)
    with pytest.raises(ValueError, match="Expected keys"):
        s.__setstate__('{"location":"a","format":"Png","width":1,"height":2,"num_tokens":3,"virtual_height":null}')
    with pytest.raises(ValueError):
        s.__setstate__(
            '{"location":"new","format":"Png","width":-5,"height":2,"num_tokens":3,'
            '"virtual_width":null,"virtual_height":null}'
        )
    assert s.location == "z" and s.width == 1 and s.num_tokens == 9


def test_token_span_setstate_requires_span_key():
    t = TokenSpan()
    t.__setstate__('{"span":{"EncodedTextTokenSpan":{"tokens":[3]}}}')
    assert t == TokenSpan(span=EncodedTextTokenSpan([3]))
    with pytest.raises(ValueError, match=r'Expected keys \["span"\], got \[\]'):
        t.__setstate__("{}")
    with pytest.raises(ValueError, match="unknown variant"):
        t.__setstate__('{"span":{"Bogus":{}}}')


def test_borrow_conflict_during_copy():
    p = PaddingTokenSpan(1)

    class Reentrant:
        def __index__(self):
            p.num_tokens = 5
            return 2

    with pytest.raises(RuntimeError, match="Already borrowed") as caught:
        p.copy(num_tokens=Reentrant())
    assert caught.value.__notes__ == ["while processing 'num_tokens'"]
    assert p.num_tokens == 1
    p.num_tokens = Reentrant()  # the setter converts before it borrows
    assert p.num_tokens == 2


def test_list_conversions_read_by_iteration():
    class Seq:
        def __len__(self):
            return 100  # only a capacity hint

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return i + 10

    assert EncodedTextTokenSpan(Seq()).tokens == [10, 11]
    assert TrainingExample([], Seq()).per_token_loss_weight_unshifted == [10.0, 11.0]


@pytest.mark.parametrize(
    "call, note, message",
    [
        (lambda: EncodedTextTokenSpan(None), "tokens", "'None' is not an instance of 'Sequence'"),
        (lambda: TrainingExample([None], []), "input_token_spans", "'None' is not an instance of 'TokenSpan'"),
        (
            lambda: ImageAssetPointerTokenSpan(None, ImageFormat.Png, 1, 1, 1),
            "location",
            "'None' is not an instance of 'str'",
        ),
        (
            lambda: ImageAssetPointerTokenSpan(b"a", ImageFormat.Png, 1, 1, 1),
            "location",
            "'bytes' object is not an instance of 'str'",
        ),
    ],
)
def test_none_and_wrong_type_texts(call, note, message):
    with raises_with_note(TypeError, note, message):
        call()
