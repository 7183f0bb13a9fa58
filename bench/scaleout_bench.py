"""Rendering 10,000 conversations for SFT in one process and on a process pool over all cores.

    python3 bench/scaleout_bench.py [--rounds N] [--conversations N] [--workers N]

Uses the pattern of examples/parallel_sft.py: `Qwen3()` built once and sent to every
worker through the pool's initializer (it pickles as its class and options), the
conversations sent in chunks as plain data and turned into messages in the worker,
each worker returning the examples' token ids and loss weights as arrays. The
conversations (bench/conversations.py) are a system prompt, declared tools, and one
round of a user question, reasoning with one to three tool calls, their results and a
reasoned answer (4 to 6 turns, about 1,000 tokens each).

The pool is started and warmed up (one untimed pass, so that every worker has built its
tokenizer) before the rounds; its start-up time is printed apart. Each round renders all
conversations once in this process and once on the pool, in alternating order, and the
results are checked equal. The speed-up is the median over the rounds of the one-process
time over the pool time. Goal: at least 0.7 x the usable cores (os.sched_getaffinity).
The machine may be shared: the load average before and after is printed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))

import conversations  # noqa: E402
from summary import Row, format_table  # noqa: E402

AREA = "scale-out render_for_sft"
GOAL_PER_CORE = 0.7


def stored_conversations(count):
    """The conversations as plain turn lists, as they would come from storage."""
    return [conversations.conversation(seed, (1 + seed % 3,)) for seed in range(count)]


def run(rounds=5, count=10_000, workers=None):
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    import parallel_sft
    from druvo_renderers.renderers import Qwen3

    cores = len(os.sched_getaffinity(0))
    workers = workers or cores
    print(f"\n{AREA}: {count} conversations; {os.cpu_count()} cores, {cores} usable; {workers} workers; "
          f"load average {os.getloadavg()[0]:.1f}")
    renderer = Qwen3()
    stored = stored_conversations(count)
    to_messages = conversations.tool_conversation_messages

    start = time.perf_counter()
    pool = parallel_sft.start_pool(renderer, to_messages, workers)
    try:
        expected = parallel_sft.render_for_sft_in_parallel(pool, stored)
        print(f"  pool start and first pass: {time.perf_counter() - start:.2f} s; "
              f"{sum(len(ids) for ids, _ in expected) / count:.0f} tokens per conversation")
        serial, parallel = [], []
        for r in range(rounds):
            steps = [("serial", serial), ("parallel", parallel)]
            for kind, times in (steps if r % 2 == 0 else steps[::-1]):
                start = time.perf_counter()
                if kind == "serial":
                    got = parallel_sft.render_chunk(renderer, to_messages, stored)
                else:
                    got = parallel_sft.render_for_sft_in_parallel(pool, stored)
                times.append(time.perf_counter() - start)
                if got != expected:
                    raise SystemExit(f"{kind} rendering gave other examples")
    finally:
        pool.shutdown()
    speedups = [s / p for s, p in zip(serial, parallel)]
    one, many = statistics.median(serial), statistics.median(parallel)
    print(f"  one process {one:.2f} s ({count / one:.0f} conversations/s), {workers} workers {many:.2f} s "
          f"({count / many:.0f} conversations/s): {statistics.median(speedups):.2f}x; "
          f"load average after {os.getloadavg()[0]:.1f}")
    return [Row(AREA, f"{count} conversations, {workers} workers ({cores} cores)", "vs one process",
                statistics.median(speedups), "x", GOAL_PER_CORE * cores, min(speedups), max(speedups))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5, help="timing rounds; medians are quoted")
    ap.add_argument("--conversations", type=int, default=10_000)
    ap.add_argument("--workers", type=int, default=None, help="worker processes (default: all usable cores)")
    args = ap.parse_args(argv)
    rows = run(args.rounds, args.conversations, args.workers)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
