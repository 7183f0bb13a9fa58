"""OpenAIMessage: constructor, properties, repr and role text, identity, the dict view
and writing OpenAI-style dicts."""

import json
import pickle

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    AudioFormat,
    AudioPointer,
    Author,
    AuthorKind,
    ImageFormat,
    ImagePointer,
    InvokeTool,
    ModelEndSampling,
    OpenAIMessage,
    StructuredToolCall,
    Text,
    Thinking,
    ThinkingEffort,
    ToolArg,
    ToolDeclareJson,
    ToolError,
    ToolSpecJson,
)

NO_FORM = "content `{}` has no OpenAI representation and cannot be serialized to an OpenAI message"
RAW_CALL = "InvokeTool carries raw text rather than a name and args, which has no OpenAI tool_call form"


def msg(kind=AuthorKind.User, *content, name=None, **fields):
    return OpenAIMessage(author=Author(kind, name), content=list(content), **fields)


def spec(type_name, name, description, parameters_text):
    return ToolSpecJson(type_name, name, description, {}).copy(parameters=parameters_text)


def call(name="f", args=(), id=None):
    return InvokeTool(StructuredToolCall(name, [ToolArg(k, v) for k, v in args], tool_call_id=id))


def test_defaults_and_repr():
    m = msg(AuthorKind.Model)
    assert (m.channel, m.tool_call_id, m.tool_name, m.content) == ("main", None, None, [])
    assert repr(m) == 'OpenAIMessage(role="assistant", content=[0 parts])'
    assert repr(msg(AuthorKind.Model, Text("a"), Thinking("b"))) == 'OpenAIMessage(role="assistant", content=[2 parts])'
    assert repr(msg(AuthorKind.User, Text("a"))) == 'OpenAIMessage(role="user", content=[1 parts])'
    assert msg(channel="").channel == ""
    assert OpenAIMessage.__doc__.startswith("Multi-content-part, OpenAI-shaped message.")
    assert OpenAIMessage.__module__ == "druvo_renderers.chat"


@pytest.mark.parametrize(
    "kind, name, fields, role",
    [
        (AuthorKind.User, None, {}, "user"),
        (AuthorKind.Model, "n", {}, "assistant"),
        (AuthorKind.Tool, "x", {"tool_name": "y"}, "tool"),
        (AuthorKind.System, None, {}, "system"),
        (AuthorKind.System, "tool_declare", {}, "tool_declare"),
        (AuthorKind.System, "Tool_declare", {}, "system"),
        (AuthorKind.System, "tool_declare ", {}, "system"),
    ],
)
def test_role_text(kind, name, fields, role):
    m = msg(kind, Text("a"), name=name, **fields)
    assert repr(m) == f'OpenAIMessage(role="{role}", content=[1 parts])'
    assert m["role"] == role


@pytest.mark.parametrize(
    "arguments, cls, text, note",
    [
        ({"author": "user", "content": []}, TypeError, "'str' object is not an instance of 'Author'", "author"),
        ({"author": Author(AuthorKind.User), "content": "hi"}, TypeError, "Can't extract `str` to `Vec`", "content"),
        ({"author": Author(AuthorKind.User), "content": 5}, TypeError, "'int' object is not an instance of 'Sequence'",
         "content"),
        ({"author": Author(AuthorKind.User), "content": [Text("a"), "b"]}, TypeError,
         "Expected Content variant, got str", "content"),
        ({"author": Author(AuthorKind.User), "content": [], "channel": 1}, TypeError,
         "'int' object is not an instance of 'str'", "channel"),
        ({"author": Author(AuthorKind.User), "content": [], "tool_name": b"x"}, TypeError,
         "'bytes' object is not an instance of 'str'", "tool_name"),
        ({"author": Author(AuthorKind.User)}, TypeError,
         "OpenAIMessage.__new__() missing 1 required keyword argument: 'content'", None),
    ],
)
def test_constructor_refusals(arguments, cls, text, note):
    with pytest.raises(cls) as caught:
        OpenAIMessage(**arguments)
    assert str(caught.value) == text
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError, match="takes 0 positional arguments but 2 were given"):
        OpenAIMessage(Author(AuthorKind.User), [])


def test_properties_copy_in_and_out():
    text = Text("a")
    m = msg(AuthorKind.User, text, tool_call_id="c1")
    text.text = "changed"
    parts = m.content
    parts[0].text = "changed too"
    parts.append(Text("more"))
    assert m.content == [Text("a")] and m.content[0] is not m.content[0]
    m.content = (Thinking("t"), ModelEndSampling())
    assert m.content == [Thinking("t"), ModelEndSampling()]
    m.author = Author(AuthorKind.Tool, "x")
    assert m.author == Author(AuthorKind.Tool, "x") and m.author is not m.author
    m.tool_name = "f"
    m.tool_call_id = None
    assert (m.tool_name, m.tool_call_id) == ("f", None)
    m.channel = "analysis"
    assert m.channel == "analysis"
    with pytest.raises(TypeError) as caught:
        m.channel = None
    assert caught.value.__notes__ == ["while processing 'channel'"]
    assert m.channel == "analysis"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del m.tool_name


