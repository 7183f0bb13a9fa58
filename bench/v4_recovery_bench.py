"""DeepSeek V4 tool-call recovery on a long malformed call: time per element at N elements.

    python3 bench/v4_recovery_bench.py [--rounds N]

A model caught in a loop writes a call that never closes: a short reasoning, "</think>",
a sentence, the tool-call block start, an invoke element for get_weather and then N
parameter elements `<parameter name="x">` that are never closed, then the
end-of-sentence token. The strict parse rejects it and the recovery rebuilds the call
(get_weather without arguments). The sampled tokens (about 5 per element) go through
`parse_tokens` of the parser that the default `DeepSeekV4()` renderer hands out, for N
= 8,000, 16,000 and 32,000 (about 160,000 tokens). The quoted figures are medians over
the rounds of the time per element; the row held against a goal is the time per element
at 32,000 over that at 8,000. Goal: at most 1.5 (the recovery grows linearly; reading
the rest of the text once per element would make it 4).
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from summary import Row, format_table  # noqa: E402

AREA = "DeepSeek V4 recovery"
GOAL = 1.5
SIZES = (8_000, 16_000, 32_000)
ELEMENT = '<parameter name="x">'


def malformed_reply(tokenizer, n):
    """The sampled tokens of the looping call with n unclosed parameter elements."""
    reasoning = tokenizer.encode_ordinary("The user wants the weather. I will call the tool.")
    answer = tokenizer.encode_ordinary(
        'Let me check.\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name="get_weather">\n' + ELEMENT * n
    )
    return reasoning + [tokenizer.encode_special("</think>")] + answer + [tokenizer.encode_special("end_of_sentence")]


def run(rounds=3):
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    from druvo_renderers.chat import Author, AuthorKind, InvokeTool, Message, Text
    from druvo_renderers.renderers import DeepSeekV4

    renderer = DeepSeekV4()
    history = [Message(Text("What is the weather in Paris?"), Author(AuthorKind.User))]
    replies = {n: malformed_reply(renderer.tokenizer, n) for n in SIZES}

    per_element = {n: [] for n in SIZES}
    for r in range(rounds):
        for n in SIZES if r % 2 == 0 else SIZES[::-1]:
            _, parser = renderer.render_for_completion(history)
            start = time.perf_counter()
            messages = parser.parse_tokens(replies[n])
            per_element[n].append((time.perf_counter() - start) / n)
            calls = [m.content for m in messages if isinstance(m.content, InvokeTool)]
            if [(c.name, list(c.args)) for c in calls] != [("get_weather", [])]:
                raise SystemExit(f"N={n}: the recovery gave {calls!r}, not get_weather without arguments")

    print(f"\n{AREA}: parse_tokens of a call with N unclosed parameter elements (median of {rounds} rounds)")
    print(f"  {'N':>7} {'tokens':>8} {'total ms':>9} {'us/element':>11}")
    rows = []
    for n in SIZES:
        median = statistics.median(per_element[n])
        print(f"  {n:>7} {len(replies[n]):>8} {median * n * 1e3:>9.1f} {median * 1e6:>11.3f}")
        rows.append(Row(AREA, f"N={n:,} unclosed elements", "time per element", median * 1e6, "us",
                        low=min(per_element[n]) * 1e6, high=max(per_element[n]) * 1e6))
    small, big = SIZES[0], SIZES[-1]
    ratios = [b / s for b, s in zip(per_element[big], per_element[small])]
    print(f"  time per element at {big:,} over {small:,}: {statistics.median(ratios):.2f}")
    rows.append(Row(AREA, f"N={big:,} over N={small:,}", "time per element", statistics.median(ratios), "ratio", GOAL,
                    min(ratios), max(ratios)))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3, help="timing rounds; medians are quoted")
    args = ap.parse_args(argv)
    rows = run(args.rounds)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
