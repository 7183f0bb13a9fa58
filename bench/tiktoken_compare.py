"""o200k encoding: this engine against the `tiktoken` package, in one run.

Both encode the same corpus (bench/corpus.py) with the o200k vocabulary; the ids must
be identical, and the throughput of each and their ratio are printed. Until the Python
tokenizer classes exist, this engine is driven through the C++ tool
`druvo_o200k_encode` (tests/cpp/parity), which reports its own encode times.

    python3 bench/tiktoken_compare.py [--tool PATH] [--vocab PATH] [--repeat N]
                                      [--scale S] [--check]

--check only compares ids (fewer repetitions) and exits with 1 on a difference; it is
what `make test` runs. Exit code 77 means that tiktoken or the vocabulary is missing.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import corpus  # noqa: E402

O200K_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
assert len(O200K_PATTERN) == 274
SPECIALS = {"<|endoftext|>": 199999, "<|endofprompt|>": 200018}
SKIP = 77


def find_vocab():
    names = []
    if os.environ.get("DRUVO_VOCAB_DIR"):
        names.append(os.path.join(os.environ["DRUVO_VOCAB_DIR"], "o200k_base.tiktoken"))
    names += [
        os.path.join(ROOT, "python", "druvo_renderers", "data", "o200k_base.tiktoken"),
        os.path.join(ROOT, "data", "vocab", "o200k_base.tiktoken"),
        os.path.join(ROOT, "..", "shared", "vocab", "o200k_base.tiktoken"),
        os.path.join(ROOT, "..", "..", "shared", "vocab", "o200k_base.tiktoken"),
    ]
    for n in names:
        if os.path.isfile(n):
            return os.path.normpath(n)
    return None


def find_tool():
    patterns = [
        os.path.join(ROOT, "build", "*", "tests", "cpp", "parity", "druvo_o200k_encode"),
        os.path.join(ROOT, "build", "*", "bench", "core", "druvo_o200k_encode"),
    ]
    found = [p for pat in patterns for p in glob.glob(pat) if os.access(p, os.X_OK)]
    return max(found, key=os.path.getmtime) if found else None


def tiktoken_encoding(vocab):
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe

    ranks = load_tiktoken_bpe(vocab)
    return tiktoken.Encoding(
        name="o200k_base_local", pat_str=O200K_PATTERN, mergeable_ranks=ranks, special_tokens=SPECIALS
    )


def run_tool(tool, vocab, files, repeat, ids_dir, split):
    cmd = [tool, "--vocab", vocab, "--repeat", str(repeat), "--ids-dir", ids_dir]
    if split:
        cmd += ["--split", split]
    out = subprocess.run(cmd + files, check=True, capture_output=True, text=True).stdout
    results = [json.loads(line) for line in out.splitlines() if line.strip()]
    ids = []
    for i in range(len(files)):
        with open(os.path.join(ids_dir, f"{i}.ids"), "rb") as f:
            data = f.read()
        ids.append(list(struct.unpack(f"<{len(data) // 4}I", data)))
    return results, ids


def time_tiktoken(enc, text, repeat):
    best = float("inf")
    ids = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        ids = enc.encode_ordinary(text)
        best = min(best, time.perf_counter() - t0)
    return best, ids


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", help="druvo_o200k_encode executable")
    ap.add_argument("--vocab", help="o200k_base.tiktoken")
    ap.add_argument("--repeat", type=int, default=5, help="runs per section; the best time counts")
    ap.add_argument("--scale", type=float, default=1.0, help="corpus size factor (1.0: about 4.5 MB)")
    ap.add_argument("--split", choices=["scanner", "regex"], default="scanner",
                    help="pieces from the o200k scanner or from the compiled pattern")
    ap.add_argument("--check", action="store_true", help="compare ids only")
    args = ap.parse_args(argv)

    vocab = args.vocab or find_vocab()
    if not vocab:
        print("o200k_base.tiktoken not found; pass --vocab", file=sys.stderr)
        return SKIP
    try:
        enc = tiktoken_encoding(vocab)
    except ImportError:
        print("tiktoken is not installed", file=sys.stderr)
        return SKIP
    tool = args.tool or find_tool()
    if not tool:
        print("druvo_o200k_encode not found; build it or pass --tool", file=sys.stderr)
        return 1
    repeat = 1 if args.check else max(1, args.repeat)

    with tempfile.TemporaryDirectory() as tmp:
        sections = corpus.write_sections(os.path.join(tmp, "corpus"), args.scale)
        ids_dir = os.path.join(tmp, "ids")
        os.makedirs(ids_dir)
        files = [path for _, path in sections]
        results, ours = run_tool(tool, vocab, files, repeat, ids_dir, args.split if args.split != "scanner" else None)

        failed = False
        total_bytes = total_ours = total_theirs = 0.0
        rows = []
        for (name, path), res, our_ids in zip(sections, results, ours):
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")
            t_theirs, their_ids = time_tiktoken(enc, text, repeat)
            if our_ids != their_ids:
                failed = True
                i = first_difference(our_ids, their_ids)
                ctx_ours = enc.decode_bytes(our_ids[max(0, i - 3):i + 3])
                ctx_theirs = enc.decode_bytes(their_ids[max(0, i - 3):i + 3])
                print(f"{name}: ids differ at token {i} of {len(their_ids)}: "
                      f"ours {our_ids[i:i + 3]} {ctx_ours!r}, tiktoken {their_ids[i:i + 3]} {ctx_theirs!r}")
            n = len(text.encode("utf-8"))
            total_bytes += n
            total_ours += res["seconds"]
            total_theirs += t_theirs
            rows.append((name, n, len(their_ids), res["seconds"], t_theirs))

    if args.check:
        print(f"o200k parity with tiktoken: {'FAILED' if failed else 'ok'} "
              f"({int(total_bytes)} bytes in {len(rows)} sections)")
        return 1 if failed else 0

    print(f"{'section':10} {'bytes':>10} {'tokens':>9} {'druvo MB/s':>11} {'tiktoken MB/s':>14} {'ratio':>7}")
    for name, n, tokens, ours_s, theirs_s in rows:
        print(f"{name:10} {n:10d} {tokens:9d} {n / ours_s / 1e6:11.1f} {n / theirs_s / 1e6:14.1f} "
              f"{theirs_s / ours_s:7.2f}")
    print(f"{'total':10} {int(total_bytes):10d} {'':9} {total_bytes / total_ours / 1e6:11.1f} "
          f"{total_bytes / total_theirs / 1e6:14.1f} {total_theirs / total_ours:7.2f}")
    print(f"ids identical: {'no' if failed else 'yes'}; split: {args.split}; best of {repeat} runs, one thread")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
