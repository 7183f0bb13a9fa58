"""Reading OpenAI-style message dicts: roles, content parts, inline media, tool calls
and tool declarations."""

import base64
import io
import json
import wave
from types import SimpleNamespace

import pytest
import torch  # noqa: F401
from PIL import Image

from druvo_renderers.chat import OpenAIMessage


def image_bytes(fmt, size=(3, 2)):
    buffer = io.BytesIO()
    Image.new("RGB", size, (200, 10, 10)).save(buffer, fmt)
    return buffer.getvalue()


def one_frame_wav(rate=16000):
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"\x01\x00")
    return buffer.getvalue()


PNG = base64.b64encode(image_bytes("PNG")).decode()
JPEG = base64.b64encode(image_bytes("JPEG")).decode()
GIF = base64.b64encode(image_bytes("GIF")).decode()
WAV = base64.b64encode(one_frame_wav()).decode()
MP3 = base64.b64encode(b"not really mp3").decode()
PNG_URI = "data:image/png;base64," + PNG

USER = "Author { kind: User, name: None }"
MODEL = "Author { kind: Model, name: None }"
TOOL_DECLARE = 'Author { kind: System, name: Some("tool_declare") }'


def call(name="f", arguments=None, id=None):
    function = {"name": name}
    if arguments is not None:
        function["arguments"] = arguments
    out = {"type": "function", "function": function}
    if id is not None:
        out["id"] = id
    return out


def invoke(name="f", args=(), id=None):
    rendered = ", ".join(f'ToolArg {{ name: "{k}", value: {json.dumps(v)} }}' for k, v in args)
    tool_call_id = f'Some("{id}")' if id else "None"
    return (f'InvokeTool {{ name: "{name}", args: [{rendered}], metadata: [], tool_call_id: {tool_call_id}, '
            "text: None, headerless: false }")


def user(*parts):
    return {"role": "user", "content": list(parts)}


def described(message):
    parts = ", ".join(repr(p) for p in message.content)
    return f"{message.author!r} [{parts}] {message.tool_call_id!r} {message.tool_name!r}"


def ok(author, *parts, tool_call_id=None, tool_name=None):
    return f"{author} [{', '.join(parts)}] {tool_call_id!r} {tool_name!r}"


def image(location, fmt, width, height):
    return (f'ImagePointer {{ location: "{location}", format: {fmt}, width: {width}, height: {height}, '
            "override_width: None, override_height: None }")


def audio(location, fmt, frames, rate):
    return f'AudioPointer {{ location: "{location}", format: {fmt}, num_frames: {frames}, sample_rate: {rate} }}'


WEB = "https://example.com/cat.png"
NOT_INLINE = (
    "from_oss only supports base64 data: URI images (bytes embedded inline); remote/unfetchable image_url "
    'location "{}" must be materialized into a data: URI first, or carry explicit width/height'
)
NO_WAV_HEADER = "could not read WAV header from input_audio data: Error: file does not start with RIFF id"

