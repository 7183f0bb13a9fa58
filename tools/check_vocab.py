#!/usr/bin/env python3
"""Checks every rank text of the package against the table of vocabularies.

For each text: the entry count, the rank range, ranks contiguous and ascending
one per line, every line (the last included) ended by a line feed, no carriage
return, canonical base64, distinct tokens, all 256 one-byte tokens present, and
the exact text size. A stand-in (recognised by its digest in
tools/vocab_standins.sha256) is exempt from the size check only: its tokens are
not the model's, so its size differs from the real file's.

Usage: tools/check_vocab.py            exit status 0 when every text passes
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VOCAB_DIR = ROOT / "data" / "vocab"
STANDIN_DIGESTS = ROOT / "tools" / "vocab_standins.sha256"


@dataclass(frozen=True)
class Vocab:
    family: str
    path: Path
    text_bytes: int
    entries: int
    first_rank: int


VOCABS = [
    Vocab("GLM", VOCAB_DIR / "glm.tiktoken", 2_668_918, 154_820, 0),
    Vocab("Qwen3", VOCAB_DIR / "qwen3.tiktoken", 2_561_218, 151_643, 0),
    Vocab("Nemotron 3", VOCAB_DIR / "nemotron3.tiktoken", 2_296_746, 131_072, 0),
    Vocab("Qwen3.5", VOCAB_DIR / "qwen35.tiktoken", 4_579_414, 248_044, 0),
    Vocab("Kimi", VOCAB_DIR / "kimi.tiktoken", 2_795_286, 163_584, 0),
    Vocab("DeepSeek", VOCAB_DIR / "deepseek_v3.tiktoken", 2_146_533, 127_997, 3),
    Vocab("o200k_base", ROOT / "python" / "druvo_renderers" / "data" / "o200k_base.tiktoken",
          3_613_922, 199_998, 0),
]


def standin_digests() -> set[str]:
    if not STANDIN_DIGESTS.exists():
        return set()
    return {line.split()[0] for line in STANDIN_DIGESTS.read_text().splitlines() if line.strip()}


def check(vocab: Vocab, standins: set[str]) -> list[str]:
    """The list of problems of one rank text (empty when it passes)."""
    if not vocab.path.exists():
        return [f"{vocab.path}: missing"]
    data = vocab.path.read_bytes()
    problems: list[str] = []
    is_standin = hashlib.sha256(data).hexdigest() in standins
    if not is_standin and len(data) != vocab.text_bytes:
        problems.append(f"{len(data)} bytes, expected {vocab.text_bytes}")
    if b"\r" in data:
        problems.append("holds a carriage return")
    if not data.endswith(b"\n"):
        problems.append("last line not ended by a line feed")
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as err:
        problems.append(f"not UTF-8: {err}")

    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if len(lines) != vocab.entries:
        problems.append(f"{len(lines)} lines, expected {vocab.entries}")
    seen: set[bytes] = set()
    for index, line in enumerate(lines):
        fields = line.split(b" ")
        expected_rank = vocab.first_rank + index
        if len(fields) != 2:
            problems.append(f"line {index}: {len(fields)} fields")
        else:
            field, rank = fields
            if rank != str(expected_rank).encode():
                problems.append(f"line {index}: rank {rank!r}, expected {expected_rank}")
            try:
                token = base64.b64decode(field, validate=True)
            except binascii.Error as err:
                problems.append(f"line {index}: bad base64: {err}")
            else:
                if base64.b64encode(token) != field:
                    problems.append(f"line {index}: base64 not canonical")
                if token in seen:
                    problems.append(f"line {index}: token {token!r} repeated")
                seen.add(token)
        if len(problems) > 20:
            problems.append("...")
            return problems
    missing = [b for b in range(256) if bytes([b]) not in seen]
    if missing:
        problems.append(f"{len(missing)} one-byte tokens missing, first {missing[0]}")
    return problems


def main() -> int:
    standins = standin_digests()
    failed = False
    for vocab in VOCABS:
        problems = check(vocab, standins)
        kind = "stand-in" if vocab.path.exists() and \
            hashlib.sha256(vocab.path.read_bytes()).hexdigest() in standins else "published"
        last = vocab.first_rank + vocab.entries - 1
        if problems:
            failed = True
            print(f"FAIL {vocab.family} ({vocab.path.name}, {kind}):")
            for problem in problems:
                print(f"  {problem}")
        else:
            print(f"ok   {vocab.family} ({vocab.path.name}, {kind}): {vocab.entries} entries, "
                  f"ranks {vocab.first_rank}..{last}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
