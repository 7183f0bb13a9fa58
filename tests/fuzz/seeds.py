"""Real inputs the fuzz targets start from: values of every chat and token-span class
(as JSON states, pickles and MessagePack bytes), tensor-container bytes, replies
rendered by every parser row's renderer, small audio files and rank-text lines."""

from __future__ import annotations

import base64
import functools
import io
import json
import math
import pickle
import struct
import wave

import torch  # noqa: F401  (the native module binds libtorch from the loaded torch)

from druvo_renderers import _druvo_renderers as native

IMAGE = {"location": "data:image/png;base64,AAAA", "format": "Jpeg", "width": 640, "height": 480}
AUTHOR_TOOL = {"kind": "Tool", "name": "search"}
TOOL_CALL = {"name": "get_weather", "args": [{"name": "city", "value": "\"Paris\""}, {"name": "days", "value": "3"}],
             "metadata": [{"name": "origin", "value": "model"}], "tool_call_id": "call_1"}
METADATA = {"product_metadata": {"message_id": 18446744073709551615},
            "training_metadata": {"weight": 0.5, "is_synthetic": True},
            "tool_call_id": "call_1", "tool_call_duration_seconds": 1.25}
CONTENTS = [
    {"Text": {"text": "hi \u00e9\n\"quoted\" \\ \u0001"}},
    {"AudioPointer": {"location": "clip.wav", "format": "Mp3", "num_frames": 16000, "sample_rate": 16000}},
    {"ImagePointer": dict(IMAGE, override_width=320, override_height=None)},
    {"ModelEndSampling": {}},
    {"Thinking": {"text": "let me think"}},
    {"ToolError": {"text": "boom"}},
    {"InvokeTool": dict(TOOL_CALL, text=None, headerless=False)},
    {"InvokeTool": {"name": "", "args": [], "metadata": [], "tool_call_id": None, "text": "raw call", "headerless": True}},
    {"ToolDeclareJson": {"tool_specs": [{"type_name": "function", "name": "get_weather", "description": "Weather",
                                          "parameters": "{\"type\":\"object\"}"}]}},
    {"ThinkingEffort": {"millieffort": 750}},
]


def message(content, author=None, channel="final", channel_enum="Final", metadata=None):
    return {"author": author or {"kind": "Model", "name": None}, "channel": channel, "channel_enum": channel_enum,
            "message_metadata": metadata, "content": content}


MESSAGES = [message(c) for c in CONTENTS] + [
    message(CONTENTS[0], AUTHOR_TOOL, "", None, METADATA),
    message(CONTENTS[4], {"kind": "System", "name": None}, "analysis", "Analysis"),
]

SPANS = [
    {"EncodedTextTokenSpan": {"tokens": [1, 200, 65536, 4294967295]}},
    {"ImageAssetPointerTokenSpan": dict(IMAGE, num_tokens=64, virtual_width=32, virtual_height=None)},
    {"PaddingTokenSpan": {"num_tokens": 300}},
]

# JSON states of every record class: a default-looking one and rich ones.
STATES: dict[str, list[dict]] = {
    "Text": [{"text": ""}, {"text": "hello \u2028 world"}],
    "Thinking": [{"text": "hmm"}],
    "ToolError": [{"text": "failed"}],
    "ModelEndSampling": [{}],
    "ThinkingEffort": [{"millieffort": 0}, {"millieffort": 4294967295}],
    "ImagePointer": [dict(IMAGE, override_width=None, override_height=7)],
    "AudioPointer": [{"location": "data:audio/wav;base64,UklGRg==", "format": "Wav", "num_frames": 3,
                      "sample_rate": 22050}],
    "ToolArg": [{"name": "city", "value": "\"Paris\""}],
    "ToolMetadata": [{"name": "k", "value": "v"}],
    "StructuredToolCall": [TOOL_CALL],
    "InvokeTool": [c["InvokeTool"] for c in CONTENTS if "InvokeTool" in c],
    "ToolSpecJson": [CONTENTS[8]["ToolDeclareJson"]["tool_specs"][0]],
    "ToolDeclareJson": [CONTENTS[8]["ToolDeclareJson"]],
    "Author": [{"kind": "User", "name": None}, AUTHOR_TOOL],
    "MessageMetadataProduct": [{"message_id": None}, {"message_id": 7}],
    "TrainingMetadata": [{"weight": 1.0, "is_synthetic": False}, {"weight": 1e-7, "is_synthetic": True}],
    "MessageMetadata": [METADATA],
    "Message": MESSAGES,
    "MessageList": [{"messages": MESSAGES}, {"messages": []}],
    "StreamingMessageHeader": [{"author": AUTHOR_TOOL, "channel": "Commentary"}],
    "StreamingContent": [{"content_index": 3, "content": {"Thinking": {"text": "x"}}}],
    "ParseUpdate": [{"update": {"NewMessage": {"author": AUTHOR_TOOL, "channel": None}}},
                    {"update": {"AppendContent": {"content_index": 0, "content": {"Text": {"text": "a"}}}}},
                    {"update": {"Complete": MESSAGES[6]}}],
    "EncodedTextTokenSpan": [SPANS[0]["EncodedTextTokenSpan"]],
    "ImageAssetPointerTokenSpan": [SPANS[1]["ImageAssetPointerTokenSpan"]],
    "PaddingTokenSpan": [{"num_tokens": 3}],
    "TokenSpan": [{"span": s} for s in SPANS],
    "TrainingExample": [{"input_token_spans": [{"span": s} for s in SPANS],
                         "per_token_loss_weight_unshifted": [1.0, 0.1, 0.0, 2.5]}],
}
# DmelTokenSpan states are added from the container seeds below.

