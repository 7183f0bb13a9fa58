"""o200k `encode_ordinary` through the Python API against its peers, in one run.

    python3 bench/o200k_encode_bench.py [--rounds N] [--size KIB]

Encodes four texts of about --size KiB each with
`druvo_renderers.tokenizers.O200kBaseChatTokenizer().encode_ordinary`, with the
`bpe-openai` package (`get_encoding("o200k_base").encode(text, disallowed_special=())`)
and with the `tiktoken` package (the o200k rank file and split pattern,
`encode_ordinary`), after checking that all three give the same ids:

- english: English prose (the Python documentation topics, license texts);
- code: Python and C sources;
- chinese: Chinese prose (the Simplified Chinese Debian Reference; `scripts/bootstrap
  --bench` installs it);
- mixed: chunks of about 1 KB of English, Chinese, Japanese and Russian prose and of
  source code, in turn.

Each round times every encoder on every text, the encoders in a rotating order; a ratio
is the peer's time over ours in the same round (above 1: ours is faster), and the median
over the rounds is quoted. Goals: at least 1.2x bpe-openai on every text, at least 4x
tiktoken on mixed text. A text whose ids differ is reported and fails the run (exit 1).
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import corpus  # noqa: E402
from summary import format_table, ratio_row  # noqa: E402
from tiktoken_compare import find_vocab, first_difference, tiktoken_encoding  # noqa: E402

AREA = "o200k encode_ordinary"
BPE_OPENAI = "bpe-openai 0.1.4"
GOAL_VS_BPE_OPENAI = 1.2
GOAL_MIXED_VS_TIKTOKEN = 4.0


def texts(size):
    kib = size * 1024
    out = [
        ("english", corpus.english_prose(kib)),
        ("code", corpus.source_code(kib)),
        ("chinese", corpus.prose("chinese", kib)),
        ("mixed", corpus.mixed_script(kib)),
    ]
    missing = [name for name, text in out if not text]
    for name in missing:
        print(f"{name}: no text installed (run scripts/bootstrap --bench): left out")
    return [(name, text) for name, text in out if text]


def encoders():
    """(label, encode function) of ours and of each peer that is installed."""
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    import druvo_renderers.tokenizers as T

    out = [("druvo", T.O200kBaseChatTokenizer().encode_ordinary)]
    try:
        import bpe_openai

        encoding = bpe_openai.get_encoding("o200k_base")
        out.append((BPE_OPENAI, lambda text: encoding.encode(text, disallowed_special=())))
    except ImportError:
        print("bpe-openai is not installed (run scripts/bootstrap --bench): left out")
    try:
        import tiktoken

        out.append((f"tiktoken {tiktoken.__version__}", tiktoken_encoding(find_vocab()).encode_ordinary))
    except ImportError:
        print("tiktoken is not installed: left out")
    return out


def time_calls(fn, text, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn(text)
    return (time.perf_counter() - start) / calls


def run(rounds=11, size=200, min_seconds=0.02):
    """Prints the throughput table and returns the summary rows; raises SystemExit(1)
    when the ids of an encoder differ from ours."""
    sections = texts(size)
    named = encoders()
    ours_label, ours = named[0]
    differ = []
    for name, text in sections:
        want = ours(text)
        for label, fn in named[1:]:
            got = fn(text)
            if got != want:
                i = first_difference(got, want)
                differ.append(f"{name}: {label} differs from ours at token {i}: {got[i:i + 3]} vs {want[i:i + 3]}")
    for line in differ:
        print(line)

    rows = []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        print(f"\n{AREA}: MB/s per encoder (median of {rounds} rounds) and ratio to ours")
        print(f"  {'text':8} {'KiB':>6} " + " ".join(f"{label:>18}" for label, _ in named))
        for name, text in sections:
            size_bytes = len(text.encode("utf-8"))
            # Calls per timing: enough for ours to take min_seconds.
            calls = max(1, round(min_seconds / max(time_calls(ours, text, 1), 1e-6)))
            times = {label: [] for label, _ in named}
            for r in range(rounds):
                order = named[r % len(named):] + named[:r % len(named)]
                for label, fn in order:
                    times[label].append(time_calls(fn, text, calls))
            speeds = [size_bytes / statistics.median(times[label]) / 1e6 for label, _ in named]
            print(f"  {name:8} {size_bytes / 1024:6.0f} " + " ".join(f"{s:18.1f}" for s in speeds))
            for label, _ in named[1:]:
                ratios = [t_peer / t_ours for t_peer, t_ours in zip(times[label], times[ours_label])]
                goal = None
                if label == BPE_OPENAI:
                    goal = GOAL_VS_BPE_OPENAI
                elif label.startswith("tiktoken") and name == "mixed":
                    goal = GOAL_MIXED_VS_TIKTOKEN
                rows.append(ratio_row(AREA, name, label, ratios, goal))
    finally:
        if gc_was_enabled:
            gc.enable()
    if differ:
        raise SystemExit(1)
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=11, help="timing rounds; medians are quoted")
    ap.add_argument("--size", type=int, default=200, help="KiB per text (bpe-openai takes below 1M characters)")
    args = ap.parse_args(argv)
    rows = run(args.rounds, args.size)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
