"""`encode_ordinary` against fastokens and splintr-rs, per vocabulary, cold and warm, one core.

    python3 bench/peer_encode_bench.py [--rounds N] [--size KIB] [--vocab NAME ...]
                                       [--clock cpu|wall] [--cpu N]

For each vocabulary (o200k, Qwen3, DeepSeek V3, Nemotron 3) and each text set of about
--size KiB (bench/corpus.py: English prose, Python and C sources, Chinese and Japanese
prose, chunks of all of these and Russian in turn, and "cjk-unseen": random Chinese,
Japanese and Korean words in long runs that next to never repeat, where real CJK prose
meets many of its pieces again), three encoders read the same text file:

- ours: `encode_ordinary` of the package's tokenizer class (O200kBaseChatTokenizer,
  Qwen3Tokenizer, DeepSeekV3Tokenizer, Nemotron3Tokenizer);
- fastokens: `Tokenizer.from_file` on the published tokenizer.json (Qwen3, DeepSeek V3;
  shared/peers, decompressed into a temporary folder) or `Tokenizer.from_tiktoken` on the
  rank file with the family's split pattern (o200k, Nemotron 3); `encode_ordinary(text).ids`;
- splintr-rs: `splintr.from_json` on the same tokenizer.json files or
  `splintr.Tokenizer(rank file, split pattern, {})`; `encode_ordinary(text)`.

Nemotron 3's ids 0-999 are special tokens, which ordinary encoding never produces.
fastokens wants ranks without gaps, so its rank file spells ids 0-999 as the two bytes
0xF8+id//256, id%256, which never occur in UTF-8; splintr gets the rank file from id 1000
on (it takes a first rank above 0, so its ids need no shifting).

Every measurement is a fresh process, pinned to one CPU (--cpu; fastokens sizes its
thread pool by the CPUs it may use) with RAYON_NUM_THREADS=1 and FASTOKENS_SEGMENT_CACHE
unset, that builds one encoder, makes one start-up call on a run of 2,000 blanks (both
peers set up state on their first call: 80-320 ms, printed apart, not counted as
throughput), then with the garbage collector off times a first pass over the text (cold:
an instance that has cached none of its pieces) and a second pass of the same instance
(warm: whatever the first pass cached). Times are process time by default (steady when
other work shares the machine; the same as wall time for one thread on an idle core).
A round runs every encoder once on every vocabulary and set, the encoders in a rotating
order; medians over the rounds are quoted. A ratio is the peer's time over ours in the
same round (above 1: ours is faster); the summary rows hold each pass against the
faster peer, with the goal of at least 1.

Ids: each peer's ids (both passes) are checked against ours, and ours against a reference
encoder run in this process (tiktoken on the rank file for o200k and Nemotron 3, the
`tokenizers` package on the tokenizer.json less its added tokens for Qwen3 and DeepSeek
V3). A peer whose ids differ from ours stays in the table, marked "!" and "NO", and the
first difference is printed; ours differing from the reference fails the run (exit 1).
"""

from __future__ import annotations

import argparse
import base64
import gc
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from array import array
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from summary import format_table, ratio_row  # noqa: E402
from tiktoken_compare import O200K_PATTERN  # noqa: E402

# The Nemotron 3 split pattern (the tokenizer's own, in src/tokenizers/family_config.h);
# the reference check below fails when the two part.
NEMOTRON_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?"
    r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|"
    r"\s*[\r\n]+|\s+(?!\S)|\s+"
)
assert len(NEMOTRON_PATTERN) == 211
NEMOTRON_SPECIALS = 1000

VOCABULARIES = ("o200k", "Qwen3", "DeepSeek V3", "Nemotron 3")
SETS = ("english", "code", "cjk", "mixed", "cjk-unseen")
SET_WIDTH = max(len(name) for name in SETS)
ENCODERS = ("ours", "fastokens", "splintr")  # ours first
GOAL = 1.0  # at least as fast as the faster peer
# The untimed start-up call of every encoder: one piece (a run of blanks) that no text
# set holds, long enough that both peers set up the state they set up on their first
# calls, without caching any piece of the texts.
START_TEXT = " " * 2000