# (message dict, the message read as described(), or (exception class, exact text))
CASES = [
    # Message level.
    ({"role": "user"}, ok(USER, 'Text { text: "" }')),
    ({"role": "user", "name": "ann", "content": "hi"}, ok(USER, 'Text { text: "hi" }')),
    ({"role": "assistant", "content": None, "tool_calls": [call()]}, ok(MODEL, invoke())),
    ({"role": "assistant", "content": "", "tool_calls": [call()]}, ok(MODEL, invoke())),
    ({"role": "assistant", "content": "", "tool_calls": []}, ok(MODEL, 'Text { text: "" }')),
    ({"role": "assistant", "tool_calls": [call()],
      "content": [{"type": "text", "text": ""}, {"type": "text", "text": "x"}, {"type": "thinking", "thinking": ""}]},
     ok(MODEL, 'Text { text: "x" }', 'Thinking { text: "" }', invoke())),
    ({"role": "system", "content": "be brief", "tool_call_id": 7}, ok("Author { kind: System, name: None }",
                                                                      'Text { text: "be brief" }')),
    ({"role": "tool", "name": 5, "content": "r"}, ok("Author { kind: Tool, name: None }", 'Text { text: "r" }')),
    ({"role": "tool", "name": "f", "tool_call_id": "c1", "content": "r"},
     ok('Author { kind: Tool, name: Some("f") }', 'Text { text: "r" }', tool_call_id="c1", tool_name="f")),
    ({"role": "User"}, (ValueError, "Unsupported role: User")),
    ({"content": "x"}, (ValueError, "Message missing 'role' field")),
    ({"role": None}, (TypeError, "'None' is not an instance of 'str'")),
    ({"role": "user", "content": ("a",)},
     (ValueError, "Message 'content' must be a string or list of ContentPart dicts")),
    (user({"type": "bogus"}, "b"), (TypeError, "'str' object is not an instance of 'dict'")),
    ({"role": "assistant", "tool_calls": {"function": {"name": "f"}}},
     (TypeError, "'dict' object is not an instance of 'list'")),
    # Content parts.
    (user({"type": "text", "text": "hi"}), ok(USER, 'Text { text: "hi" }')),
    (user({"type": "Text", "text": "hi"}), (ValueError, 'Unsupported content part type: "Text"')),
    (user({"text": "hi"}), (ValueError, "ContentPart missing 'type' field")),
    (user({"type": "text", "text": 5}), (TypeError, "'int' object is not an instance of 'str'")),
    (user({"type": "tool_error", "text": "boom"}), ok(USER, 'ToolError { text: "boom" }')),
    (user({"type": "tool_error"}), (ValueError, "ToolErrorPart missing 'text' field")),
    (user({"type": "text"}), (ValueError, "TextPart missing 'text' field")),
    (user({"type": "thinking", "text": "t"}), (ValueError, "ThinkingPart missing 'thinking' field")),
    (user({"type": "image_url"}), (ValueError, "ImagePart missing 'image_url' field")),
    (user({"type": "input_audio"}), (ValueError, "AudioPart missing 'input_audio' field")),
    # Images.
    (user({"type": "image_url", "image_url": WEB}), (ValueError, NOT_INLINE.format(WEB))),
    (user({"type": "image_url", "image_url": {"url": WEB, "width": 640, "height": 480}}),
     ok(USER, image(WEB, "Png", 640, 480))),
    (user({"type": "image_url", "image_url": {"url": WEB, "width": 640, "height": 480, "format": "WEBP"}}),
     ok(USER, image(WEB, "Webp", 640, 480))),
    (user({"type": "image_url", "image_url": {"url": WEB, "width": 640, "height": 480, "format": "jpg"}}),
     (ValueError, "INVALID_ARGUMENT: No value in enum with name matching jpg")),
    (user({"type": "image_url", "image_url": {"url": WEB, "width": 640, "format": "bogus"}}),
     (ValueError, NOT_INLINE.format(WEB))),
    (user({"type": "image_url", "image_url": {"url": WEB, "width": -1, "height": 4}}),
     (OverflowError, "out of range integral type conversion attempted")),
    (user({"type": "image_url", "image_url": {"url": WEB, "width": None, "height": 4}}), (TypeError, None)),
    (user({"type": "image_url", "image_url": 5}), (ValueError, "image_url must be a {'url': str} object or a string")),
    (user({"type": "image_url", "image_url": {"uri": WEB}}), (ValueError, "image_url object missing 'url' field")),
    (user({"type": "image_url", "image_url": {"url": PNG_URI, "width": 100, "height": 100, "format": "jpeg"}}),
     ok(USER, image(PNG_URI, "Png", 3, 2))),
    (user({"type": "image_url", "image_url": "data:image/jpeg;base64," + JPEG}),
     ok(USER, image("data:image/jpeg;base64," + JPEG, "Jpeg", 3, 2))),
    (user({"type": "image_url", "image_url": "data:image/gif;base64," + GIF}),
     ok(USER, image("data:image/gif;base64," + GIF, "Png", 3, 2))),
    # Audio.
    (user({"type": "input_audio", "input_audio": {"data": WAV, "format": "WAV", "num_frames": 9, "sample_rate": 9}}),
     ok(USER, audio("data:audio/wav;base64," + WAV, "Wav", 1, 16000))),
    (user({"type": "input_audio", "input_audio": {"data": "*", "format": "ogg"}}),
     (ValueError, 'Unsupported input_audio format "ogg"; expected wav, mp3, or flac')),
    (user({"type": "input_audio", "input_audio": {"data": WAV, "format": "dmel"}}),
     (ValueError, 'Unsupported input_audio format "dmel"; expected wav, mp3, or flac')),
    (user({"type": "input_audio", "input_audio": {"data": "ab*d", "format": "wav"}}),
     (ValueError, "input_audio 'data' is not valid base64: Error: Only base64 data is allowed")),
    (user({"type": "input_audio", "input_audio": {"data": MP3, "format": "wav"}}), (ValueError, NO_WAV_HEADER)),
    (user({"type": "input_audio", "input_audio": {"data": MP3, "format": "mp3", "num_frames": 10}}),
     (ValueError, "input_audio with \"mp3\" data must carry explicit 'num_frames' and 'sample_rate' "
                  "(only wav metadata can be derived from the bytes here)")),
    (user({"type": "input_audio", "input_audio": {"data": MP3, "format": "mp3", "num_frames": 10, "sample_rate": 0}}),
     (ValueError, "input_audio (mp3) has sample_rate 0; a real sample rate is required")),
    (user({"type": "input_audio", "input_audio": {"data": MP3, "format": "Flac", "num_frames": 0, "sample_rate": 8}}),
     ok(USER, audio("data:audio/flac;base64," + MP3, "Flac", 0, 8))),
    (user({"type": "input_audio", "input_audio": "data"}),
     (ValueError, "input_audio must be a {'data': str, 'format': str} object")),
    (user({"type": "input_audio", "input_audio": {"format": "wav"}}), (ValueError, "input_audio requires a 'data' field")),
    (user({"type": "input_audio", "input_audio": {"data": WAV}}), (ValueError, "input_audio missing 'format' field")),
    # Tool calls.
    ({"role": "assistant", "tool_calls": [call(arguments='{"city": "Paris", "days": 3}', id="c1")]},
     ok(MODEL, invoke(args=[("city", '"Paris"'), ("days", "3")], id="c1"))),
    ({"role": "assistant", "tool_calls": [call(arguments={"a": [1, 2]})]}, ok(MODEL, invoke(args=[("a", "[1, 2]")]))),
    ({"role": "assistant", "tool_calls": [call(arguments='{"q": "\u00e9", "o": {"k":1}}')]},
     ok(MODEL, invoke(args=[("q", '"\\u00e9"'), ("o", '{"k": 1}')]))),
    ({"role": "assistant", "tool_calls": [call(id=42)]}, ok(MODEL, invoke())),
    ({"role": "assistant", "tool_calls": [call(arguments="[1, 2]")]},
     (ValueError, "tool_call arguments must decode to a JSON object")),
    ({"role": "assistant", "tool_calls": [{"function": {"name": "f", "arguments": None}}]},
     (ValueError, "tool_call arguments must decode to a JSON object")),
    ({"role": "assistant", "tool_calls": [call(arguments="{oops")]},
     (json.JSONDecodeError, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)")),
    ({"role": "assistant", "tool_calls": [{"id": "c"}]}, (ValueError, "tool_call missing 'function'")),
    ({"role": "assistant", "tool_calls": [{"function": {"arguments": "{}"}}]},
     (ValueError, "tool_call function missing 'name'")),
    # Tool declarations.
    ({"role": "tool_declare", "content": "[]", "name": 5, "tool_calls": 5},
     ok(TOOL_DECLARE, "ToolDeclareJson { tool_specs: [] }")),
    ({"role": "tool_declare", "content": '[{"function": {"name": "f", "description": 3}}]'},
     ok(TOOL_DECLARE, 'ToolDeclareJson { tool_specs: [ToolSpecJson { type_name: "function", name: "f", '
                      'description: "", parameters: "{}" }] }')),
    ({"role": "tool_declare", "content": '[{"type": "x", "function": {"name": "f", "description": "d", '
                                         '"parameters": {"b": 1.50, "a": [1, 2e3]}}}]'},
     ok(TOOL_DECLARE, 'ToolDeclareJson { tool_specs: [ToolSpecJson { type_name: "x", name: "f", '
                      'description: "d", parameters: "{\\"b\\":1.5,\\"a\\":[1,2000.0]}" }] }')),
    ({"role": "tool_declare", "content": []}, (ValueError, "tool_declare 'content' must be a JSON string")),
    ({"role": "tool_declare", "content": None}, (ValueError, "tool_declare message missing 'content'")),
    ({"role": "tool_declare"}, (ValueError, "tool_declare message missing 'content'")),
    ({"role": "tool_declare", "content": '[{"function": {"name": "f", "parameters": null}}]'},
     (ValueError, "tool_declare function 'parameters' must be a dict")),
    ({"role": "tool_declare", "content": '["f"]'}, (ValueError, "tool_declare entry must be a dict")),
    ({"role": "tool_declare", "content": '[{"type": "function"}]'},
     (ValueError, "tool_declare entry missing object 'function'")),
    ({"role": "tool_declare", "content": '[{"function": {"description": "d"}}]'},
     (ValueError, "tool_declare function missing 'name'")),
    ({"role": "tool_declare", "content": '{"function": {}}'},
     (ValueError, "tool_declare content must decode to a JSON list")),
    ({"role": "tool_declare", "content": "[1,"},
     (ValueError, "tool_declare content must be valid JSON: EOF while parsing a value at line 1 column 3")),
]


@pytest.mark.parametrize("message, expected", CASES)
def test_from_oss_dict(message, expected):
    if isinstance(expected, str):
        assert described(OpenAIMessage.from_oss_dict(message)) == expected
        return
    cls, text = expected
    with pytest.raises(cls) as caught:
        OpenAIMessage.from_oss_dict(message)
    assert type(caught.value) is cls
    if text is not None:
        assert str(caught.value) == text


# Metadata of a data URI -> whether the location counts as an inline base64 image.
DATA_URIS = [
    ("data:image/png;base64,", True),
    ("data:;BASE64,", True),
    ("data:image/png;charset=x;base64,", True),
    ("data:image/png;Base64;x=y,", True),
    ("data:base64,", False),
    ("data:image/png,", False),
    ("data:image/png;base64x,", False),
    ("DATA:image/png;base64,", False),
    ("data:image/png;base64", False),
]


@pytest.mark.parametrize("prefix, inline", DATA_URIS)
def test_data_uri_grammar(prefix, inline):
    url = prefix + PNG
    part = {"type": "image_url", "image_url": {"url": url, "width": 100, "height": 100}}
    [pointer] = OpenAIMessage.from_oss_dict(user(part)).content
    assert (pointer.width, pointer.height) == ((3, 2) if inline else (100, 100))
    assert pointer.location == url


def test_inline_image_errors_of_the_probe_pass_through():
    bad = {"type": "image_url", "image_url": "data:image/png;base64,aGVsbG8="}
    with pytest.raises(Exception) as caught:
        OpenAIMessage.from_oss_dict(user(bad))
    assert type(caught.value).__name__ == "UnidentifiedImageError"


def test_tool_calls_as_attribute_objects():
    class Broken:
        @property
        def id(self):
            raise ValueError("no id")

        function = SimpleNamespace(name="f", arguments='{"x": true}')

    class Interrupting:
        @property
        def function(self):
            raise KeyboardInterrupt

    message = {"role": "assistant", "tool_calls": [
        SimpleNamespace(id="c1", function=SimpleNamespace(name="g")), Broken()]}
    read = OpenAIMessage.from_oss_dict(message)
    assert [repr(p) for p in read.content] == [invoke("g", id="c1"), invoke("f", args=[("x", "true")])]
    with pytest.raises(ValueError, match="^tool_call missing 'function'$"):
        OpenAIMessage.from_oss_dict({"role": "assistant", "tool_calls": [SimpleNamespace(id="c")]})
    # An ordinary failure of an attribute counts as absent; KeyboardInterrupt is raised.
    with pytest.raises(KeyboardInterrupt):
        OpenAIMessage.from_oss_dict({"role": "assistant", "tool_calls": [Interrupting()]})


def test_dict_subclass_item_hook_is_not_consulted():
    class Loud(dict):
        def __getitem__(self, key):
            raise AssertionError("not a plain lookup")

    assert described(OpenAIMessage.from_oss_dict(Loud(role="user", content=[Loud(type="text", text="hi")]))) == ok(
        USER, 'Text { text: "hi" }')


def test_from_oss_messages():
    read = OpenAIMessage.from_oss_messages([{"role": "user"}, {"role": "assistant", "content": "a"}])
    assert [repr(m) for m in read] == ['OpenAIMessage(role="user", content=[1 parts])',
                                       'OpenAIMessage(role="assistant", content=[1 parts])']
    assert OpenAIMessage.from_oss_messages([]) == []
    with pytest.raises(TypeError) as caught:
        OpenAIMessage.from_oss_messages(({"role": "user"},))
    assert caught.value.__notes__ == ["while processing 'messages'"]
    with pytest.raises(TypeError) as caught:
        OpenAIMessage.from_oss_messages([{"role": "user"}, "x"])
    assert str(caught.value) == "'str' object is not an instance of 'dict'"
    assert not hasattr(caught.value, "__notes__")
    with pytest.raises(TypeError) as caught:
        OpenAIMessage.from_oss_dict([])
    assert caught.value.__notes__ == ["while processing 'msg'"]
    with pytest.raises(ValueError, match="^Unsupported role: bot$"):
        OpenAIMessage.from_oss_messages([{"role": "user"}, {"role": "bot"}])
