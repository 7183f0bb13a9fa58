"""Rendering tool-using conversations, against the published chat templates (transformers; jinja2 + tokenizers).

    python3 bench/render_bench.py [--rounds N]

The conversation (bench/conversations.py, seed 1) is a system prompt and 20 turns: four
rounds of a user question, a model turn that reasons and calls one to three tools, the
tools' results and a model turn that reasons and answers (about 3,000 tokens). It is
rendered with `Qwen3()` (tools declared) and `DeepSeekV3()` (whose format declares no
tools), and by the peer: `transformers`' `PreTrainedTokenizerFast` built offline from the
same published tokenizer file (peers/{qwen3,deepseek_v3}.tokenizer.json.gz) with the
published chat template (peers/*.chat_template.jinja) and `apply_chat_template(...,
tokenize=True)`.

- completion: ours `render_for_completion` (prompt spans and a parser) of the first 19
  turns; the peer `apply_chat_template(turns, add_generation_prompt=True, tokenize=True)`.
- sft: ours `render_for_sft` of all 20 turns (training examples with per-token loss
  weights). Neither template marks the assistant's text with `{% generation %}`, so
  `return_assistant_tokens_mask` gives nothing; the peer does what a user of
  transformers does instead: renders and tokenizes the whole conversation, and for each
  assistant turn the conversation before it (with the generation prompt) and up to it,
  and sets the loss mask on the tokens between the two lengths (17 template renders).

The outputs are of the same conversation but not token for token the same: the
renderers' rules differ from the templates in places (tests/python/*template* list
them; the DeepSeek V3 template drops reasoning, for instance), and ours splits SFT
examples where the rendered history changes. Token counts of both are printed.

Short conversations: ours `render_for_completion` of 16 one-round conversations (seeds
1-16: a system prompt, a question, a model turn that reasons and calls one tool, and the
tool's result; about 1,300 characters of text each, Qwen3 with the three tools declared)
against two peers on the same published files:

- jinja2 + tokenizers: the template compiled once as transformers compiles it (a sandboxed
  environment with trim_blocks and lstrip_blocks, its `tojson`, `raise_exception` and
  `strftime_now`), `render(messages=..., add_generation_prompt=True)` and
  `tokenizers.Tokenizer.encode(text, add_special_tokens=False).ids` on the published
  tokenizer.json, without transformers in between; its ids are checked equal to
  transformers' for every conversation;
- transformers: `apply_chat_template(..., add_generation_prompt=True, tokenize=True)`, as
  for 20 turns.

Each round times ours and the peer in turn (the order rotating), each for at least
--min-seconds; a ratio is the peer's time per call over ours, and the median over the
rounds is quoted. Goal: at least 20x for each case.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import conversations  # noqa: E402
from summary import format_table, ratio_row  # noqa: E402

AREA = "render 20 turns"
GOAL = 20.0
BOS = {"deepseek_v3": "<｜begin▁of▁sentence｜>"}


def peers_folder():
    for base in (HERE.parent.parent / "shared", HERE.parent.parent.parent / "shared"):
        if (base / "peers").is_dir():
            return base / "peers"
    raise SystemExit("the shared peers folder is not next to the checkout")


def peer_tokenizer(name):
    """The published tokenizer and chat template in transformers, built without the hub."""
    import tokenizers
    from transformers import PreTrainedTokenizerFast

    folder = peers_folder()
    with gzip.open(folder / f"{name}.tokenizer.json.gz", "rt", encoding="utf-8") as f:
        inner = tokenizers.Tokenizer.from_str(f.read())
    template = (folder / f"{name}.chat_template.jinja").read_text(encoding="utf-8")
    extra = {"bos_token": BOS[name]} if name in BOS else {}
    return PreTrainedTokenizerFast(tokenizer_object=inner, chat_template=template, **extra)


def peer_ids(tokenizer, messages, **kwargs):
    return tokenizer.apply_chat_template(messages, tokenize=True, return_dict=True, **kwargs)["input_ids"]


def peer_sft(tokenizer, messages, **kwargs):
    """The tokens of the whole conversation and a loss mask over each assistant turn."""
    ids = peer_ids(tokenizer, messages, **kwargs)
    mask = [0] * len(ids)
    for i, message in enumerate(messages):
        if message["role"] != "assistant":
            continue
        start = len(peer_ids(tokenizer, messages[:i], add_generation_prompt=True, **kwargs))
        end = len(peer_ids(tokenizer, messages[: i + 1], **kwargs))
        mask[start:end] = [1] * (end - start)
    return ids, mask


def cases():
    """(name, ours, peer, our token count, peer token count) for every case."""
    from druvo_renderers.renderers import DeepSeekV3, Qwen3

    turns = conversations.conversation(1)
    out = []
    for label, renderer, peer_name, tools, calls_content in (
        ("Qwen3", Qwen3(), "qwen3", conversations.TOOLS, ""),
        ("DeepSeekV3", DeepSeekV3(), "deepseek_v3", None, None),
    ):
        ours_all = conversations.our_messages(turns, tools)
        ours_prompt = conversations.our_messages(turns[:-1], tools)
        theirs = conversations.template_messages(turns, calls_content)
        kwargs = {"tools": conversations.template_tools(tools)} if tools else {}
        tokenizer = peer_tokenizer(peer_name)

        def ours_completion(r=renderer, m=ours_prompt):
            return r.render_for_completion(m)

        def peer_completion(t=tokenizer, m=theirs[:-1], k=kwargs):
            return peer_ids(t, m, add_generation_prompt=True, **k)

        def ours_sft(r=renderer, m=ours_all):
            return r.render_for_sft(m)

        def peer_training(t=tokenizer, m=theirs, k=kwargs):
            return peer_sft(t, m, **k)

        spans, _ = ours_completion()
        ours_n = sum(len(s.span.int_tokens) for s in spans)
        out.append((f"{label} completion", ours_completion, peer_completion, ours_n, len(peer_completion())))
        examples = ours_sft()
        ours_n = sum(len(e.per_token_loss_weight_unshifted) for e in examples)
        ids, mask = peer_training()
        out.append((f"{label} sft", ours_sft, peer_training, ours_n, len(ids)))
        print(f"  {label}: SFT gives {len(examples)} example(s), {ours_n} tokens in all; "
              f"the peer {len(ids)} tokens, {sum(mask)} of them trained")
    return out


def time_calls(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def calls_for(fn, seconds):
    return max(1, round(seconds / max(time_calls(fn, 1), 1e-7)))


SHORT_AREA = "render short conversation"
SHORT_SEEDS = range(1, 17)


def jinja_template(name):
    """The published chat template compiled with jinja2 alone, in the environment that
    transformers gives a template (so that both render the same text)."""
    import json
    from datetime import datetime

    import jinja2
    import jinja2.ext
    from jinja2.sandbox import ImmutableSandboxedEnvironment

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = lambda fmt: datetime.now().strftime(fmt)
    return env.from_string((peers_folder() / f"{name}.chat_template.jinja").read_text(encoding="utf-8"))


def published_tokenizer(name):
    import tokenizers

    with gzip.open(peers_folder() / f"{name}.tokenizer.json.gz", "rt", encoding="utf-8") as f:
        return tokenizers.Tokenizer.from_str(f.read())


def short_cases(transformers_label, jinja_label):
    """(name, ours, [(peer label, peer)], our tokens, [peer tokens]) for the short
    conversations; raises SystemExit when the jinja2 peer's ids differ from transformers'."""
    from druvo_renderers.renderers import DeepSeekV3, Qwen3

    prompts = [conversations.conversation(seed, (1,))[:-1] for seed in SHORT_SEEDS]
    out = []
    for label, renderer, peer_name, tools, calls_content in (
        ("Qwen3", Qwen3(), "qwen3", conversations.TOOLS, ""),
        ("DeepSeekV3", DeepSeekV3(), "deepseek_v3", None, None),
    ):
        ours_messages = [conversations.our_messages(turns, tools) for turns in prompts]
        theirs = [conversations.template_messages(turns, calls_content) for turns in prompts]
        kwargs = {"tools": conversations.template_tools(tools)} if tools else {}
        context = dict(kwargs, **({"bos_token": BOS[peer_name]} if peer_name in BOS else {}))
        template = jinja_template(peer_name)
        tokenizer = published_tokenizer(peer_name)
        hf = peer_tokenizer(peer_name)

        def ours(r=renderer, ms=ours_messages):
            return [r.render_for_completion(m) for m in ms]

        def jinja(t=template, tok=tokenizer, ms=theirs, c=context):
            return [tok.encode(t.render(messages=m, add_generation_prompt=True, **c), add_special_tokens=False).ids
                    for m in ms]

        def transformers_peer(t=hf, ms=theirs, k=kwargs):
            return [peer_ids(t, m, add_generation_prompt=True, **k) for m in ms]

        jinja_ids, hf_ids = jinja(), transformers_peer()
        if jinja_ids != hf_ids:
            bad = next(i for i, (a, b) in enumerate(zip(jinja_ids, hf_ids)) if a != b)
            raise SystemExit(f"{label}: jinja2 + tokenizers gives other ids than transformers for conversation "
                             f"{SHORT_SEEDS[bad]}")
        ours_n = sum(len(s.span.int_tokens) for spans, _ in ours() for s in spans)
        peer_n = sum(map(len, jinja_ids))
        chars = sum(len(t[1]) if t[0] != "assistant" else len(t[1] or "") + len(t[2] or "")
                    for turns in prompts for t in turns)
        print(f"  {label}: {len(prompts)} conversations, {chars / len(prompts):.0f} characters of text each "
              "(tool calls aside); jinja2 + tokenizers ids equal transformers'")
        out.append((f"{label} completion", ours, [(jinja_label, jinja), (transformers_label, transformers_peer)],
                    ours_n, peer_n))
    return out


def time_rounds(fns, rounds, min_seconds):
    """Times per call of each function, one list per function, the order rotating."""
    counts = [calls_for(fn, min_seconds) for fn in fns]
    times = [[] for _ in fns]
    for r in range(rounds):
        order = list(range(len(fns)))
        order = order[r % len(order):] + order[:r % len(order)]
        for i in order:
            times[i].append(time_calls(fns[i], counts[i]))
    return times


def run(rounds=11, min_seconds=0.1):
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)
    import jinja2
    import tokenizers
    import transformers

    peer_label = f"transformers {transformers.__version__}"
    jinja_label = f"jinja2 {jinja2.__version__} + tokenizers {tokenizers.__version__}"
    print(f"\n{AREA}: ours against {peer_label} apply_chat_template(tokenize=True)")
    rows = []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        chosen = cases()
        print(f"  {'case':22} {'tokens ours/peer':>17} {'ours calls/s':>13} {'peer calls/s':>13} {'ours Mtok/s':>12}")
        for name, ours, peer, ours_n, peer_n in chosen:
            t_ours, t_peer = time_rounds([ours, peer], rounds, min_seconds)
            ours_s, peer_s = statistics.median(t_ours), statistics.median(t_peer)
            print(f"  {name:22} {f'{ours_n}/{peer_n}':>17} {1 / ours_s:13.0f} {1 / peer_s:13.1f} "
                  f"{ours_n / ours_s / 1e6:12.2f}")
            rows.append(ratio_row(AREA, name, peer_label, [p / o for p, o in zip(t_peer, t_ours)], GOAL))

        print(f"\n{SHORT_AREA}: ours render_for_completion against {jinja_label} and {peer_label}")
        short = short_cases(peer_label, jinja_label)
        print(f"  {'case':20} {'tokens ours/peer':>17} {'ours us/conv':>13} "
              + " ".join(f"{label.split(' + ')[0] + ' us/conv':>20} {'ratio':>6}" for label, _ in short[0][2]))
        for name, ours, peers, ours_n, peer_n in short:
            t_ours, *t_peers = time_rounds([ours] + [fn for _, fn in peers], rounds, min_seconds)
            count = len(SHORT_SEEDS)
            line = f"  {name:20} {f'{ours_n}/{peer_n}':>17} {1e6 * statistics.median(t_ours) / count:13.1f}"
            for (label, _), t_peer in zip(peers, t_peers):
                ratios = [p / o for p, o in zip(t_peer, t_ours)]
                line += f" {1e6 * statistics.median(t_peer) / count:20.1f} {statistics.median(ratios):5.1f}x"
                rows.append(ratio_row(SHORT_AREA, name, label, ratios, GOAL))
            print(line)
    finally:
        if gc_was_enabled:
            gc.enable()
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=11, help="timing rounds; medians are quoted")
    ap.add_argument("--min-seconds", type=float, default=0.1, help="least time of each timing")
    args = ap.parse_args(argv)
    rows = run(args.rounds, args.min_seconds)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