def test_identity_equality_and_no_serial_form():
    a, b = msg(AuthorKind.User, Text("a")), msg(AuthorKind.User, Text("a"))
    assert a == a and a != b and hash(a) == hash(a) and len({a, b}) == 2
    with pytest.raises(TypeError):
        pickle.dumps(a)
    with pytest.raises(TypeError):
        OpenAIMessage()


# (parts and fields, the written dict or (exception class, exact text))
WRITES = [
    (dict(content=[Text("hi")]), {"role": "user", "content": "hi"}),
    (dict(content=[Text("a"), Text("b")]),
     {"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}),
    (dict(content=[]), {"role": "user", "content": []}),
    (dict(kind=AuthorKind.Model, content=[call(id="c1")]),
     {"role": "assistant", "content": [],
      "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]}),
    (dict(kind=AuthorKind.Model, content=[Text("a"), call(args=[("n", "1"), ("s", '"x"')]), Thinking("t")]),
     {"role": "assistant", "content": [{"type": "text", "text": "a"}, {"type": "thinking", "thinking": "t"}],
      "tool_calls": [{"type": "function", "function": {"name": "f", "arguments": '{"n": 1, "s": "x"}'}}]}),
    (dict(kind=AuthorKind.Model, content=[Text("a"), call(args=[("q", '"\u00e9"')])]),
     {"role": "assistant", "content": "a",
      "tool_calls": [{"type": "function", "function": {"name": "f", "arguments": '{"q": "\\u00e9"}'}}]}),
    (dict(content=[ToolError("boom")]), {"role": "user", "content": "boom"}),
    (dict(content=[ModelEndSampling()]), {"role": "user", "content": [{"type": "model_end_sampling"}]}),
    (dict(kind=AuthorKind.Tool, name="x", content=[Text("r")], tool_call_id="c1", tool_name="f", channel="zz"),
     {"role": "tool", "content": "r", "tool_call_id": "c1", "name": "f"}),
    (dict(content=[ImagePointer("data:image/png;base64,AAAA", ImageFormat.Jpeg, 3, 2)]),
     {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}),
    (dict(content=[ImagePointer("data:image/png,AAAA", ImageFormat.Png, 3, 2, 9, 9)]),
     {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png,AAAA"}}]}),
    (dict(content=[ImagePointer("DATA:x", ImageFormat.Jpeg, 3, 2)]),
     {"role": "user", "content": [{"type": "image_url",
                                   "image_url": {"url": "DATA:x", "width": 3, "height": 2, "format": "jpeg"}}]}),
    (dict(content=[AudioPointer("data:audio/mpeg;base64,UklG", AudioFormat.Wav, 1, 8)]),
     {"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": "UklG", "format": "wav"}}]}),
    (dict(content=[AudioPointer("/tmp/a.wav", AudioFormat.Wav, 1, 8)]),
     (ValueError, "input audio must use an inline base64 data URI to be serialized to an OpenAI message")),
    (dict(content=[AudioPointer("data:audio/mpeg;base64,AA", AudioFormat.Mp3, 1, 8)]),
     (ValueError, NO_FORM.format("AudioPointer"))),
    (dict(content=[Text("a"), ThinkingEffort(500)]), (ValueError, NO_FORM.format("ThinkingEffort"))),
    (dict(content=[ToolDeclareJson([]), Text("a")]), (ValueError, NO_FORM.format("ToolDeclareJson"))),
    (dict(kind=AuthorKind.Model, content=[InvokeTool("raw")]), (ValueError, RAW_CALL)),
    (dict(kind=AuthorKind.Model, content=[call(args=[("a", "{bad")])]), (json.JSONDecodeError, None)),
    (dict(kind=AuthorKind.System, name="tool_declare",
          content=[ToolDeclareJson([spec("function", "f", "d\u00e9", ""),
                                    spec("t", "g", "", '{"b": [1, 2.5], "a": "\\u00e9"}')])]),
     {"role": "tool_declare",
      "content": '[{"type":"function","function":{"name":"f","description":"d\u00e9","parameters":{}}},'
                 '{"type":"t","function":{"name":"g","description":"","parameters":{"b":[1,2.5],"a":"\u00e9"}}}]'}),
    (dict(kind=AuthorKind.System, content=[ToolDeclareJson([spec("function", "f", "", "{x")])]),
     (ValueError, "could not parse tool parameters: key must be a string at line 1 column 2")),
]


@pytest.mark.parametrize("fields, expected", WRITES)
def test_to_oss_dict(fields, expected):
    kind = fields.pop("kind", AuthorKind.User)
    name = fields.pop("name", None)
    content = fields.pop("content")
    m = msg(kind, *content, name=name, **fields)
    if isinstance(expected, dict):
        written = m.to_oss_dict()
        assert written == expected and list(written) == list(expected)
        assert m.keys() == list(expected)
        assert {key: m[key] for key in m.keys()} == expected
        assert OpenAIMessage.to_oss_messages([m, m]) == [expected, expected]
        return
    cls, text = expected
    with pytest.raises(cls) as caught:
        m.to_oss_dict()
    if text is not None:
        assert str(caught.value) == text
    with pytest.raises(cls):
        OpenAIMessage.to_oss_messages((m,))


def test_dict_view_of_refused_values():
    raw = msg(AuthorKind.Model, InvokeTool("raw"))
    assert raw.keys() == ["role", "content", "tool_calls"] and "tool_calls" in raw
    assert raw.get("tool_calls") is None and raw.get("tool_calls", 7) == 7 and raw["content"] == []
    with pytest.raises(ValueError, match="^InvokeTool carries raw text"):
        raw["tool_calls"]
    effort = msg(AuthorKind.User, ThinkingEffort(500))
    assert effort.get("content", "d") == "d"
    with pytest.raises(ValueError) as caught:
        effort["content"]
    assert str(caught.value) == NO_FORM.format("ThinkingEffort")
    plain = msg(AuthorKind.User, Text("a"))
    for key in ("name", "tool_call_id", "tool_calls", "other"):
        assert key not in plain and plain.get(key) is None and plain.get(key, default=3) == 3
        with pytest.raises(KeyError) as caught:
            plain[key]
        assert caught.value.args == (key,)
    assert "role" in plain and "content" in plain
    for probe in (lambda: plain[0], lambda: 1 in plain, lambda: plain.get(None)):
        with pytest.raises(TypeError) as caught:
            probe()
        assert caught.value.__notes__ == ["while processing 'key'"]
    with pytest.raises(TypeError):
        len(plain)


def test_get_drops_only_ordinary_exceptions(monkeypatch):
    m = msg(AuthorKind.Model, call(args=[("a", "1")]))

    def interrupted(text):
        raise KeyboardInterrupt

    monkeypatch.setattr(json, "loads", interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.get("tool_calls")

    def failing(text):
        raise RuntimeError("loads failed")

    monkeypatch.setattr(json, "loads", failing)
    assert m.get("tool_calls", "fallback") == "fallback"


def test_writers_hold_a_shared_borrow(monkeypatch):
    m = msg(AuthorKind.Model, call(args=[("a", "1")]))
    real = json.loads

    def meddling(text):
        m.tool_name = "x"
        return real(text)

    monkeypatch.setattr(json, "loads", meddling)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        m.to_oss_dict()
    assert m.tool_name is None


def test_to_oss_messages_argument():
    with pytest.raises(TypeError) as caught:
        OpenAIMessage.to_oss_messages("ab")
    assert str(caught.value) == "Can't extract `str` to `Vec`"
    assert caught.value.__notes__ == ["while processing 'messages'"]
    with pytest.raises(TypeError) as caught:
        OpenAIMessage.to_oss_messages([{"role": "user"}])
    assert caught.value.__notes__ == ["while processing 'messages'"]


DECLARATIONS = {
    "role": "tool_declare",
    "content": '[{"type":"function","function":{"name":"get_weather","description":"Weather \u2600",'
               '"parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer",'
               '"maximum":1000}},"required":["city"]}}},{"type":"function","function":{"name":"noop",'
               '"description":"","parameters":{}}}]',
}
TOOL_CALLS = {
    "role": "assistant",
    "content": "Checking.",
    "tool_calls": [
        {"id": "call_1", "type": "function",
         "function": {"name": "get_weather", "arguments": '{"city": "Z\\u00fcrich", "days": 3}'}},
        {"type": "function", "function": {"name": "noop", "arguments": '{"opts": {"deep": [1, 2.5, null]}}'}},
    ],
}
TOOL_RESULT = {"role": "tool", "content": '{"temp": 21}', "tool_call_id": "call_1", "name": "get_weather"}


@pytest.mark.parametrize("message", [DECLARATIONS, TOOL_CALLS, TOOL_RESULT], ids=["declare", "calls", "result"])
def test_round_trip(message):
    read = OpenAIMessage.from_oss_dict(message)
    assert read.to_oss_dict() == message
    assert OpenAIMessage.from_oss_dict(read.to_oss_dict()).content == read.content


def test_round_trip_normalises_what_the_written_forms_fix():
    declare = {"role": "tool_declare",
               "content": '[{"function": {"parameters": {"a": 1.50}, "name": "f"}, "type": "function"}]'}
    assert OpenAIMessage.from_oss_dict(declare).to_oss_dict() == {
        "role": "tool_declare",
        "content": '[{"type":"function","function":{"name":"f","description":"","parameters":{"a":1.5}}}]'}
    calls = {"tool_calls": [{"function": {"arguments": {"b": 1, "a": "x"}, "name": "f"}}], "role": "assistant"}
    assert OpenAIMessage.from_oss_dict(calls).to_oss_dict() == {
        "role": "assistant", "content": [],
        "tool_calls": [{"type": "function", "function": {"name": "f", "arguments": '{"b": 1, "a": "x"}'}}]}
    tool = {"name": "f", "tool_call_id": "c", "content": "r", "role": "tool"}
    assert list(OpenAIMessage.from_oss_dict(tool).to_oss_dict()) == ["role", "content", "tool_call_id", "name"]
