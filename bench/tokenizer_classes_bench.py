"""Encode throughput through the Python API against the peers, in one run.

    python3 bench/tokenizer_classes_bench.py [--scale S] [--repeat N] [--chunk BYTES]

Encodes the corpus of bench/corpus.py with `encode_ordinary` of the installed package's
tokenizers and with the peers, checks that the ids agree, and prints the throughput of
each and the ratio (ours / peer):

- `O200kBaseChatTokenizer` against `tiktoken` (the o200k rank file loaded with
  `tiktoken.load.load_tiktoken_bpe`, the o200k split pattern); target ratio 2;
- `Qwen3Tokenizer` against the `tokenizers` package (the published Qwen3 definition);
  target ratio 3;
- `DeepSeekV3Tokenizer` against the `tokenizers` package (no target).

Each section is measured whole ("bulk") and cut into chat-sized pieces of about
--chunk bytes ("chat"), which adds the cost of one call per piece. A peer that is not
installed, or whose data is missing, is left out.
"""

from __future__ import annotations

import argparse
import gzip
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import corpus  # noqa: E402
from summary import Row  # noqa: E402
from tiktoken_compare import O200K_PATTERN  # noqa: E402


def shared_file(*parts):
    bases = [Path(os.environ["DRUVO_SHARED_DIR"])] if os.environ.get("DRUVO_SHARED_DIR") else []
    bases += [ROOT.parent / "shared", ROOT.parent.parent / "shared"]
    for base in bases:
        if base.joinpath(*parts).is_file():
            return base.joinpath(*parts)
    return None


def chunks(text, size):
    """Pieces of about `size` bytes, cut at line or space boundaries where possible."""
    out, start = [], 0
    while start < len(text):
        end = min(len(text), start + size)
        if end < len(text):
            cut = max(text.rfind("\n", start, end), text.rfind(" ", start, end))
            if cut > start:
                end = cut + 1
        out.append(text[start:end])
        start = end
    return out


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def peers():
    """(label, our tokenizer, peer encode function, target ratio) for each available peer."""
    import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

    import druvo_renderers.tokenizers as T

    out = []
    try:
        import tiktoken
        from tiktoken.load import load_tiktoken_bpe

        vocab = shared_file("vocab", "o200k_base.tiktoken")
        if vocab is None:
            import druvo_renderers

            vocab = Path(druvo_renderers.__file__).parent / "data" / "o200k_base.tiktoken"
        encoding = tiktoken.Encoding(
            name="o200k_base_local",
            pat_str=O200K_PATTERN,
            mergeable_ranks=load_tiktoken_bpe(str(vocab)),
            special_tokens={"<|endoftext|>": 199999},
        )
        out.append(("o200k vs tiktoken", T.O200kBaseChatTokenizer(), encoding.encode_ordinary, 2.0))
    except ImportError:
        print("tiktoken is not installed: o200k left out")
    try:
        from tokenizers import Tokenizer

        for peer, cls, target in [("qwen3", "Qwen3Tokenizer", 3.0), ("deepseek_v3", "DeepSeekV3Tokenizer", None)]:
            path = shared_file("peers", f"{peer}.tokenizer.json.gz")
            if path is None:
                print(f"{peer}.tokenizer.json.gz not found: {cls} left out")
                continue
            with gzip.open(path, "rt", encoding="utf-8") as f:
                reference = Tokenizer.from_str(f.read())
            out.append(
                (
                    f"{peer} vs tokenizers",
                    getattr(T, cls)(),
                    lambda text, r=reference: r.encode(text, add_special_tokens=False).ids,
                    target,
                )
            )
    except ImportError:
        print("the tokenizers package is not installed: Qwen3 and DeepSeek V3 left out")
    return out


def run(scale=1.0, repeat=3, chunk=512):
    """Prints the tables and returns the summary rows: per peer, the ratio over the whole
    corpus, in bulk and in chat-sized pieces."""
    sections = corpus.build_sections(scale)
    missed = []
    rows = []
    for label, ours, peer, target in peers():
        print(f"\n{label}")
        print(f"  {'section':10} {'MB':>6} {'ours MB/s':>10} {'peer MB/s':>10} {'ratio':>7} {'chat ratio':>11}")
        total = {"bytes": 0, "ours": 0.0, "peer": 0.0, "ours_chat": 0.0, "peer_chat": 0.0}
        for name, text in sections:
            if label.endswith("vs tokenizers"):
                # The tokenizers package finds its added tokens ("<think>", "<|im_start|>")
                # in any text, ordinary encoding does not: keep the texts free of them.
                text = text.replace("<", " ")
            size = len(text.encode("utf-8"))
            if ours.encode_ordinary(text) != peer(text):
                print(f"  {name:10} ids differ from the peer's")
                continue
            pieces = chunks(text, chunk)
            t_ours = best_time(lambda: ours.encode_ordinary(text), repeat)
            t_peer = best_time(lambda: peer(text), repeat)
            t_ours_chat = best_time(lambda: [ours.encode_ordinary(p) for p in pieces], repeat)
            t_peer_chat = best_time(lambda: [peer(p) for p in pieces], repeat)
            for key, value in [("bytes", size), ("ours", t_ours), ("peer", t_peer)]:
                total[key] += value
            total["ours_chat"] += t_ours_chat
            total["peer_chat"] += t_peer_chat
            print(
                f"  {name:10} {size / 1e6:6.2f} {size / t_ours / 1e6:10.1f} {size / t_peer / 1e6:10.1f} "
                f"{t_peer / t_ours:7.2f} {t_peer_chat / t_ours_chat:11.2f}"
            )
        if total["ours"] == 0:
            continue
        ratio = total["peer"] / total["ours"]
        chat_ratio = total["peer_chat"] / total["ours_chat"]
        print(
            f"  {'all':10} {total['bytes'] / 1e6:6.2f} {total['bytes'] / total['ours'] / 1e6:10.1f} "
            f"{total['bytes'] / total['peer'] / 1e6:10.1f} {ratio:7.2f} {chat_ratio:11.2f}"
        )
        if target is not None:
            met = ratio >= target and chat_ratio >= target
            print(f"  target: at least {target:g}x -> {'met' if met else 'NOT met'}")
            if not met:
                missed.append(label)
        name, peer_name = label.split(" vs ")
        area = f"{name} encode_ordinary"
        note = f"best of {repeat}, corpus of bench/corpus.py"
        rows.append(Row(area, "whole corpus", f"vs {peer_name}", ratio, "x", target, note=note))
        rows.append(Row(area, f"corpus in {chunk}-byte pieces", f"vs {peer_name}", chat_ratio, "x", target, note=note))
    if missed:
        print("\ntargets not met: " + ", ".join(missed))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=1.0, help="corpus size (1.0 is about 4.5 MB)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best counts")
    ap.add_argument("--chunk", type=int, default=512, help="bytes per chat-sized piece")
    args = ap.parse_args(argv)
    run(args.scale, args.repeat, args.chunk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
