#!/usr/bin/env python3
"""Writes the stand-in rank texts for the vocabularies that are not available here.

The GLM and Kimi vocabularies cannot be fetched on this machine. Until
the real files are dropped into data/vocab/ under the same names, the build
compiles in stand-ins of exactly the right size, made deterministically from the
o200k_base ranks:

* the first N o200k ranks, unchanged;
* beyond o200k's 199,998 entries, new tokens, each the concatenation of two
  lower-ranked o200k tokens, taken in a fixed diagonal order over the multi-byte
  tokens (ranks 256 and up) and skipped when the concatenation already exists.

The stand-ins' SHA-256 digests go to tools/vocab_standins.sha256, so that the build
can tell a stand-in from a real rank file placed under the same name.

Usage: tools/vocab_standins.py [--check]   (--check: verify the digests and that each
       file is the stand-in or another text, write nothing)
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
O200K = ROOT / "python" / "druvo_renderers" / "data" / "o200k_base.tiktoken"
VOCAB_DIR = ROOT / "data" / "vocab"
DIGESTS = ROOT / "tools" / "vocab_standins.sha256"

# file name -> number of entries (ranks 0 .. N-1)
STANDINS = {
    "glm.tiktoken": 154_820,
    "kimi.tiktoken": 163_584,
}

FIRST_MULTIBYTE_RANK = 256


def read_o200k() -> list[bytes]:
    tokens: list[bytes] = []
    for number, line in enumerate(O200K.read_bytes().split(b"\n")):
        if not line:
            continue
        token, rank = line.split(b" ")
        if int(rank) != len(tokens):
            sys.exit(f"{O200K}: line {number}: rank {int(rank)}, expected {len(tokens)}")
        tokens.append(base64.b64decode(token, validate=True))
    return tokens


def extend(base: list[bytes], count: int) -> list[bytes]:
    """The first `count` tokens: base's, then distinct concatenations of two base tokens."""
    if count <= len(base):
        return base[:count]
    tokens = list(base)
    seen = set(tokens)
    span = len(base) - FIRST_MULTIBYTE_RANK
    diagonal = 0
    while len(tokens) < count:
        # Pairs (left, right) with left + right == diagonal, over ranks 256.. of base.
        for left in range(max(0, diagonal - span + 1), min(diagonal, span - 1) + 1):
            right = diagonal - left
            token = base[FIRST_MULTIBYTE_RANK + left] + base[FIRST_MULTIBYTE_RANK + right]
            if token in seen:
                continue
            seen.add(token)
            tokens.append(token)
            if len(tokens) == count:
                break
        diagonal += 1
    return tokens


def rank_text(tokens: list[bytes]) -> bytes:
    return b"".join(
        base64.b64encode(token) + b" " + str(rank).encode() + b"\n"
        for rank, token in enumerate(tokens)
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="verify the files, write nothing")
    args = parser.parse_args()

    base = read_o200k()
    digests = []
    failed = False
    for name, count in STANDINS.items():
        text = rank_text(extend(base, count))
        digest = hashlib.sha256(text).hexdigest()
        digests.append(f"{digest}  {name}\n")
        path = VOCAB_DIR / name
        if args.check:
            if not path.exists():
                print(f"{path}: missing", file=sys.stderr)
                failed = True
            elif path.read_bytes() != text:
                # A real vocabulary took the stand-in's place; check_vocab.py checks it.
                print(f"{path}: not the stand-in (replaced by a real vocabulary?)")
        else:
            path.write_bytes(text)
            print(f"{path}: {count} entries, {len(text)} bytes, sha256 {digest}")
    if args.check:
        if not DIGESTS.exists() or DIGESTS.read_text() != "".join(digests):
            print(f"{DIGESTS}: differs from the generated digests", file=sys.stderr)
            failed = True
        return 1 if failed else 0
    DIGESTS.write_text("".join(digests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
