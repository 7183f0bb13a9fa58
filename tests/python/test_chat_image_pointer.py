"""ImagePointer (and AudioPointer, built on the same field table)."""

import pytest
import torch  # noqa: F401

from druvo_renderers import chat
from druvo_renderers.chat import Author, AuthorKind, ImagePointer, Message

ImageFormat = chat.ImageFormat
AudioFormat = chat.AudioFormat
AudioPointer = chat.AudioPointer


def test_construction():
    p = ImagePointer("a.png", ImageFormat.Png, 640, 480)
    assert p == ImagePointer(
        location="a.png", format=ImageFormat.Png, width=640, height=480, override_width=None, override_height=None
    )
    assert p.format is ImageFormat.Png and p.override_width is None
    assert repr(p) == (
        'ImagePointer { location: "a.png", format: Png, width: 640, height: 480, '
        "override_width: None, override_height: None }"
    )
    assert ImagePointer("a", ImageFormat.Webp, 10, 10, override_width=5).override_width == 5
    assert ImagePointer("a", ImageFormat.Png, 4294967295, 0).width == 4294967295


def test_default():
    assert repr(ImagePointer.default()) == (
        'ImagePointer { location: "", format: Png, width: 0, height: 0, override_width: None, override_height: None }'
    )


@pytest.mark.parametrize(
    "args, error, note",
    [
        (("a.png", ImageFormat.Png, 640), TypeError, None),
        ((None, ImageFormat.Png, 1, 1), TypeError, "location"),
        (("a.png", 0, 1, 1), TypeError, "format"),
        (("a.png", AudioFormat.Wav, 1, 1), TypeError, "format"),
        (("a.png", ImageFormat.Png, -1, 1), OverflowError, "width"),
        (("a.png", ImageFormat.Png, 4294967296, 1), OverflowError, "width"),
        (("a.png", ImageFormat.Png, 1, 1.0), TypeError, "height"),
        (("a.png", ImageFormat.Png, 1, 1, -5), OverflowError, "override_width"),
        (("a.png", ImageFormat.Png, 1, 1, None, 2**70), OverflowError, "override_height"),
    ],
)
def test_refusals(args, error, note):
    with pytest.raises(error) as caught:
        ImagePointer(*args)
    if note is not None:
        assert caught.value.__notes__ == [f"while processing '{note}'"]


def test_out_of_range_text():
    with pytest.raises(OverflowError) as caught:
        ImagePointer("a", ImageFormat.Png, -1, 1)
    assert str(caught.value) == "out of range integral type conversion attempted"


def test_copy_and_equality():
    p = ImagePointer("a.png", ImageFormat.Jpeg, 1, 2, override_width=5)
    assert p.copy(override_width=None).override_width is None
    assert p.copy(override_width=...).override_width == 5
    with pytest.raises(TypeError):
        p.copy(location=None)
    assert p.copy(width=7) == ImagePointer("a.png", ImageFormat.Jpeg, 7, 2, override_width=5)
    assert ImagePointer("a", ImageFormat.Png, 1, 1) != ImagePointer("a", ImageFormat.Png, 1, 1, override_height=0)


def test_round_trips():
    p = ImagePointer("a.png", ImageFormat.Webp, 3, 4, None, 9)
    assert ImagePointer(*p.__getnewargs__()) == p
    assert p.__getnewargs__()[1] is ImageFormat.Webp
    assert p.__getstate__() == (
        '{"location":"a.png","format":"Webp","width":3,"height":4,"override_width":null,"override_height":9}'
    )
    q = ImagePointer.default()
    q.__setstate__(p.__getstate__())
    assert q == p


def test_setstate_negative_width_changes_nothing():
    p = ImagePointer("old", ImageFormat.Png, 1, 1)
    with pytest.raises(ValueError) as caught:
        p.__setstate__(
            '{"location":"new","format":"Jpeg","width":-3,"height":1,"override_width":null,"override_height":null}'
        )
    assert str(caught.value) == "invalid value: integer `-3`, expected u32"
    assert p.location == "old" and p.format is ImageFormat.Png and p.width == 1


def test_message_content_is_a_copy():
    p = ImagePointer("a.png", ImageFormat.Png, 1, 1)
    m = Message(p, Author(AuthorKind.User))
    p.location = "b.png"
    assert m.content.location == "a.png"


def test_audio_pointer():
    a = AudioPointer("a.wav", AudioFormat.Dmel, 100, 16000)
    assert repr(a) == 'AudioPointer { location: "a.wav", format: Dmel, num_frames: 100, sample_rate: 16000 }'
    assert a.format is AudioFormat.Dmel
    assert a.copy(sample_rate=8000).sample_rate == 8000
    assert a.__getstate__() == '{"location":"a.wav","format":"Dmel","num_frames":100,"sample_rate":16000}'
    with pytest.raises(TypeError):
        AudioPointer("a.wav", ImageFormat.Png, 1, 1)
