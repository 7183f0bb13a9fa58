#!/usr/bin/env python3
"""Writes the audio fixtures of tests/cpp/media/data: two short WAV files made with the
`wave` module and, as an independent oracle for the audio encoder, their log-mel
features and the mel filterbank computed with numpy and librosa in 64-bit floating point.

- tone16k.wav: 16 kHz mono 16-bit, 4801 samples (two tones and seeded noise).
- tone22k.wav: 22050 Hz stereo 16-bit, 6000 frames (the same mix, the right channel at
  half level), which the encoder mixes down and resamples to 16 kHz.
- tone16k.logmel.txt, tone22k.logmel.txt: "frames n_mels" then one row of log10 mel
  values per frame; 22 kHz input goes through librosa.resample (its default method)
  after the mono mix-down, as the encoder's Python resampler does.
- tone22k.resampled.txt: "samples 1" then that resampled signal, one 32-bit float per
  line, which the C++ tests hand to the encoder in place of calling Python.
- melbank.txt: the non-zero weights of the 80-band Slaney filterbank for 16 kHz and a
  1600-point FFT as "band bin weight" lines, after the line "bands bins".

The framing is the encoder's: hop 800, window and FFT 1600 (periodic Hann), n_fft - hop
zeros in front, the end padded to a multiple of the hop, magnitudes floored at 1e-5,
mel energies at 1e-10.

Usage: gen_audio_fixtures.py [--output-dir DIR]
"""

import argparse
import pathlib
import wave

import librosa
import numpy as np

SR = 16000
N_FFT = 1600
HOP = 800
N_MELS = 80


def mix(n, rate, seed):
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    x = 0.4 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 3000.0 * t)
    x += 0.05 * rng.standard_normal(n)
    return np.clip(np.round(x * 16384.0), -32768, 32767).astype(np.int16)


def write_wav(path, rate, channels):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(channels.astype("<i2").tobytes())


def mono_float32(channels):
    # The decoder's mix-down: each sample times 2^-15, summed in 32-bit, divided by C.
    acc = np.zeros(channels.shape[0], dtype=np.float32)
    for c in range(channels.shape[1]):
        acc = (acc + channels[:, c].astype(np.float32) * np.float32(2.0 ** -15)).astype(np.float32)
    return (acc / np.float32(channels.shape[1])).astype(np.float32)


def filterbank():
    return librosa.filters.mel(sr=SR, n_fft=N_FFT, n_mels=N_MELS, fmin=0.0, fmax=SR / 2, htk=False,
                               norm="slaney", dtype=np.float64)


def log_mel(samples, fb):
    x = samples.astype(np.float64)
    n = len(x)
    left = max(N_FFT - HOP, 0)
    right = (HOP - 1) - ((n + HOP - 1) % HOP)
    padded = np.concatenate([np.zeros(left), x, np.zeros(right)])
    frames = 1 + (len(padded) - N_FFT) // HOP
    k = np.arange(N_FFT)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * k / N_FFT)  # periodic Hann
    out = np.empty((frames, N_MELS))
    for t in range(frames):
        spectrum = np.fft.rfft(padded[t * HOP:t * HOP + N_FFT] * window)
        magnitude = np.sqrt(np.maximum(spectrum.real ** 2 + spectrum.imag ** 2, 1e-10))
        out[t] = np.log10(np.maximum(fb @ magnitude, 1e-10))
    return out


def write_matrix(path, m):
    with open(path, "w") as f:
        f.write(f"{m.shape[0]} {m.shape[1]}\n")
        for row in m:
            f.write(" ".join(f"{v:.9g}" for v in row) + "\n")


def main():
    repo_root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--output-dir", type=pathlib.Path, default=repo_root / "tests/cpp/media/data")
    args = parser.parse_args()
    out = args.output_dir
    out.mkdir(parents=True, exist_ok=True)
    fb = filterbank()

    mono16 = mix(4801, SR, 1)[:, None]
    write_wav(out / "tone16k.wav", SR, mono16)
    write_matrix(out / "tone16k.logmel.txt", log_mel(mono_float32(mono16), fb))

    left = mix(6000, 22050, 2)
    stereo = np.stack([left, (left // 2).astype(np.int16)], axis=1)
    write_wav(out / "tone22k.wav", 22050, stereo)
    mono = mono_float32(stereo).astype(np.float64)
    resampled = np.asarray(librosa.resample(mono, orig_sr=22050, target_sr=SR)).flatten().astype(np.float32)
    write_matrix(out / "tone22k.logmel.txt", log_mel(resampled, fb))
    write_matrix(out / "tone22k.resampled.txt", resampled[:, None])

    with open(out / "melbank.txt", "w") as f:
        f.write(f"{fb.shape[0]} {fb.shape[1]}\n")
        for b, k in zip(*np.nonzero(fb)):
            f.write(f"{b} {k} {fb[b, k]:.17g}\n")


if __name__ == "__main__":
    main()
