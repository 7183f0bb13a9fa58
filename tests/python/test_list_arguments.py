"""A `str` given for a list is refused with one TypeError text everywhere: the chat and
token-span constructors, copies and property setters, and the tokenizer methods."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    EncodedTextTokenSpan,
    InvokeTool,
    MessageList,
    StructuredToolCall,
    ToolDeclareJson,
    TrainingExample,
)
from druvo_renderers.tokenizers import O200kBaseChatTokenizer

STR_FOR_LIST = "Can't extract `str` to `Vec`"


def set_attribute(obj, name, value):
    setattr(obj, name, value)


CASES = [
    ("messages", lambda v: MessageList(v)),
    ("messages", lambda v: MessageList([]).copy(messages=v)),
    ("args", lambda v: StructuredToolCall("f", args=v)),
    ("metadata", lambda v: StructuredToolCall("f", metadata=v)),
    ("metadata", lambda v: set_attribute(StructuredToolCall("f"), "metadata", v)),
    ("metadata", lambda v: set_attribute(InvokeTool("raw"), "metadata", v)),
    ("tool_specs", lambda v: ToolDeclareJson(v)),
    ("tokens", lambda v: EncodedTextTokenSpan(v)),
    ("tokens", lambda v: EncodedTextTokenSpan([]).copy(tokens=v)),
    ("tokens", lambda v: set_attribute(EncodedTextTokenSpan([]), "tokens", v)),
    ("input_token_spans", lambda v: TrainingExample(v, [])),
    ("per_token_loss_weight_unshifted", lambda v: TrainingExample([], v)),
    ("token_ids", lambda v: O200kBaseChatTokenizer().decode(v)),
]


@pytest.mark.parametrize("note, call", CASES, ids=[f"{i}-{note}" for i, (note, _) in enumerate(CASES)])
def test_a_str_for_a_list_has_one_text(note, call):
    for text in ("ab", "", type("Sub", (str,), {})("x")):
        with pytest.raises(TypeError) as caught:
            call(text)
        assert str(caught.value) == STR_FOR_LIST
        assert caught.value.__notes__ == [f"while processing '{note}'"]
