"""Resident memory and time of the first construction of each tokenizer class.

    python3 bench/tokenizer_startup_bench.py [--runs N] [--classes NAME ...]

Each measurement runs in a fresh interpreter that has imported torch and the package:
it reads its resident set size (/proc/self/statm), constructs the class once (the first
construction builds the family's shared tokenizer), encodes a short text, and reads the
resident set size again. Printed per class, grouped by family: the memory added and the
time of the construction, medians of --runs fresh interpreters. Goals: at most 100 MB
added and under 300 ms per family.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from summary import Row, format_table  # noqa: E402

AREA = "tokenizer first build"
GOAL_MB = 100.0
GOAL_MS = 300.0

# (family, class) in the order printed.
CLASSES = [
    ("o200k", "O200kBaseChatTokenizer"),
    ("o200k", "HarmonyTokenizer"),
    ("Qwen3", "Qwen3Tokenizer"),
    ("Qwen3.5", "Qwen35Tokenizer"),
    ("Nemotron 3", "Nemotron3Tokenizer"),
    ("GLM", "GlmTokenizer"),
    ("DeepSeek", "DeepSeekV3Tokenizer"),
    ("DeepSeek", "DeepSeekR1Tokenizer"),
    ("DeepSeek", "DeepSeekV31Tokenizer"),
    ("DeepSeek", "DeepSeekV4Tokenizer"),
    ("DeepSeek", "DeepSeekV41Tokenizer"),
    ("Kimi", "KimiK2ThinkingTokenizer"),
    ("Kimi", "KimiK2BaseTokenizer"),
    ("Kimi", "KimiK2InstructTokenizer"),
    ("Kimi", "KimiK25Tokenizer"),
    ("Kimi", "KimiK26Tokenizer"),
]

# Runs in the fresh interpreter; prints one JSON object.
PROBE = r"""
import gc, json, os, sys, time, warnings
import torch  # noqa: F401
import druvo_renderers.tokenizers as T

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

cls = getattr(T, sys.argv[1])
gc.collect()
before = rss()
start = time.perf_counter()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # stand-in vocabularies warn once
    tok = cls()
built = time.perf_counter()
tok.encode_ordinary("Hello, world! 你好，世界。")
encoded = time.perf_counter()
print(json.dumps({"rss": rss() - before, "build": built - start, "first_encode": encoded - built}))
"""


def probe(name):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", PROBE, name], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{name}: {out.stderr.strip().splitlines()[-1] if out.stderr.strip() else out.returncode}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(runs=3, classes=None):
    chosen = [(f, c) for f, c in CLASSES if not classes or c in classes]
    rows = []
    print(f"\n{AREA}: medians of {runs} fresh interpreters")
    print(f"  {'family':11} {'class':25} {'RSS added MB':>12} {'build ms':>9} {'first encode ms':>16}")
    for family, name in chosen:
        try:
            results = [probe(name) for _ in range(runs)]
        except RuntimeError as e:
            print(f"  {family:11} {name:25} failed: {e}")
            continue
        mb = [r["rss"] / 1e6 for r in results]
        ms = [r["build"] * 1e3 for r in results]
        first = statistics.median(r["first_encode"] * 1e3 for r in results)
        print(f"  {family:11} {name:25} {statistics.median(mb):12.1f} {statistics.median(ms):9.1f} {first:16.2f}")
        rows.append(Row(AREA, f"{family}: {name}", "RSS added", statistics.median(mb), "MB", GOAL_MB, min(mb), max(mb)))
        rows.append(Row(AREA, f"{family}: {name}", "build time", statistics.median(ms), "ms", GOAL_MS, min(ms), max(ms)))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3, help="fresh interpreters per class; medians are quoted")
    ap.add_argument("--classes", nargs="*", help="only these classes")
    args = ap.parse_args(argv)
    rows = run(args.runs, args.classes)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