RECORD_CLASSES = sorted(list(STATES) + ["DmelTokenSpan"])

# Field and variant names of every record: the keys and identifiers mutations draw.
NAMES = sorted({
    "text", "millieffort", "location", "format", "width", "height", "override_width", "override_height",
    "num_frames", "sample_rate", "name", "value", "args", "metadata", "tool_call_id", "headerless", "type_name",
    "description", "parameters", "tool_specs", "kind", "message_id", "weight", "is_synthetic", "product_metadata",
    "training_metadata", "tool_call_duration_seconds", "author", "channel", "channel_enum", "message_metadata",
    "content", "messages", "content_index", "update", "tokens", "num_tokens", "virtual_width", "virtual_height",
    "dmel", "target_audio_token", "span", "input_token_spans", "per_token_loss_weight_unshifted",
    "Text", "AudioPointer", "ImagePointer", "ModelEndSampling", "Thinking", "ToolError", "InvokeTool",
    "ToolDeclareJson", "ThinkingEffort", "EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan",
    "PaddingTokenSpan", "NewMessage", "AppendContent", "Complete", "User", "Model", "Tool", "System", "Main",
    "Analysis", "Final", "Commentary", "ToolArtifact", "Png", "Jpeg", "Webp", "Wav", "Mp3", "Flac", "Dmel", "Mel",
})


# ---- tensor containers --------------------------------------------------------------


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def dense(code: int, sizes: list[int], data: bytes) -> bytes:
    return bytes([code]) + varint(len(sizes)) + b"".join(varint(s) for s in sizes) + data


def constant(code: int, sizes: list[int], value_type: int, value: bytes) -> bytes:
    return bytes([254, code]) + varint(len(sizes)) + b"".join(varint(s) for s in sizes) + bytes([value_type]) + value


@functools.cache
def container_seeds() -> list[bytes]:
    """Container bytes of every element code, both forms, scalars and empty tensors,
    plus what the module itself writes for a few tensors."""
    seeds = [
        dense(4, [2, 3], bytes(range(6))),
        dense(4, [], b"\x07"),
        dense(4, [0, 5], b""),
        dense(0, [2], struct.pack("<2f", 1.5, -0.0)),
        dense(1, [1, 1], struct.pack("<d", math.pi)),
        dense(2, [3], struct.pack("<3i", -1, 0, 2**31 - 1)),
        dense(3, [2], struct.pack("<2q", -(2**63), 2**63 - 1)),
        dense(5, [4], b"\x00\x01\x01\x00"),
        dense(6, [2], b"\x80\x3f\xc0\x7f"),
        dense(7, [2, 1], struct.pack("<2h", -5, 300)),
        constant(0, [3, 4], 0, struct.pack("<f", 2.5)),
        constant(1, [2], 1, struct.pack("<d", float("nan"))),
        constant(2, [5], 2, struct.pack("<i", -7)),
        constant(3, [1, 2, 3], 3, struct.pack("<q", 2**60)),
        constant(7, [4], 4, struct.pack("<h", -1)),
        constant(4, [2], 0, struct.pack("<f", 300.0)),
        constant(5, [2], 2, struct.pack("<i", 2)),
    ]
    for tensor in (torch.zeros(3, 80, dtype=torch.uint8), torch.arange(12, dtype=torch.uint8).reshape(3, 4)):
        span = native.DmelTokenSpan(tensor, 5)
        seeds.append(bytes(json.loads(span.__getstate__())["dmel"]))
    return seeds


