"""The DRUVOv0 audio encoder from Python: decoding in the module, resampling through
librosa.resample in this interpreter (never for audio already at 16 kHz)."""

import base64
import io
import os
import subprocess
import sys
import textwrap
import wave

import librosa
import numpy as np
import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_machinery_test as mt

AUDIO_TOKEN = 1000  # the first special of the fake tokenizer


def wav_bytes(rate, seconds=1.0, frequency=440.0, amplitude=0.3):
    n = int(round(rate * seconds))
    t = np.arange(n) / rate
    samples = np.round(amplitude * 32767 * np.sin(2 * np.pi * frequency * t)).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return out.getvalue()


def data_uri(data):
    return "data:audio/wav;base64," + base64.b64encode(data).decode()


def encode(location):
    return mt.encode_v0_audio(mt._FakeTokenizer(["audio"]), location)


@pytest.fixture
def calls(monkeypatch):
    """Records every librosa.resample call and answers with the real result, or with
    what `calls.answer` (when set) returns for the same arguments."""
    real = librosa.resample
    recorded = []

    def wrapper(y, *args, **kwargs):
        recorded.append((type(y), y.dtype, y.shape, args, dict(kwargs)))
        if wrapper.answer is not None:
            return wrapper.answer(y, *args, **kwargs)
        return real(y, *args, **kwargs)

    wrapper.answer = None
    wrapper.recorded = recorded
    monkeypatch.setattr(librosa, "resample", wrapper)
    return wrapper


def test_16khz_never_calls_python(calls):
    shape, token, indices = encode(data_uri(wav_bytes(16000)))
    assert shape == [20, 80] and token == AUDIO_TOKEN and len(indices) == 1600
    assert calls.recorded == []


def test_16khz_works_without_librosa(monkeypatch):
    monkeypatch.setitem(sys.modules, "librosa", None)
    shape, _, _ = encode(data_uri(wav_bytes(16000)))
    assert shape == [20, 80]


def test_other_rates_go_through_librosa(calls, tmp_path):
    path = tmp_path / "tone.wav"
    path.write_bytes(wav_bytes(44100))
    for location in (data_uri(wav_bytes(44100)), str(path)):
        calls.recorded.clear()
        shape, token, indices = encode(location)
        assert shape == [20, 80] and token == AUDIO_TOKEN
        assert calls.recorded == [(np.ndarray, np.float64, (44100,), (), {"orig_sr": 44100, "target_sr": 16000})]
    # librosa's result is what gets encoded: the same tone made at 16 kHz has its energy
    # in the same band of every frame, and every cell within two levels (the cells away
    # from the tone hold quantisation noise); another tone does not.
    def levels(raw):
        return np.frombuffer(raw, np.uint8).reshape(20, 80).astype(int)

    resampled = levels(indices)
    direct = levels(encode(data_uri(wav_bytes(16000)))[2])
    other = levels(encode(data_uri(wav_bytes(16000, frequency=3000)))[2])
    assert (resampled.argmax(axis=1) == direct.argmax(axis=1)).all()
    assert np.abs(resampled - direct).max() <= 2
    assert np.abs(resampled - other).max() > 2


def test_the_result_is_flattened_and_read_back(calls):
    # Silence (a 2-D array of zeros) in place of the real result: every cell has the
    # level of the magnitude floor, index 2.
    calls.answer = lambda y, orig_sr, target_sr: np.zeros((1, 8000))
    shape, _, indices = encode(data_uri(wav_bytes(22050)))
    assert shape == [10, 80]
    assert set(indices) == {2}
    assert calls.recorded[0][4] == {"orig_sr": 22050, "target_sr": 16000}


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class FlattensToText:
    def flatten(self):
        return "abc"


def raise_(error):
    raise error


@pytest.mark.parametrize(
    "answer, cause",
    [
        (lambda y, **kw: raise_(ValueError("boom")), "ValueError: boom"),
        (lambda y, **kw: raise_(UnprintableError()), "UnprintableError: <exception str() failed>"),
        (lambda y, **kw: "abc", "AttributeError: 'str' object has no attribute 'flatten'"),
        (lambda y, **kw: FlattensToText(), "TypeError: Can't extract `str` to `Vec`"),
        (lambda y, **kw: np.array(["x", "y"], dtype=object), "TypeError: must be real number, not str"),
    ],
)
def test_python_failures_become_the_resample_error(calls, answer, cause):
    calls.answer = answer
    assert encode(data_uri(wav_bytes(44100, 0.1))) == f"librosa.resample failed for input.wav: {cause}"


def test_missing_librosa(monkeypatch):
    monkeypatch.setitem(sys.modules, "librosa", None)
    assert encode(data_uri(wav_bytes(44100, 0.1))) == (
        "librosa.resample failed for input.wav: ModuleNotFoundError: import of librosa halted; None in sys.modules"
    )


# Renders one user message holding an AudioPointer at each location given, in a child
# process, and prints each render error's text on a line of its own; a child that still
# waits when the timeout runs out is killed and the test fails instead of hanging.
RENDER_AUDIO_AT = """
import sys
import torch
from druvo_renderers.chat import AudioFormat, AudioPointer, Author, AuthorKind, Message
from druvo_renderers.tokenizers import O200kBaseChatTokenizer
from druvo_renderers.v0 import Renderer

renderer = Renderer(O200kBaseChatTokenizer())
for location in sys.argv[1:]:
    message = Message(AudioPointer(location, AudioFormat.Wav, 0, 16000), Author(AuthorKind.User, None))
    try:
        renderer.render_for_completion([message])
    except ValueError as error:
        print(error)
    else:
        print("rendered")
"""


def test_locations_that_are_not_regular_files_are_refused_without_reading(tmp_path):
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    link = tmp_path / "link.wav"
    link.symlink_to(fifo)
    huge = tmp_path / "huge.wav"
    with open(huge, "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse: nothing is written
    locations = [str(fifo), str(link), "/dev/zero", str(tmp_path), str(huge)]
    try:
        child = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(RENDER_AUDIO_AT), *locations],
            capture_output=True,
            text=True,
            timeout=120,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("rendering an AudioPointer at a FIFO did not return")
    assert child.returncode == 0, child.stderr
    prefix = "Media handler error: Encoding failed: failed to read"
    assert child.stdout.splitlines() == [
        f"{prefix} {fifo}: the location is a FIFO, not a regular file",
        f"{prefix} {link}: the location is a FIFO, not a regular file",
        f"{prefix} /dev/zero: the location is a character device, not a regular file",
        f"{prefix} {tmp_path}: the location is a directory, not a regular file",
        f"{prefix} {huge}: the file is larger than the limit of 1073741824 bytes",
    ]
