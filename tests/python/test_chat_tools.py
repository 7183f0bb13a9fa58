"""ToolArg, ToolMetadata, StructuredToolCall, ToolSpecJson and ToolDeclareJson, with the
list-argument rules (str refused, sequences only, element type checks) and borrows."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import StructuredToolCall, ToolArg, ToolDeclareJson, ToolMetadata, ToolSpecJson

STR_FOR_LIST = "Can't extract `str` to `Vec`"


def call():
    return StructuredToolCall("f", [ToolArg("a", "1"), ToolArg("b", '"x"')], [ToolMetadata("m", "v")], "id-1")


def test_pairs():
    assert ToolArg("a", "1") == ToolArg(name="a", value="1")
    assert ToolArg("a", "1") != ToolMetadata("a", "1")
    assert repr(ToolMetadata("m", "v")) == 'ToolMetadata { name: "m", value: "v" }'
    assert ToolArg.default() == ToolArg("", "")
    assert ToolArg("a", "1").__getnewargs__() == ("a", "1")
    assert ToolArg("a", "1").__getstate__() == '{"name":"a","value":"1"}'
    with pytest.raises(TypeError) as caught:
        ToolArg("a", None)
    assert caught.value.__notes__ == ["while processing 'value'"]


def test_structured_call_defaults_and_repr():
    s = StructuredToolCall("f")
    assert s.args == [] and s.metadata == [] and s.tool_call_id is None
    assert repr(call()) == (
        'StructuredToolCall { name: "f", args: [ToolArg { name: "a", value: "1" }, '
        'ToolArg { name: "b", value: "\\"x\\"" }], metadata: [ToolMetadata { name: "m", value: "v" }], '
        'tool_call_id: Some("id-1") }'
    )
    assert StructuredToolCall.__text_signature__ == "(name, args=..., metadata=..., tool_call_id=None)"
    assert StructuredToolCall("", [ToolArg("a", "1"), ToolArg("a", "2")]).name == ""


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"args": "ab"}, TypeError, STR_FOR_LIST, "args"),
        ({"args": ...}, TypeError, "'ellipsis' object is not an instance of 'Sequence'", "args"),
        ({"args": None}, TypeError, "'None' is not an instance of 'Sequence'", "args"),
        ({"args": {"a": 1}}, TypeError, "'dict' object is not an instance of 'Sequence'", "args"),
        ({"args": (x for x in [])}, TypeError, "'generator' object is not an instance of 'Sequence'", "args"),
        ({"args": [ToolMetadata("a", "1")]}, TypeError, "'ToolMetadata' object is not an instance of 'ToolArg'",
         "args"),
        ({"metadata": [ToolArg("a", "1")]}, TypeError, "'ToolArg' object is not an instance of 'ToolMetadata'",
         "metadata"),
        ({"tool_call_id": 5}, TypeError, "'int' object is not an instance of 'str'", "tool_call_id"),
    ],
)
def test_structured_call_refusals(kwargs, error, message, note):
    with pytest.raises(error) as caught:
        StructuredToolCall("f", **kwargs)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


def test_list_arguments_accept_sequences_and_copy_elements():
    arg = ToolArg("a", "1")
    s = StructuredToolCall("f", (arg,))
    arg.value = "2"
    assert s.args == [ToolArg("a", "1")]
    got = s.args
    got.append(ToolArg("z", "z"))
    got[0].name = "changed"
    assert s.args == [ToolArg("a", "1")]
    assert s.args is not s.args
    s.args = [ToolArg("b", "3")]
    assert s.args == [ToolArg("b", "3")]
    with pytest.raises(TypeError) as caught:
        s.args = "x"
    assert str(caught.value) == STR_FOR_LIST
    assert caught.value.__notes__ == ["while processing 'args'"]


def test_third_item_of_wrong_class_leaves_nothing():
    s = call()
    with pytest.raises(TypeError) as caught:
        s.args = [ToolArg("x", "1"), ToolArg("y", "2"), 3]
    assert str(caught.value) == "'int' object is not an instance of 'ToolArg'"
    assert s == call()


def test_copy():
    s = call()
    c = s.copy()
    assert c == s and c is not s
    assert s.copy(tool_call_id=None).tool_call_id is None
    assert s.copy(tool_call_id=...).tool_call_id == "id-1"
    assert s.copy(args=...).args == s.args
    assert s.copy(args=()).args == []
    with pytest.raises(TypeError) as caught:
        s.copy(args="ab")
    assert str(caught.value) == STR_FOR_LIST
    assert caught.value.__notes__ == ["while processing 'args'"]
    assert s.copy("g", ..., (), None) == StructuredToolCall("g", s.args)


def test_copy_positional_none_for_a_list_is_refused():
    with pytest.raises(TypeError, match="'None' is not an instance of 'Sequence'"):
        call().copy("g", None)


def test_order_matters_in_equality():
    a, b = ToolArg("a", "1"), ToolArg("b", "2")
    assert StructuredToolCall("f", [a, b]) != StructuredToolCall("f", [b, a])


def test_state_round_trip_and_failure():
    s = call()
    assert s.__getstate__() == (
        '{"name":"f","args":[{"name":"a","value":"1"},{"name":"b","value":"\\"x\\""}],'
        '"metadata":[{"name":"m","value":"v"}],"tool_call_id":"id-1"}'
    )
    t = StructuredToolCall.default()
    t.__setstate__(s.__getstate__())
    assert t == s
    none_id = StructuredToolCall("g")
    t.__setstate__(none_id.__getstate__())
    assert t == none_id
    p = ToolArg("a", "1")
    with pytest.raises(ValueError):
        p.__setstate__('{"name":"new","value":5}')
    assert p == ToolArg("a", "1")
    with pytest.raises(ValueError, match=r'Expected keys \["name", "value"\], got \["extra", "name", "value"\]'):
        p.__setstate__('{"name":"x","value":"y","extra":0}')
    assert p == ToolArg("a", "1")
    with pytest.raises(ValueError, match=r'Expected keys \["args", "metadata", "name", "tool_call_id"\]'):
        s.__setstate__("{}")


def test_borrow_conflict_during_copy():
    s = call()

    class Sneaky:
        """A sequence whose iteration writes to the call being copied."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                s.name = "changed"
            raise IndexError

    with pytest.raises(RuntimeError, match="Already borrowed"):
        s.copy(args=Sneaky())
    assert s.name == "f"


