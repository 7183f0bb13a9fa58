"""InvokeTool: the structured and raw-text forms and the validation rules."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import InvokeTool, StructuredToolCall, ToolArg, ToolMetadata

COEXIST = "INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"
EMPTY_NAME = "INVALID_ARGUMENT: structured InvokeTool name must not be empty"


def structured(**overrides):
    fields = dict(name="search", args=[ToolArg("q", '"x"')], metadata=[ToolMetadata("m", "v")], tool_call_id="c1")
    fields.update(overrides)
    return InvokeTool(StructuredToolCall(**fields))


def test_structured_form():
    call = structured()
    assert call.name == "search" and call.args == [ToolArg("q", '"x"')]
    assert call.metadata == [ToolMetadata("m", "v")] and call.tool_call_id == "c1"
    assert call.text is None and call.headerless is False
    assert repr(call) == (
        'InvokeTool { name: "search", args: [ToolArg { name: "q", value: "\\"x\\"" }], '
        'metadata: [ToolMetadata { name: "m", value: "v" }], tool_call_id: Some("c1"), text: None, '
        "headerless: false }"
    )
    assert InvokeTool(content=StructuredToolCall("f")) == InvokeTool(StructuredToolCall("f"))


def test_raw_text_form():
    call = InvokeTool("raw call text")
    assert call.text == "raw call text" and call.name == ""
    assert call.args == [] and call.metadata == [] and call.tool_call_id is None
    assert call.headerless is True
    assert InvokeTool("").text == ""


def test_lenient_text_and_strict_name():
    assert InvokeTool("a\ud800b").text == "a\ufffd\ufffd\ufffdb"
    with pytest.raises(UnicodeEncodeError):
        StructuredToolCall("a\ud800b")


@pytest.mark.parametrize("content", [5, {"name": "f"}, ToolArg("a", "b"), None, b"raw"])
def test_content_type_refused(content):
    with pytest.raises(TypeError) as caught:
        InvokeTool(content)
    assert str(caught.value) == "InvokeTool content must be StructuredToolCall or str"
    assert caught.value.__notes__ == ["while processing 'content'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (StructuredToolCall(""), EMPTY_NAME),
        (StructuredToolCall("f", [ToolArg("a", "1"), ToolArg("a", "2")]),
         "INVALID_ARGUMENT: duplicate InvokeTool argument `a`"),
        (StructuredToolCall("f", [ToolArg("b", "1"), ToolArg("a", "1"), ToolArg("a", "2"), ToolArg("b", "3")]),
         "INVALID_ARGUMENT: duplicate InvokeTool argument `a`"),
        (StructuredToolCall("", [ToolArg("a", "1"), ToolArg("a", "2")]), EMPTY_NAME),
    ],
)
def test_validation(call, message):
    with pytest.raises(ValueError) as caught:
        InvokeTool(call)
    assert str(caught.value) == message


def test_names_differing_in_case_are_distinct():
    assert InvokeTool(StructuredToolCall("f", [ToolArg("a", "1"), ToolArg("A", "2")])).args[1].name == "A"


def test_read_only_and_settable_properties():
    call = structured()
    for name in ("name", "args", "text"):
        with pytest.raises(AttributeError):
            setattr(call, name, getattr(call, name))
    call.metadata = (ToolMetadata("k", "w"),)
    call.tool_call_id = None
    call.headerless = True
    assert call.metadata == [ToolMetadata("k", "w")] and call.tool_call_id is None and call.headerless
    with pytest.raises(TypeError):
        call.headerless = 1
    with pytest.raises(TypeError) as caught:
        call.metadata = "m"
    assert str(caught.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del call.headerless


def test_raw_call_with_metadata_and_id_is_valid():
    raw = InvokeTool("t")
    raw.metadata = [ToolMetadata("m", "v")]
    raw.tool_call_id = "c"
    assert raw.copy() == raw
    assert raw.copy(tool_call_id="d", metadata=[]).tool_call_id == "d"


def test_copy_changes_form_only_with_a_consistent_call():
    call = structured()
    with pytest.raises(ValueError) as caught:
        call.copy(text="raw")
    assert str(caught.value) == COEXIST
    raw = call.copy(text="raw", name="", args=[])
    assert raw.text == "raw" and raw.headerless is False and raw.metadata == call.metadata
    back = InvokeTool("raw")
    with pytest.raises(ValueError) as caught:
        back.copy(text=None)
    assert str(caught.value) == EMPTY_NAME
    made = back.copy(text=None, name="g")
    assert made.text is None and made.name == "g"
    with pytest.raises(ValueError, match="duplicate InvokeTool argument `z`"):
        call.copy(args=[ToolArg("z", "1"), ToolArg("z", "1")])
    assert call == structured()


def test_copy_keeps_and_removes():
    call = structured()
    assert call.copy() == call and call.copy() is not call
    assert call.copy(tool_call_id=None).tool_call_id is None
    assert call.copy(..., ..., ..., ..., ..., ...) == call
    assert call.copy(headerless=True).headerless is True
    with pytest.raises(TypeError) as caught:
        call.copy(name=1)
    assert caught.value.__notes__ == ["while processing 'name'"]
    assert InvokeTool.copy.__text_signature__ == (
        "($self, name=..., args=..., metadata=..., tool_call_id=..., text=..., headerless=...)"
    )


def test_default_is_not_validated():
    d = InvokeTool.default()
    assert d.name == "" and d.text is None and d.headerless is False
    with pytest.raises(ValueError) as caught:
        d.copy()
    assert str(caught.value) == EMPTY_NAME


def test_getnewargs():
    call = structured()
    assert call.__getnewargs__() == (
        "search", [ToolArg("q", '"x"')], [ToolMetadata("m", "v")], "c1", None, False
    )
    assert InvokeTool("t").__getnewargs__() == ("", [], [], None, "t", True)


def test_state_round_trip_is_not_validated():
    for call in (structured(), InvokeTool("raw"), InvokeTool.default()):
        other = InvokeTool("x")
        other.__setstate__(call.__getstate__())
        assert other == call
    raw_state = InvokeTool("raw").__getstate__()
    assert raw_state == '{"name":"","args":[],"metadata":[],"tool_call_id":null,"text":"raw","headerless":true}'
    both = InvokeTool("x")
    both.__setstate__('{"name":"n","args":[],"metadata":[],"tool_call_id":null,"text":"t","headerless":false}')
    assert both.name == "n" and both.text == "t"


def test_setstate_that_fails_changes_nothing():
    call = structured()
    with pytest.raises(ValueError):
        call.__setstate__('{"name":"other","args":5,"metadata":[],"tool_call_id":null,"text":null,"headerless":false}')
    assert call == structured()
    with pytest.raises(ValueError) as caught:
        call.__setstate__("{}")
    assert str(caught.value) == (
        'Expected keys ["args", "headerless", "metadata", "name", "text", "tool_call_id"], got []'
    )