# ---- values and their serial forms --------------------------------------------------


def make(cls_name: str, state: dict):
    obj = getattr(native, cls_name).default()
    obj.__setstate__(json.dumps(state))
    return obj


@functools.cache
def record_values() -> list[tuple[str, object]]:
    values = [(name, make(name, state)) for name, states in STATES.items() for state in states]
    for data in container_seeds()[-3:]:
        values.append(("DmelTokenSpan", make("DmelTokenSpan", {"dmel": list(data), "target_audio_token": 200})))
    return values


@functools.cache
def state_seeds() -> list[tuple[str, str]]:
    return [(name, value.__getstate__()) for name, value in record_values()]


@functools.cache
def msgpack_seeds() -> list[tuple[str, bytes]]:
    return [(name, value.__reduce__()[1][0]) for name, value in record_values()]


@functools.cache
def pickle_seeds() -> list[bytes]:
    return [pickle.dumps(value, protocol=p) for _, value in record_values() for p in (2, 4, 5)]


# ---- audio --------------------------------------------------------------------------


def wav_bytes(rate: int = 16000, seconds: float = 0.1, channels: int = 1, width: int = 2) -> bytes:
    frames = int(rate * seconds)
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        samples = bytearray()
        for i in range(frames):
            level = math.sin(i / 8.0) * 0.5
            for _ in range(channels):
                if width == 1:
                    samples += bytes([int(128 + level * 127)])
                elif width == 2:
                    samples += struct.pack("<h", int(level * 32767))
                elif width == 3:
                    samples += int(level * 8388607).to_bytes(3, "little", signed=True)
                else:
                    samples += struct.pack("<i", int(level * 2147483647))
        w.writeframes(bytes(samples))
    return buffer.getvalue()


def float_wav_bytes(rate: int = 16000, seconds: float = 0.05) -> bytes:
    """A WAVE_FORMAT_IEEE_FLOAT file, which the wave module cannot write."""
    frames = int(rate * seconds)
    data = b"".join(struct.pack("<f", math.sin(i / 5.0) * 0.3) for i in range(frames))
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


@functools.cache
def audio_seeds() -> list[bytes]:
    seeds = [wav_bytes(), wav_bytes(channels=2, seconds=0.06), wav_bytes(width=1, seconds=0.05),
             wav_bytes(width=3, seconds=0.03), wav_bytes(width=4, seconds=0.03), wav_bytes(rate=8000, seconds=0.05),
             wav_bytes(rate=22050, seconds=0.04), float_wav_bytes()]
    try:
        import numpy as np
        import soundfile

        signal = (np.sin(np.arange(1600) / 6.0) * 0.4).astype("float32")
        for fmt, subtype in (("FLAC", "PCM_16"), ("OGG", "VORBIS"), ("MP3", "MPEG_LAYER_III")):
            buffer = io.BytesIO()
            try:
                soundfile.write(buffer, signal, 16000, format=fmt, subtype=subtype)
            except Exception:  # noqa: BLE001 - a libsndfile without that encoder
                continue
            seeds.append(buffer.getvalue())
    except ImportError:
        pass
    return seeds


def data_uri(data: bytes, mime: str = "audio/wav") -> str:
    return f"data:{mime};base64," + base64.b64encode(data).decode()


# ---- images (OpenAI image parts) ----------------------------------------------------


@functools.cache
def image_seeds() -> list[bytes]:
    from PIL import Image

    out = []
    for fmt in ("PNG", "GIF", "JPEG", "WEBP", "BMP"):
        buffer = io.BytesIO()
        Image.new("RGB", (3, 2), (200, 10, 10)).save(buffer, format=fmt)
        out.append(buffer.getvalue())
    return out


# ---- rank texts ---------------------------------------------------------------------


@functools.cache
def rank_text_seeds() -> list[bytes]:
    from importlib import resources

    text = resources.files("druvo_renderers").joinpath("data/o200k_base.tiktoken").read_bytes()
    lines = text.split(b"\n")
    head = b"\n".join(lines[:40]) + b"\n"
    tail = b"\n".join(lines[-20:])
    return [head, tail, b"IQ== 0\r\nIg== 1\r\n", b"\nIQ== +7 extra\n IQ== 3\n", b"IQ== 0\nIQ== 1\n", b""]