def test_tool_spec_json():
    t = ToolSpecJson("function", "f", "d", {})
    assert t.parameters == "{}"
    assert repr(t) == 'ToolSpecJson { type_name: "function", name: "f", description: "d", parameters: "{}" }'
    nested = ToolSpecJson("function", "f", "d", {"type": "object", "required": [], "p": {"é": 1.5}})
    assert nested.parameters == '{"type":"object","required":[],"p":{"é":1.5}}'
    assert ToolSpecJson("f", "f", "d", {1: float("nan")}).parameters == '{"1":NaN}'
    assert ToolSpecJson.default().parameters == ""
    assert t.__getnewargs__() == ("function", "f", "d", "{}")
    with pytest.raises(TypeError):
        ToolSpecJson(*t.__getnewargs__())
    assert t.__getstate__() == '{"type_name":"function","name":"f","description":"d","parameters":"{}"}'


def test_tool_spec_json_parameters_rules():
    with pytest.raises(TypeError) as caught:
        ToolSpecJson("function", "f", "d", "{}")
    assert str(caught.value) == "'str' object is not an instance of 'dict'"
    assert caught.value.__notes__ == ["while processing 'parameters'"]
    t = ToolSpecJson("function", "f", "d", {})
    assert t.copy(parameters="{}").parameters == "{}"
    t.parameters = '{"a":1}'
    assert t.parameters == '{"a":1}'
    with pytest.raises(TypeError):
        t.parameters = {}
    with pytest.raises(TypeError):
        t.copy(type_name=None)
    with pytest.raises(TypeError) as caught:
        ToolSpecJson("function", "f", "d", {"x": object()})
    assert not hasattr(caught.value, "__notes__")
    circular = {}
    circular["self"] = circular
    with pytest.raises(ValueError):
        ToolSpecJson("function", "f", "d", circular)


def test_tool_spec_json_setstate_that_fails_changes_nothing():
    t = ToolSpecJson("function", "f", "d", {})
    with pytest.raises(ValueError, match="invalid type: integer `1`, expected a string"):
        t.__setstate__('{"type_name":"a","name":"b","description":"c","parameters":1}')
    assert (t.type_name, t.name, t.description, t.parameters) == ("function", "f", "d", "{}")


def test_tool_declare_json():
    spec = ToolSpecJson("function", "f", "d", {})
    d = ToolDeclareJson([spec])
    assert repr(ToolDeclareJson([])) == "ToolDeclareJson { tool_specs: [] }"
    assert ToolDeclareJson([]) == ToolDeclareJson.default()
    assert ToolDeclareJson((spec,)) == d
    with pytest.raises(TypeError) as caught:
        ToolDeclareJson("ab")
    assert str(caught.value) == STR_FOR_LIST
    assert caught.value.__notes__ == ["while processing 'tool_specs'"]
    with pytest.raises(TypeError, match="'list_iterator' object is not an instance of 'Sequence'"):
        ToolDeclareJson(iter([spec]))
    with pytest.raises(TypeError, match="'int' object is not an instance of 'ToolSpecJson'"):
        ToolDeclareJson([spec, 1])
    with pytest.raises(TypeError, match="'None' is not an instance of 'Sequence'"):
        d.copy(tool_specs=None)
    assert d.copy(tool_specs=...) == d
    d.tool_specs.append(spec)
    d.tool_specs[0].name = "x"
    assert d == ToolDeclareJson([spec])
    other = ToolSpecJson("function", "g", "d", {})
    assert ToolDeclareJson([spec, other]) != ToolDeclareJson([other, spec])
    assert d.__getnewargs__() == ([spec],)
    state = ToolDeclareJson([spec, other]).__getstate__()
    restored = ToolDeclareJson.default()
    restored.__setstate__(state)
    assert restored == ToolDeclareJson([spec, other])
    restored.__setstate__('{"tool_specs":[{"name":"only"},["a","b","c","d"]]}')
    assert restored.tool_specs == [
        ToolSpecJson.default().copy(name="only"),
        ToolSpecJson.default().copy("a", "b", "c", "d"),
    ]
