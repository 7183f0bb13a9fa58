#!/usr/bin/env python3
"""DeepSeek V3 against the `tokenizers` package, measured in the same run.

Builds nothing: run `make bench` first. Times the peer's load of the published DeepSeek V3
definition (gzip and JSON included) and its encoding of about one megabyte of mixed text,
runs druvo_tokenizers2_bench on the same text, and prints each measurement with the
ratio druvo / peer (below 1 means druvo is faster). The first builds of the other
families are printed as measured, against the 300 ms target.

Usage: bench/tokenizers2/run_tokenizers2_bench.py [--bench PATH] [--peer PATH]
"""

import argparse
import gzip
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from summary import Row  # noqa: E402

from test_deepseek_crosscheck import find_reference, mixed_text  # noqa: E402


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run(bench=ROOT / "build/bench/bench/tokenizers2/druvo_tokenizers2_bench", peer_path=None):
    """Prints the measurements and returns the summary rows (ratio: the peer's time over
    druvo's)."""
    import tokenizers

    reference = peer_path or find_reference()
    if reference is None:
        sys.exit("deepseek_v3.tokenizer.json.gz not found; pass --peer")
    packed = reference.read_bytes()
    text = mixed_text(1 << 20, seed=7)

    peer_load = best_of(3, lambda: tokenizers.Tokenizer.from_str(gzip.decompress(packed).decode("utf-8")))
    peer = tokenizers.Tokenizer.from_str(gzip.decompress(packed).decode("utf-8"))
    peer_encode = best_of(5, lambda: peer.encode(text, add_special_tokens=False))

    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        f.write(text.encode("utf-8"))
        f.flush()
        run = subprocess.run(
            [str(bench), "--benchmark_format=json"],
            capture_output=True,
            text=True,
            check=True,
            env={"DRUVO_BENCH_TEXT": f.name},
        )
    results = {b["name"]: b for b in json.loads(run.stdout)["benchmarks"]}

    def seconds(name):
        b = results[name]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        return b["real_time"] * scale

    size = len(text.encode("utf-8"))
    build = seconds("BM_BuildDeepSeek/0/iterations:3/real_time")
    encode = seconds("BM_EncodeDeepSeekV3/real_time")
    print(f"DeepSeek V3 first build:   druvo {build * 1e3:7.1f} ms  tokenizers load {peer_load * 1e3:7.1f} ms"
          f"  ratio {build / peer_load:5.2f}")
    print(f"DeepSeek V3 encode {size / 1e6:.1f} MB: druvo {size / encode / 1e6:6.1f} MB/s  tokenizers"
          f" {size / peer_encode / 1e6:6.1f} MB/s  ratio {encode / peer_encode:5.2f}")
    for name, b in results.items():
        if name.startswith("BM_Build"):
            label = b.get("label", "")
            print(f"  {name.split('/')[0]:<18} {label:<12} {seconds(name) * 1e3:7.1f} ms"
                  f"  ({b['of_300ms']:.2f} of 300 ms)")
    return [
        Row("DeepSeek V3 (C++)", "build vs load of tokenizer.json", "vs tokenizers", peer_load / build, "x"),
        Row("DeepSeek V3 (C++)", f"encode {size / 1e6:.1f} MB mixed text", "vs tokenizers", peer_encode / encode, "x"),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", type=Path, default=ROOT / "build/bench/bench/tokenizers2/druvo_tokenizers2_bench")
    parser.add_argument("--peer", type=Path, default=None, help="deepseek_v3.tokenizer.json.gz")
    args = parser.parse_args()
    run(args.bench, args.peer)


if __name__ == "__main__":
    main()
