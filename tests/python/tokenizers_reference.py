"""Reference encodings from the `tokenizers` package, for the C++ cross-checks and benchmarks.

    tokenizers_reference.py ids TOKENIZER_JSON_GZ TEXT_FILE OUT_FILE
        Encodes the UTF-8 text (special-token spellings recognised, nothing added) and
        writes the ids as little-endian 32-bit integers.
    tokenizers_reference.py time TOKENIZER_JSON_GZ TEXT_FILE [REPEATS]
        Prints the best time in seconds of one encoding of the whole text.

Exit status 3 means the `tokenizers` package is not installed.
"""

import array
import gzip
import sys
import time


def load(path):
    try:
        from tokenizers import Tokenizer
    except ImportError:
        print("the tokenizers package is not installed", file=sys.stderr)
        sys.exit(3)
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return Tokenizer.from_str(f.read())


def main(argv):
    mode, tokenizer_path, text_path = argv[1], argv[2], argv[3]
    tok = load(tokenizer_path)
    with open(text_path, "rb") as f:
        text = f.read().decode("utf-8")
    if mode == "ids":
        ids = array.array("I", tok.encode(text, add_special_tokens=False).ids)
        if sys.byteorder != "little":
            ids.byteswap()
        with open(argv[4], "wb") as f:
            ids.tofile(f)
    elif mode == "time":
        repeats = int(argv[4]) if len(argv) > 4 else 3
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            tok.encode(text, add_special_tokens=False)
            best = min(best, time.perf_counter() - start)
        print(f"{best:.6f}")
    else:
        print(f"unknown mode {mode}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
