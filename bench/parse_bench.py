"""`parse_tokens` on long sampled replies: time per token at 100k tokens against 1k.

    python3 bench/parse_bench.py [--rounds N]

For every parser class (the renderer that makes it in brackets): `_Qwen3Parser`
(Qwen3), `_KimiParser` (KimiK2), `_DeepSeekParser` of the V3 family (DeepSeekV3) and of
the V4 family (DeepSeekV4), the DRUVOv0 `Parser` (Renderer on the o200k tokenizer), and
`_GlmParser` (Glm52) and `_HarmonyParser` (GptOss) when the package has those renderers.

A reply is what a model samples after a completion prompt: long reasoning, long answer
text and many tool calls (with the bench/conversations.py tools), made from the format's
own rendering: the SFT example of the conversation with the reply, less the completion
prompt of the conversation without it. Replies are scaled to about 1,000 and about
100,000 tokens with the same mix. The 1k case parses 100 different replies in turn and
the 100k case one, so that both parse about 100,000 tokens per round and neither gets a
warm cache from parsing the same few tokens again. Each round times both (in turns);
the quoted figures are medians: tokens per second at each size and the ratio of the time
per token at 100k to that at 1k. Goal: at most 1.5 (parsing grows linearly).
"""

from __future__ import annotations

import argparse
import gc
import json
import random
import statistics
import sys
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import conversations  # noqa: E402
from summary import Row, format_table  # noqa: E402

AREA = "parse_tokens"
GOAL = 1.5
SMALL, BIG = 1_000, 100_000
SMALL_REPLIES = 100


def parser_renderers():
    """(parser class name, renderer label, renderer) of every parser class available."""
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    import druvo_renderers.renderers as R
    from druvo_renderers.tokenizers import O200kBaseChatTokenizer
    from druvo_renderers.v0 import Renderer

    wanted = [
        ("_Qwen3Parser", "Qwen3"),
        ("_KimiParser", "KimiK2"),
        ("_DeepSeekParser V3", "DeepSeekV3"),
        ("_DeepSeekParser V4", "DeepSeekV4"),
        ("_GlmParser", "Glm52"),
        ("_HarmonyParser", "GptOss"),
    ]
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # stand-in vocabularies warn once
        for parser, name in wanted:
            cls = getattr(R, name, None)
            if cls is None:
                print(f"  {name} is not in this build: {parser} left out")
                continue
            out.append((parser, name, cls()))
        out.append(("Parser (DRUVOv0)", "Renderer", Renderer(O200kBaseChatTokenizer())))
    return out


def reply(scale, rng, with_ids):
    """A model reply: reasoning and text of 8 x scale sentences each, 2 x scale tool calls."""
    from druvo_renderers.chat import Author, AuthorKind, InvokeTool, Message, StructuredToolCall, Text, Thinking, ToolArg

    def model(content):
        return Message(content, Author(AuthorKind.Model))

    out = [model(Thinking(conversations.prose(rng, 8 * scale))), model(Text(conversations.prose(rng, 8 * scale)))]
    names = [t["name"] for t in conversations.TOOLS]
    for i in range(2 * scale):
        name = rng.choice(names)
        args = [ToolArg(k, json.dumps(v)) for k, v in conversations.tool_arguments(rng, name).items()]
        call_id = f"functions.{name}:{i}" if with_ids else None
        out.append(model(InvokeTool(StructuredToolCall(name, args, tool_call_id=call_id))))
    return out


def ids_of(spans):
    return [t for s in spans for t in s.span.int_tokens]


def sample(renderer, scale, seed):
    """(parser, sampled tokens, tool calls in the reply) of one reply."""
    turns = [("system", "You are a careful assistant with tools."), ("user", "Please check everything.")]
    errors = []
    for tools in (conversations.TOOLS, None):
        for with_ids in (True, False):
            history = conversations.our_messages(turns, tools)
            answer = reply(scale, random.Random(seed), with_ids)
            try:
                spans, parser = renderer.render_for_completion(history)
                example = renderer.render_for_sft(history + answer)[-1]
            except ValueError as e:  # a format without tool declarations, or without ids
                errors.append(str(e)[:80])
                continue
            prompt, ids = ids_of(spans), ids_of(example.input_token_spans)
            if ids[: len(prompt)] != prompt:
                raise SystemExit(f"{type(renderer).__name__}: the completion prompt is not a prefix of the SFT example")
            return parser, ids[len(prompt):], 2 * scale
    raise SystemExit(f"{type(renderer).__name__}: no reply renders: {errors}")


def check(parser, tokens, calls, label):
    messages = parser.parse_tokens(tokens)
    found = sum(type(m.content).__name__ == "InvokeTool" for m in messages)
    if found != calls:
        raise SystemExit(f"{label}: parsed {found} tool calls of {calls}")


def time_parse(samples):
    start = time.perf_counter()
    for parser, tokens, _ in samples:
        parser.parse_tokens(tokens)
    return time.perf_counter() - start


def run(rounds=7):
    rows = []
    print(f"\n{AREA}: tokens per second (median of {rounds} rounds) and time per token at 100k over 1k")
    print(f"  {'parser class':20} {'renderer':11} {'1k Mtok/s':>10} {'100k Mtok/s':>12} {'100k/1k':>8}")
    gc_was_enabled = gc.isenabled()
    for parser_name, label, renderer in parser_renderers():
        _, one, _ = sample(renderer, 1, 0)
        per_scale = len(one)
        small = [sample(renderer, max(1, round(SMALL / per_scale)), seed) for seed in range(SMALL_REPLIES)]
        big = [sample(renderer, max(1, round(BIG / per_scale)), 1000)]
        for parser, tokens, calls in small[:3] + big:
            check(parser, tokens, calls, label)
        n_small = sum(len(t) for _, t, _ in small)
        n_big = sum(len(t) for _, t, _ in big)
        per_small, per_big = [], []
        gc.disable()
        try:
            for r in range(rounds):
                pair = [(small, n_small, per_small), (big, n_big, per_big)]
                for samples, n, out in (pair if r % 2 == 0 else pair[::-1]):
                    out.append(time_parse(samples) / n)
        finally:
            if gc_was_enabled:
                gc.enable()
        ratios = [b / s for b, s in zip(per_big, per_small)]
        speed_small = 1 / statistics.median(per_small) / 1e6
        speed_big = 1 / statistics.median(per_big) / 1e6
        print(f"  {parser_name:20} {label:11} {speed_small:10.2f} {speed_big:12.2f} {statistics.median(ratios):8.2f}"
              f"   ({n_small // len(small)} and {n_big} tokens per reply)")
        case = f"{parser_name} ({label})"
        rows.append(Row(AREA, case, "100k/1k time per token", statistics.median(ratios), "ratio", GOAL,
                        min(ratios), max(ratios)))
        rows.append(Row(AREA, case, "speed at 100k", speed_big, "Mtok/s"))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=7, help="timing rounds; medians are quoted")
    args = ap.parse_args(argv)
    rows = run(args.rounds)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