def peer_labels():
    from importlib.metadata import PackageNotFoundError, version

    out = {"ours": "ours"}
    for key, dist in (("fastokens", "fastokens"), ("splintr", "splintr-rs")):
        try:
            out[key] = f"{dist} {version(dist)}"
        except PackageNotFoundError:
            out[key] = None
    return out


def shared_file(*parts):
    bases = [Path(os.environ["DRUVO_SHARED_DIR"])] if os.environ.get("DRUVO_SHARED_DIR") else []
    bases += [ROOT.parent / "shared", ROOT.parent.parent / "shared"]
    for base in bases:
        if base.joinpath(*parts).is_file():
            return base.joinpath(*parts)
    return None


def rank_file(name):
    for path in (ROOT / "data" / "vocab" / name, shared_file("vocab", name),
                 ROOT / "python" / "druvo_renderers" / "data" / name):
        if path is not None and Path(path).is_file():
            return Path(path)
    raise SystemExit(f"rank file {name} not found (data/vocab, shared/vocab)")


def texts(size):
    """The sets, about `size` KiB each."""
    import random

    import corpus

    kib = size * 1024
    cjk = "\n\n".join(t for t in (corpus.prose("chinese", kib // 2), corpus.prose("japanese", kib - kib // 2)) if t)
    if not cjk:
        print("cjk: no Chinese or Japanese prose installed (scripts/bootstrap --bench): generated CJK text instead")
        cjk = corpus.cjk_text(kib, random.Random(1))
    return {
        "english": corpus.english_prose(kib),
        "code": corpus.source_code(kib),
        "cjk": cjk,
        "mixed": corpus.mixed_script(kib),
        "cjk-unseen": corpus.cjk_unseen_text(kib, random.Random(2)),
    }


# ---------------------------------------------------------------------------- vocabularies


def vocabularies(tmp):
    """name -> how each encoder and the reference load it. Writes the decompressed
    tokenizer.json files and the Nemotron rank files into `tmp`."""

    def published(stem):
        gz = shared_file("peers", f"{stem}.tokenizer.json.gz")
        if gz is None:
            raise SystemExit(f"shared/peers/{stem}.tokenizer.json.gz not found")
        out = tmp / f"{stem}.tokenizer.json"
        with gzip.open(gz, "rb") as src:
            out.write_bytes(src.read())
        return str(out)

    o200k = str(rank_file("o200k_base.tiktoken"))
    qwen3 = published("qwen3")
    deepseek = published("deepseek_v3")

    lines = rank_file("nemotron3.tiktoken").read_bytes().splitlines()
    placeholders = [base64.b64encode(bytes([0xF8 + i // 256, i % 256])) + b" %d" % i for i in range(NEMOTRON_SPECIALS)]
    for i, line in enumerate(lines[NEMOTRON_SPECIALS:], NEMOTRON_SPECIALS):
        assert line.endswith(b" %d" % i), "nemotron3.tiktoken: ranks not in order"
    nemotron_dense = tmp / "nemotron3_dense.tiktoken"
    nemotron_dense.write_bytes(b"\n".join(placeholders + lines[NEMOTRON_SPECIALS:]) + b"\n")
    nemotron_regular = tmp / "nemotron3_regular.tiktoken"
    nemotron_regular.write_bytes(b"\n".join(lines[NEMOTRON_SPECIALS:]) + b"\n")

    def tiktoken_spec(path, pattern):
        return {"load": "tiktoken", "path": str(path), "pattern": pattern}

    def json_spec(path):
        return {"load": "json", "path": path}

    return {
        "o200k": {
            "ours": "O200kBaseChatTokenizer",
            "fastokens": tiktoken_spec(o200k, O200K_PATTERN),
            "splintr": tiktoken_spec(o200k, O200K_PATTERN),
            "reference": tiktoken_spec(o200k, O200K_PATTERN),
        },
        "Qwen3": {
            "ours": "Qwen3Tokenizer",
            "fastokens": json_spec(qwen3),
            "splintr": json_spec(qwen3),
            "reference": json_spec(qwen3),
        },
        "DeepSeek V3": {
            "ours": "DeepSeekV3Tokenizer",
            "fastokens": json_spec(deepseek),
            "splintr": json_spec(deepseek),
            "reference": json_spec(deepseek),
        },
        "Nemotron 3": {
            "ours": "Nemotron3Tokenizer",
            "fastokens": tiktoken_spec(nemotron_dense, NEMOTRON_PATTERN),
            "splintr": tiktoken_spec(nemotron_regular, NEMOTRON_PATTERN),
            "reference": tiktoken_spec(nemotron_dense, NEMOTRON_PATTERN),
        },
    }


def describe(spec):
    name = Path(spec["path"]).name
    return f"{name} with the split pattern" if spec["load"] == "tiktoken" else name


def reference_encoder(spec):
    """tiktoken on a rank file, or `tokenizers` on a tokenizer.json less its added tokens
    (so that, like ordinary encoding, it finds no special token in the text)."""
    if spec["load"] == "tiktoken":
        import tiktoken
        from tiktoken.load import load_tiktoken_bpe

        encoding = tiktoken.Encoding(name="reference", pat_str=spec["pattern"],
                                     mergeable_ranks=load_tiktoken_bpe(spec["path"]), special_tokens={})
        return f"tiktoken {tiktoken.__version__}", encoding.encode_ordinary
    import tokenizers

    document = json.loads(Path(spec["path"]).read_text(encoding="utf-8"))
    document["added_tokens"] = []
    tokenizer = tokenizers.Tokenizer.from_str(json.dumps(document))
    return f"tokenizers {tokenizers.__version__}", lambda text: tokenizer.encode(text, add_special_tokens=False).ids


# ---------------------------------------------------------------------------- one process


def build_encoder(job):
    """The encode function of one encoder, built as a user would build it."""
    encoder, spec = job["encoder"], job["spec"]
    if encoder == "ours":
        import torch  # noqa: F401  (the package binds libtorch from the loaded torch)

        import druvo_renderers.tokenizers as T

        return getattr(T, spec)().encode_ordinary
    if encoder == "fastokens":
        import fastokens

        if spec["load"] == "json":
            tokenizer = fastokens.Tokenizer.from_file(spec["path"])
        else:
            tokenizer = fastokens.Tokenizer.from_tiktoken(spec["path"], pattern=spec["pattern"], special_tokens={})
        return lambda text: tokenizer.encode_ordinary(text).ids
    if encoder == "splintr":
        import splintr

        if spec["load"] == "json":
            tokenizer = splintr.from_json(spec["path"])
        else:
            tokenizer = splintr.Tokenizer(spec["path"], spec["pattern"], {})
        return tokenizer.encode_ordinary
    raise ValueError(encoder)


def worker(job):
    """Runs in a fresh process: pins itself to one CPU, builds the encoder, makes the
    start-up call, times two passes over the text, writes the first pass's ids and
    returns the timings (process time and wall time of each)."""
    os.sched_setaffinity(0, {job["cpu"]})
    start = time.perf_counter()
    encode = build_encoder(job)
    build = time.perf_counter() - start
    text = Path(job["text"]).read_bytes().decode("utf-8")
    gc.collect()
    gc.disable()
    timed = []
    outputs = []
    for piece in (START_TEXT, text, text):
        cpu, wall = time.process_time(), time.perf_counter()
        ids = encode(piece)
        timed.append({"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall})
        outputs.append(ids)
    gc.enable()
    with open(job["ids"], "wb") as f:
        array("I", outputs[1]).tofile(f)
    return {
        "build": build,
        "start": timed[0],
        "cold": timed[1],
        "warm": timed[2],
        "passes_agree": outputs[1] == outputs[2],
        "threads": len(os.listdir("/proc/self/task")),
    }


def run_worker(job):
    env = dict(os.environ, RAYON_NUM_THREADS="1")
    env.pop("FASTOKENS_SEGMENT_CACHE", None)
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--worker"], input=json.dumps(job),
                          capture_output=True, text=True, env=env, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"{job['encoder']} on {job['text']} failed ({proc.returncode}):\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------- the run


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def read_ids(path):
    out = array("I")
    with open(path, "rb") as f:
        out.frombytes(f.read())
    return list(out)


def fmt_speed(size, seconds):
    return f"{size / seconds / 1e6:.1f}"


def default_cpu():
    """The CPU the measuring processes are pinned to: the last one this process may use."""
    return max(os.sched_getaffinity(0))


def run(rounds=5, size=256, only=None, clock="cpu", cpu=None):
    """Prints a table per vocabulary and returns the summary rows. Raises SystemExit(1)
    when ours differs from the reference encoder."""
    labels = peer_labels()
    encoders = [e for e in ENCODERS if labels[e] is not None]
    for e in ENCODERS:
        if labels[e] is None:
            print(f"{e} is not installed (run scripts/bootstrap --bench): left out")
    cpu = default_cpu() if cpu is None else cpu
    failures = []
    with tempfile.TemporaryDirectory(prefix="peer_encode_") as tmp_name:
        tmp = Path(tmp_name)
        sets = texts(size)
        paths = {}
        for name, text in sets.items():
            paths[name] = tmp / f"{name}.txt"
            paths[name].write_bytes(text.encode("utf-8"))
        sizes = {name: len(text.encode("utf-8")) for name, text in sets.items()}
        vocabs = vocabularies(tmp)
        chosen = [v for v in vocabs if not only or v in only]

        # The reference ids, in this process.
        reference_ids = {}
        for vocab in chosen:
            label, encode = reference_encoder(vocabs[vocab]["reference"])
            for name, text in sets.items():
                reference_ids[vocab, name] = (label, encode(text))

        results = {}  # (vocab, set, encoder) -> one result per round
        wrong = {}  # (vocab, set, peer) -> where its ids differ from ours
        started = time.perf_counter()
        print(f"{len(chosen)} vocabularies x {len(SETS)} sets x {len(encoders)} encoders x {rounds} rounds, "
              f"one fresh process each, pinned to CPU {cpu}")
        for r in range(rounds):
            for vocab in chosen:
                for name in SETS:
                    order = encoders[r % len(encoders):] + encoders[:r % len(encoders)]
                    ids = {}
                    for encoder in order:
                        job = {"encoder": encoder, "spec": vocabs[vocab][encoder], "text": str(paths[name]),
                               "ids": str(tmp / "ids.bin"), "cpu": cpu}
                        result = run_worker(job)
                        ids[encoder] = read_ids(job["ids"])
                        results.setdefault((vocab, name, encoder), []).append(result)
                    failures.extend(check_ids(vocab, name, encoders, ids, results, reference_ids, wrong))
            print(f"  round {r + 1}/{rounds} done ({time.perf_counter() - started:.0f} s)")
            sys.stdout.flush()

    rows = []
    for vocab in chosen:
        rows.extend(print_vocab(vocab, vocabs[vocab], encoders, labels, results, wrong, sizes, rounds, clock))
    if wrong:
        print("\nids that differ from ours (the peer stays in the tables, marked !):")
        for (vocab, name, encoder), text in wrong.items():
            print(f"  {vocab} {name} {labels[encoder]}: {text}")
    for line in dict.fromkeys(failures):
        print(line)
    if failures:
        raise SystemExit(1)
    return rows


def check_ids(vocab, name, encoders, ids, results, reference_ids, wrong):
    """Marks each peer whose ids (or second pass) differ from ours; returns the failures
    of ours against the reference."""
    ours = ids["ours"]
    ref_label, ref = reference_ids[vocab, name]
    for peer in encoders[1:]:
        got = ids[peer]
        if got != ours:
            i = first_difference(got, ours)
            agrees = "agrees with" if got == ref else "differs from"
            wrong.setdefault((vocab, name, peer), f"differs from ours at token {i} of {len(ours)} "
                             f"({got[i:i + 3]} vs {ours[i:i + 3]}); {agrees} {ref_label}")
        elif not results[vocab, name, peer][-1]["passes_agree"]:
            wrong.setdefault((vocab, name, peer), "its second pass differs from its first")
    failures = []
    if ours != ref:
        i = first_difference(ours, ref)
        failures.append(f"{vocab} {name}: ours differs from {ref_label} at token {i}: {ours[i:i + 3]} vs {ref[i:i + 3]}")
    elif not results[vocab, name, "ours"][-1]["passes_agree"]:
        failures.append(f"{vocab} {name}: our second pass differs from our first")
    return failures


def print_vocab(vocab, spec, encoders, labels, results, wrong, sizes, rounds, clock):
    """The table of one vocabulary; returns its summary rows (each pass of each set against
    the faster peer)."""
    peers = encoders[1:]

    def seconds(encoder, name, kind):
        return [r[kind][clock] for r in results[vocab, name, encoder]]

    print(f"\n{vocab}: MB/s ({'process' if clock == 'cpu' else 'wall'} time, median of {rounds} fresh processes); "
          "x = peer time / ours (above 1: ours is faster); ! = ids differ from ours")
    print(f"  ours: {spec['ours']}().encode_ordinary; " + "; ".join(f"{labels[p]}: {describe(spec[p])}" for p in peers))
    head = f"  {'set':{SET_WIDTH}} {'KiB':>4} | {'ours cold':>9} {'warm':>6}"
    for p in peers:
        head += f" | {labels[p].split()[0] + ' cold':>15} {'warm':>6} {'x cold':>7} {'x warm':>7} {'ids':>3}"
    print(head)
    rows = []
    for name in SETS:
        size = sizes[name]
        line = f"  {name:{SET_WIDTH}} {size / 1024:4.0f} | "
        line += f"{fmt_speed(size, statistics.median(seconds('ours', name, 'cold'))):>9} "
        line += f"{fmt_speed(size, statistics.median(seconds('ours', name, 'warm'))):>6}"
        for p in peers:
            mark = "!" if (vocab, name, p) in wrong else ""
            line += f" | {fmt_speed(size, statistics.median(seconds(p, name, 'cold'))) + mark:>15} "
            line += f"{fmt_speed(size, statistics.median(seconds(p, name, 'warm'))) + mark:>6}"
            for kind in ("cold", "warm"):
                ratios = [t / o for t, o in zip(seconds(p, name, kind), seconds("ours", name, kind))]
                line += f" {statistics.median(ratios):7.2f}"
            line += f" {'NO' if mark else 'ok':>3}"
        print(line)
        for kind in ("cold", "warm"):
            if not peers:
                continue
            fastest = min(peers, key=lambda p: statistics.median(seconds(p, name, kind)))
            ratios = [t / o for t, o in zip(seconds(fastest, name, kind), seconds("ours", name, kind))]
            note = "ids differ" if (vocab, name, fastest) in wrong else ""
            rows.append(ratio_row(f"{vocab} encode_ordinary", f"{name} {kind}", labels[fastest], ratios, GOAL, note))

    def median_over_sets(encoder, key):
        return statistics.median(r[key][clock] for name in SETS for r in results[vocab, name, encoder])

    print("  start-up call (ms, not in the figures above): " + ", ".join(
        f"{labels[e]} {1000 * median_over_sets(e, 'start'):.1f}" for e in encoders))
    print("  building an instance (s, wall): " + ", ".join(
        f"{labels[e]} {statistics.median(r['build'] for n in SETS for r in results[vocab, n, e]):.2f}"
        for e in encoders))
    threads = {e: max(r["threads"] for n in SETS for r in results[vocab, n, e]) for e in encoders}
    if any(t > 1 for t in threads.values()):
        print("  threads seen: " + ", ".join(f"{labels[e]} {t}" for e, t in threads.items()))
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5, help="fresh processes per encoder and set; medians are quoted")
    ap.add_argument("--size", type=int, default=256,
                    help="KiB per text set (above 256 the installed CJK prose repeats)")
    ap.add_argument("--vocab", nargs="*", choices=VOCABULARIES, help="only these vocabularies")
    ap.add_argument("--clock", choices=["cpu", "wall"], default="cpu",
                    help="process time (default: steady on a shared machine) or wall time")
    ap.add_argument("--cpu", type=int, help="the CPU the measuring processes are pinned to (default: the last)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        print(json.dumps(worker(json.loads(sys.stdin.read()))))
        return 0
    rows = run(args.rounds, args.size, args.vocab, args.clock, args.cpu)
    print()
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
