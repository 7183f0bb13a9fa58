"""Rendering a JSON Lines data set for SFT in one process and on a process pool over all
cores.

    python3 bench/scaleout_bench.py [--rounds N] [--conversations N] [--workers N]

Uses the pattern of examples/parallel_sft.py: `Qwen3()` built once, the pool's workers
forked with it, each worker reading its own shards of the file (byte ranges at line
starts, four per worker) and writing their token ids, loss weights and offsets as .npy
files; the parent sends shard names and gets back counts. The one-process run does the
same job: it reads, renders and writes every shard in turn. The conversations
(bench/conversations.py) are a system prompt, declared tools, and one round of a user
question, reasoning with one to three tool calls, their results and a reasoned answer
(4 to 6 turns, about 1,000 tokens each), stored one per line as their turns in JSON.

Each round renders the data set once in one process and once on a pool started for the
round (the pool's start and shut-down are timed with it), in alternating order, and
checks that both wrote the same arrays. The speed-up is the median over the rounds of
the one-process time over the pool time. Goal: at least 0.7 x the usable cores
(os.sched_getaffinity), 5.6x on 8 cores: a forked pool starts in milliseconds and the
parent moves no conversations, so the speed-up follows the cores; the 0.3 left per core
is for the memory the workers share, the last shard's tail and the pool's start.

The rounds run in a fresh interpreter (this file with --measure): the workers are forked,
and a process that has run other benchmarks may hold threads of their libraries, which a
fork must not copy mid-work. The machine may be shared: the load average before and
after is printed.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))

from summary import Row, format_table  # noqa: E402

AREA = "scale-out render_for_sft"
GOAL_PER_CORE = 0.7
SHARDS_PER_WORKER = 4


def stored_conversations(count):
    """The conversations as plain turn lists, as they would come from storage."""
    import conversations

    return (conversations.conversation(seed, (1 + seed % 3,)) for seed in range(count))


def measure(rounds, count, workers):
    """The timed rounds, in this process; returns the times and counts as plain data."""
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    import conversations
    import parallel_sft
    from druvo_renderers.renderers import Qwen3

    renderer = Qwen3()
    to_messages = conversations.tool_conversation_messages
    serial, parallel = [], []
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "conversations.jsonl"
        parallel_sft.write_jsonl(data, stored_conversations(count))
        shards = parallel_sft.plan_shards(data, workers * SHARDS_PER_WORKER)
        expected = parallel_sft.render_shards(renderer, to_messages, shards, Path(tmp) / "expected")
        for r in range(rounds):
            steps = [("serial", serial), ("parallel", parallel)]
            for kind, times in (steps if r % 2 == 0 else steps[::-1]):
                out = Path(tmp) / f"{kind}-{r}"
                start = time.perf_counter()
                if kind == "serial":
                    got = parallel_sft.render_shards(renderer, to_messages, shards, out)
                else:
                    with parallel_sft.start_pool(renderer, to_messages, workers) as pool:
                        got = parallel_sft.render_shards_in_parallel(pool, shards, out)
                times.append(time.perf_counter() - start)
                if not parallel_sft.same_outputs(got, expected):
                    raise SystemExit(f"{kind} rendering wrote other arrays")
                for o in got:
                    for name in parallel_sft.OUTPUT_ARRAYS:
                        os.unlink(Path(o.folder) / f"{name}.npy")
    return {"serial": serial, "parallel": parallel, "shards": len(shards),
            "examples": sum(o.examples for o in expected), "tokens": sum(o.tokens for o in expected)}


def run(rounds=5, count=10_000, workers=None):
    cores = len(os.sched_getaffinity(0))
    workers = workers or cores
    print(f"\n{AREA}: {count} conversations; {os.cpu_count()} cores, {cores} usable; {workers} workers; "
          f"load average {os.getloadavg()[0]:.1f}")
    job = [sys.executable, str(Path(__file__).resolve()), "--measure", "--rounds", str(rounds),
           "--conversations", str(count), "--workers", str(workers)]
    proc = subprocess.run(job, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"the measuring process failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    serial, parallel = result["serial"], result["parallel"]
    speedups = [s / p for s, p in zip(serial, parallel)]
    one, many = statistics.median(serial), statistics.median(parallel)
    print(f"  {result['shards']} shards, {result['examples']} examples, "
          f"{result['tokens'] / count:.0f} tokens per conversation")
    print(f"  one process {one:.2f} s ({count / one:.0f} conversations/s), {workers} workers {many:.2f} s "
          f"with the pool's start ({count / many:.0f} conversations/s): {statistics.median(speedups):.2f}x; "
          f"load average after {os.getloadavg()[0]:.1f}")
    return [Row(AREA, f"{count} conversations, {workers} workers ({cores} cores)", "vs one process",
                statistics.median(speedups), "x", GOAL_PER_CORE * cores, min(speedups), max(speedups))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5, help="timing rounds; medians are quoted")
    ap.add_argument("--conversations", type=int, default=10_000)
    ap.add_argument("--workers", type=int, default=None, help="worker processes (default: all usable cores)")
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.measure:
        print(json.dumps(measure(args.rounds, args.conversations, args.workers)))
        return 0
    rows = run(args.rounds, args.conversations, args.workers)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
