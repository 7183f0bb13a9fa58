"""`encode_ordinary` time per byte on repetitive text that is no token, at two sizes.

    python3 bench/repetitive_encode_bench.py [--timeout S] [--sizes BYTES ...] [--only CLASS ...]

Each of the 16 tokenizer classes of druvo_renderers.tokenizers encodes `" zxqv" * n`,
`"x's" * n` and `"a'b" * n` (a short piece repeated, whose repetition is no token) at
100 KB and 2 MB (--sizes, in bytes), and the time per byte is printed for each size. Encoding that is linear in the input takes about the same time per byte at
both sizes; "growth" is the time per byte at the largest size over the smallest, about 1
when linear and about the size ratio (20) when quadratic.

Every case runs in a child process forked from this one (the tokenizer is built here,
once per class), so that a case whose first call is still running after --timeout
seconds can be ended; its time per byte (the process time it had used, over the size) and
growth are then printed as lower bounds, marked ">". Times are the child's process time
(steady when other work shares the machine). A case whose calls take under 0.3 s is repeated, up to seven
calls, and its fastest call counts.
The summary holds one row per class: its largest growth over the three inputs, with the
goal of at most 3 (linear, with room for noise and for the larger output at 2 MB, which
gives linear encoders a growth of about 1.5 here); where a case was ended, the growth is a
lower bound, which fails the goal when above it and leaves it open ("?") otherwise.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from summary import Row, format_table  # noqa: E402

AREA = "encode_ordinary of repeated non-token pieces"
PIECES = (" zxqv", "x's", "a'b")
SIZES = (100_000, 2_000_000)
GOAL_GROWTH = 3.0
REPEAT_BELOW = 0.3  # seconds: a first call faster than this is repeated
MAX_CALLS = 7


def classes():
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    import druvo_renderers.tokenizers as T

    return [name for name in T.__all__ if name != "Tokenizer"]


def _case(tokenizer, text, conn):
    """In the child: sends the time of the first call, then that of the fastest of up to
    MAX_CALLS calls (more than one only when the first is fast)."""
    best = float("inf")
    spent = 0.0
    for call in range(MAX_CALLS):
        start = time.process_time()
        tokenizer.encode_ordinary(text)
        elapsed = time.process_time() - start
        if call == 0:
            conn.send(elapsed)
        best = min(best, elapsed)
        spent += elapsed
        if spent >= REPEAT_BELOW:
            break
    conn.send(best)
    conn.close()


def cpu_seconds(pid):
    """Process time a running process has used so far (Linux /proc)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def time_case(tokenizer, text, timeout):
    """(seconds, ended): the fastest call's process time; or, when the first call is still
    running after `timeout` seconds, the process time it had used when it was ended."""
    ctx = multiprocessing.get_context("fork")
    receive, send = ctx.Pipe(duplex=False)
    child = ctx.Process(target=_case, args=(tokenizer, text, send))
    child.start()
    send.close()
    if receive.poll(timeout):
        receive.recv()
        result = (receive.recv(), False)  # the repeats take at most about REPEAT_BELOW more
    else:
        result = (cpu_seconds(child.pid), True)
        child.terminate()
    child.join()
    receive.close()
    return result


def run(timeout=3.0, sizes=SIZES, only=None):
    """Prints the table and returns one summary row per tokenizer class."""
    import druvo_renderers.tokenizers as T

    sizes = sorted(sizes)
    texts = {(piece, size): piece * (size // len(piece)) for piece in PIECES for size in sizes}
    names = [n for n in classes() if not only or n in only]
    size_label = {s: f"{s / 1e6:g} MB" if s >= 1_000_000 else f"{s / 1e3:g} KB" for s in sizes}
    print(f"\n{AREA}: ns per byte at {', '.join(size_label[s] for s in sizes)} "
          f"(a case is ended after {timeout:g} s); growth = ns/byte at {size_label[sizes[-1]]} "
          f"over {size_label[sizes[0]]} (1: linear, {sizes[-1] / sizes[0]:g}: quadratic)")
    head = f"  {'class':24}"
    for piece in PIECES:
        head += " | " + " ".join(f"{size_label[s]:>9}" for s in sizes) + f" {'growth':>7}"
    print(head + "   inputs: " + ", ".join(f"{p!r} * n" for p in PIECES))
    rows = []
    started = time.perf_counter()
    for name in names:
        with warnings.catch_warnings():
            # GLM and Kimi warn that they are built on a stand-in vocabulary.
            warnings.simplefilter("ignore", RuntimeWarning)
            tokenizer = getattr(T, name)()
        line = f"  {name:24}"
        growths = []  # (growth, whether it is only a lower bound)
        for piece in PIECES:
            per_byte = {}
            for size in sizes:
                text = texts[piece, size]
                seconds, ended = time_case(tokenizer, text, timeout)
                per_byte[size] = (1e9 * seconds / len(text.encode("utf-8")), ended)
            cells = [(">" if bound else "") + f"{ns:.0f}" for ns, bound in per_byte.values()]
            line += " | " + " ".join(f"{c:>9}" for c in cells)
            (small, small_bound), (large, large_bound) = per_byte[sizes[0]], per_byte[sizes[-1]]
            if small_bound:
                line += f" {'?':>7}"
                growths.append((0.0, True))
                continue
            growth = large / small
            line += f" {('>' if large_bound else '') + f'{growth:.1f}':>7}"
            growths.append((growth, large_bound))
        print(line)
        sys.stdout.flush()
        del tokenizer
        # The largest growth of the three inputs; where one is only a lower bound, so is it.
        worst = max(g for g, _ in growths)
        bound = any(b for _, b in growths)
        note = f"a case ran past {timeout:g} s" if bound else ""
        rows.append(Row(AREA, name, f"ns/byte {size_label[sizes[-1]]} over {size_label[sizes[0]]}, worst input",
                        worst, "ratio", GOAL_GROWTH, note=note, bound=bound))
    print(f"  ({time.perf_counter() - started:.0f} s)")
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--timeout", type=float, default=3.0, help="seconds after which a case is ended")
    ap.add_argument("--sizes", type=int, nargs="+", default=list(SIZES), help="input sizes in bytes")
    ap.add_argument("--only", nargs="*", help="only these tokenizer classes")
    args = ap.parse_args(argv)
    rows = run(args.timeout, args.sizes, args.only)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
