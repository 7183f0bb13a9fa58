"""Runs every benchmark against its peers and prints one summary table (`make bench`).

    python3 bench/run_all.py [--quick] [--only NAME ...]

Expects the package installed (PYTHONPATH may point at a --target install), the C++
benchmarks built in build/bench, and the peers installed by `scripts/bootstrap --bench`.
Each benchmark prints its own details first; the summary table then holds every row, a
ratio being ours over the peer's speed measured in the same run. A benchmark is a
function returning summary rows (bench/summary.py); add one to BENCHMARKS to give the
table new rows. --quick runs fewer rounds, for a first look.

Exit status 1 when a benchmark failed (for instance ids that differ from a peer's); a
goal not met is shown in the table, not in the exit status.
"""

from __future__ import annotations

import argparse
import sys
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "json"))
sys.path.insert(0, str(HERE / "tokenizers2"))

from summary import format_table  # noqa: E402


def o200k_encode(quick):
    import o200k_encode_bench

    return o200k_encode_bench.run(rounds=5 if quick else 15)


def peer_encode(quick):
    import peer_encode_bench

    return peer_encode_bench.run(rounds=2 if quick else 5)


def repetitive_encode(quick):
    import repetitive_encode_bench

    return repetitive_encode_bench.run(timeout=2.0 if quick else 4.0)


def tokenizer_startup(quick):
    import tokenizer_startup_bench

    return tokenizer_startup_bench.run(runs=1 if quick else 3)


def tokenizer_classes(quick):
    import tokenizer_classes_bench

    return tokenizer_classes_bench.run(scale=0.25 if quick else 1.0)


def json_module(quick):
    import run_json_bench

    return run_json_bench.run(iterations=5 if quick else 30)


def render(quick):
    import render_bench

    return render_bench.run(rounds=5 if quick else 11)


def parse(quick):
    import parse_bench

    return parse_bench.run(rounds=3 if quick else 7)


def v4_recovery(quick):
    import v4_recovery_bench

    return v4_recovery_bench.run(rounds=1 if quick else 3)


def scaleout(quick):
    import scaleout_bench

    return scaleout_bench.run(rounds=2 if quick else 5)


def deepseek_cpp(quick):
    import run_tokenizers2_bench

    return run_tokenizers2_bench.run()


# (name, function): each prints its details and returns its summary rows.
BENCHMARKS = [
    ("o200k_encode", o200k_encode),
    ("peer_encode", peer_encode),
    ("repetitive_encode", repetitive_encode),
    ("tokenizer_startup", tokenizer_startup),
    ("tokenizer_classes", tokenizer_classes),
    ("json", json_module),
    ("deepseek_cpp", deepseek_cpp),
    ("render", render),
    ("parse", parse),
    ("v4_recovery", v4_recovery),
    ("scaleout", scaleout),
]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    ap.add_argument("--only", nargs="*", choices=[name for name, _ in BENCHMARKS], help="run only these")
    args = ap.parse_args(argv)

    rows = []
    failed = []
    for name, bench in BENCHMARKS:
        if args.only and name not in args.only:
            continue
        print(f"\n=== {name}")
        sys.stdout.flush()
        try:
            rows.extend(bench(args.quick))
        except (Exception, SystemExit) as e:  # noqa: BLE001  (one failure must not hide the others)
            failed.append(name)
            print(f"{name} failed: {e!r}")
            traceback.print_exc()
    print("\n=== summary (ratio: ours over the peer's speed in the same run; medians unless noted)")
    print(format_table(rows))
    if failed:
        print("\nfailed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
