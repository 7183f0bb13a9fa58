"""`__setstate__` reads and checks the whole state before it stores anything: a state
that fails at any field leaves the object exactly as it was."""

import pytest
import torch

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    DmelTokenSpan,
    ImageFormat,
    ImagePointer,
    Message,
    MessageMetadata,
    MessageMetadataProduct,
    PaddingTokenSpan,
    StreamingContent,
    Text,
    TokenSpan,
    TrainingExample,
    TrainingMetadata,
)

# (the object; a state whose earlier fields read and whose last field fails; the error)
CASES = [
    (
        lambda: TrainingExample([], [3.0]),
        TrainingExample([TokenSpan(span=PaddingTokenSpan(1))], [float("nan")]).__getstate__(),
        "invalid type: null, expected f32",
    ),
    (
        lambda: Message(Text("keep"), Author(AuthorKind.User)),
        '{"author":{"kind":"Tool","name":"t"},"channel":"new","channel_enum":"Final",'
        '"message_metadata":null,"content":{"Image":{}}}',
        "unknown variant `Image`",
    ),
    (
        lambda: MessageMetadata(MessageMetadataProduct(3), TrainingMetadata(1.0, False), "id", 2.0),
        '{"product_metadata":{"message_id":9},"training_metadata":{"weight":0.5,"is_synthetic":true},'
        '"tool_call_id":"other","tool_call_duration_seconds":"slow"}',
        "invalid type: string",
    ),
    (
        lambda: ImagePointer("old", ImageFormat.Png, 1, 2),
        '{"location":"new","format":"Jpeg","width":5,"height":6,"override_width":7,"override_height":-3}',
        "invalid value: integer `-3`, expected u32",
    ),
    (
        lambda: StreamingContent(7, Text("keep")),
        '{"content_index":1,"content":{"Thinking":{"text":5}}}',
        "invalid type: integer `5`",
    ),
    (
        lambda: Author(AuthorKind.System, "keep"),
        '{"kind":"Model","name":5}',
        "invalid type: integer `5`",
    ),
    (
        lambda: DmelTokenSpan(torch.ones((2,), dtype=torch.uint8), 4),
        DmelTokenSpan(torch.zeros((3,), dtype=torch.uint8), 1)
        .__getstate__()
        .replace('"target_audio_token":1', '"target_audio_token":-1'),
        "invalid value: integer `-1`, expected u32",
    ),
    (
        lambda: Message(Text("keep"), Author(AuthorKind.User)),
        '{"author":["model","n",5],"channel":"","channel_enum":null,"message_metadata":null,'
        '"content":{"Text":{"text":"x"}}}',
        "unknown variant `model`, expected one of `User`, `Model`, `Tool`, `System`",
    ),
    (
        lambda: TrainingExample([TokenSpan(span=PaddingTokenSpan(2))], [3.0]),
        '{"input_token_spans":[{"span":{"PaddingTokenSpan":{"num_tokens":1}}},[{"Foo":{}},5]],'
        '"per_token_loss_weight_unshifted":[1.0]}',
        "unknown variant `Foo`",
    ),
]


@pytest.mark.parametrize("make, state, message", CASES, ids=[type(make()).__name__ for make, _, _ in CASES])
def test_a_failed_state_changes_nothing(make, state, message):
    obj = make()
    before_state = obj.__getstate__()
    with pytest.raises(ValueError) as caught:
        obj.__setstate__(state)
    assert message in str(caught.value)
    assert obj == make()
    assert obj.__getstate__() == before_state


def test_a_good_state_after_a_failed_one_is_stored_whole():
    obj = TrainingExample([], [3.0])
    with pytest.raises(ValueError, match="expected f32"):
        obj.__setstate__('{"input_token_spans":[{"span":{"PaddingTokenSpan":{"num_tokens":1}}}],'
                         '"per_token_loss_weight_unshifted":[1.0,"x"]}')
    assert obj == TrainingExample([], [3.0])
    good = TrainingExample([TokenSpan(span=PaddingTokenSpan(2))], [0.5, 0.25])
    obj.__setstate__(good.__getstate__())
    assert obj == good
