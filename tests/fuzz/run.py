"""Runs the fuzz targets, each in a child process.

    python3 tests/fuzz/run.py                      # every target, the bounded budget
    python3 tests/fuzz/run.py --scale 50 --seed 7  # longer (make fuzz)
    python3 tests/fuzz/run.py --list
    python3 tests/fuzz/run.py --replay parse_tokens_v0 saved.pickle

Findings are printed with their input and saved (as pickles) under --crash-dir; a crash
is shrunk in fresh children before it is reported when --minimize is given. The exit
status is 1 when any target has a finding.
"""

from __future__ import annotations

import argparse
import os
import pickle
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

# Inputs per target in the bounded run (make test), before the target's cost divides
# them: fixed, so that the run is the same every time.
BOUNDED_EXAMPLES = 6000


def target_names() -> list[str]:
    import targets

    return [t.name for t in targets.all_targets()]


def plan(names: list[str], scale: float, seed: int) -> list[tuple[str, int, int]]:
    import targets

    costs = {t.name: t.cost for t in targets.all_targets()}
    return [(n, max(20, int(BOUNDED_EXAMPLES * scale / costs[n])), seed) for n in names]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("targets", nargs="*", help="target names (default: all)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiply the bounded budget")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    parser.add_argument("--crash-dir", type=Path, default=Path("build/fuzz-findings"))
    parser.add_argument("--hang-seconds", type=float, default=harness.DEFAULT_HANG_SECONDS)
    parser.add_argument("--minimize", action="store_true", help="shrink crashing inputs in fresh children")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--replay", nargs=2, metavar=("TARGET", "PICKLE"))
    # The child's side.
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--examples", type=int, default=100, help=argparse.SUPPRESS)
    parser.add_argument("--workdir", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--input", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        return harness.worker_main(args.worker, args.examples, args.seed, args.workdir, args.input)
    if args.list:
        print("\n".join(target_names()))
        return 0
    if args.replay:
        outcome = harness.replay(args.replay[0], Path(args.replay[1]), args.crash_dir, args.hang_seconds)
        print(outcome.describe())
        return 0 if outcome.ok else 1

    names = args.targets or target_names()
    started = time.monotonic()
    outcomes = harness.run_targets(plan(names, args.scale, args.seed), args.jobs, args.crash_dir, args.hang_seconds,
                                   on_outcome=lambda o: print(o.describe(), flush=True))
    failed = [o for o in outcomes if not o.ok]
    if args.minimize:
        for outcome in failed:
            if outcome.kind in ("crash", "hang") and outcome.input_path is not None:
                value = pickle.loads(outcome.input_path.read_bytes())
                def same(o, first=outcome):
                    return o.kind == first.kind and o.message == first.message

                smallest = harness.minimize(outcome.target, value, same, args.crash_dir, args.hang_seconds)
                path = outcome.input_path.with_suffix(".min.pickle")
                path.write_bytes(pickle.dumps(smallest))
                print(f"{outcome.target}: smallest {outcome.kind} input {smallest!r} (saved {path})")
    total = sum(o.inputs for o in outcomes)
    print(f"{len(outcomes) - len(failed)} passed, {len(failed)} failed ({total} inputs, "
          f"{time.monotonic() - started:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
