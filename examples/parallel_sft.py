"""Rendering a data set for supervised fine-tuning on every core.

A renderer holds the interpreter lock while it renders, so one process renders on one
core, and it renders short conversations faster (tens of thousands a second) than a
parent process can pickle them to a pool and unpickle the results: a pool that is sent
the conversations is slower than one process. What scales is a pool whose workers read
their own shards of the data set and write their own output, while the parent sends
only the shards' names and gathers only counts.

    python3 examples/parallel_sft.py [--conversations N] [--workers N] [--shards-per-worker N]

The data set is a JSON Lines file, one conversation per line as a list of OpenAI-shaped
message dicts (turned into messages by `MessageList.from_oss_messages`); the example
first writes one of `--conversations` conversations into a temporary folder.

The pattern:
- `plan_shards` cuts the file into byte ranges that begin and end at line starts, a few
  per worker (`--shards-per-worker`, 4 by default): the workers take the next shard as
  they finish one, so a worker that runs late (a busy core, longer conversations) holds
  up the end by one small shard at most;
- `start_pool` starts the workers, each holding the renderer and the function from one
  stored conversation to its messages, set once by the pool's initializer;
- `render_shard` reads one shard, renders every conversation and writes the shard's
  output as .npy files that a training loader can map (`load_shard`); it returns a
  `ShardOutput`, a few counts and the folder's name, which is all the parent gets back;
- `render_shards` does the same job in this process, shard after shard, for comparison.

The output of a shard (`shard-00000/` and so on):
- `tokens.npy`: uint32, the token ids of all its training examples, one after another;
- `weights.npy`: float32, their loss weights (`per_token_loss_weight_unshifted`), one per
  token;
- `example_offsets.npy`: int64, examples + 1 entries: example i is
  tokens[example_offsets[i]:example_offsets[i + 1]];
- `conversation_offsets.npy`: int64, conversations + 1 entries: the examples of
  conversation j (in the shard's line order) are those from conversation_offsets[j] to
  conversation_offsets[j + 1]. A conversation gives one training example per model turn
  that is trained on separately (Qwen 3 gives two to a conversation of two rounds with
  reasoning, since the first round's reasoning is not shown in the second), so examples
  and conversations are counted apart.

Why the workers are forked from this process (start method "fork"), not from a fork
server: forking is safe when the process forked runs no other thread at that moment,
since a lock held by another thread would stay held for ever in the child. This process
has run no torch operation when the pool starts (torch starts its intra-op threads at
the first parallel operation) and the package starts no threads; the only other threads
are the idle pool of the BLAS library numpy loads, which that library stops itself just
before a fork and starts again when next needed. The executor forks all its workers at
the first submission, from the thread that submits, before it starts its own thread. A
fork costs milliseconds, and the worker inherits torch, the package and the renderer
already built, with its tokenizer; a fork server has to import torch again (1.5 s or
so, a sizeable share of the whole job at a million conversations) and every worker
rebuilds the tokenizer from the pickled renderer. A renderer may only be used on the thread that made
it: the one thread of a forked worker is the copy of the thread that forked, which made
the renderer, so the inherited renderer works there. In a program that has started
threads of its own, or run torch operations, before the pool starts, pass
`start_method="forkserver"`: the renderer then travels pickled through the initializer,
and a renderer pickles as its class and options.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import sys
import tempfile
import time
from array import array
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import NamedTuple

import torch  # noqa: F401  (import torch first: the package binds libtorch from it)

import numpy as np

from druvo_renderers.chat import MessageList

OUTPUT_ARRAYS = ("tokens", "weights", "example_offsets", "conversation_offsets")

# What each worker process renders with, set once by the pool's initializer:
# (renderer, the function from one stored conversation to its messages).
_worker = None


class Shard(NamedTuple):
    """Lines start..end (byte offsets, both at line starts) of a JSON Lines file."""

    name: str
    path: str
    start: int
    end: int


class ShardOutput(NamedTuple):
    name: str
    folder: str
    conversations: int
    examples: int
    tokens: int


def plan_shards(path, count):
    """At most `count` shards of about equal size covering the file, in order."""
    size = os.path.getsize(path)
    cuts = [0]
    with open(path, "rb") as f:
        for k in range(1, count):
            # From the byte before the k-th cut, on to the next line start (the cut
            # itself when that byte ends a line).
            f.seek(max(size * k // count - 1, cuts[-1]))
            f.readline()
            cuts.append(f.tell())
    cuts.append(size)
    ranges = [(a, b) for a, b in zip(cuts, cuts[1:]) if b > a]
    return [Shard(f"shard-{i:05d}", str(path), a, b) for i, (a, b) in enumerate(ranges)]


def render_shard(renderer, to_messages, shard, out_dir):
    """Renders the conversations of `shard` and writes their training examples under
    `out_dir`/`shard.name`."""
    with open(shard.path, "rb") as f:
        f.seek(shard.start)
        data = f.read(shard.end - shard.start)
    tokens = array("I")
    weights = array("f")
    example_offsets = array("q", [0])
    conversation_offsets = array("q", [0])
    for line in data.splitlines():
        if not line.strip():
            continue
        for example in renderer.render_for_sft(to_messages(json.loads(line))):
            for span in example.input_token_spans:
                tokens.extend(span.span.int_tokens)
            weights.extend(example.per_token_loss_weight_unshifted)
            if len(weights) != len(tokens):
                raise ValueError(f"{shard.name}: an example has {len(weights) - example_offsets[-1]} "
                                 f"loss weights for {len(tokens) - example_offsets[-1]} tokens")
            example_offsets.append(len(tokens))
        conversation_offsets.append(len(example_offsets) - 1)
    folder = Path(out_dir) / shard.name
    folder.mkdir(parents=True, exist_ok=True)
    for name, values, dtype in [("tokens", tokens, np.uint32), ("weights", weights, np.float32),
                                ("example_offsets", example_offsets, np.int64),
                                ("conversation_offsets", conversation_offsets, np.int64)]:
        np.save(folder / f"{name}.npy", np.frombuffer(values, dtype=dtype))
    return ShardOutput(shard.name, str(folder), len(conversation_offsets) - 1, len(example_offsets) - 1,
                       len(tokens))


def render_shards(renderer, to_messages, shards, out_dir):
    """render_shard of every shard in this process, in order."""
    return [render_shard(renderer, to_messages, shard, out_dir) for shard in shards]


def load_shard(folder):
    """The arrays of one shard's output (see the module's doc string), mapped."""
    return {name: np.load(Path(folder) / f"{name}.npy", mmap_mode="r") for name in OUTPUT_ARRAYS}


def same_outputs(ours, theirs):
    """Whether two lists of ShardOutput hold the same shards with equal arrays."""
    if [(o.name, o.conversations, o.examples, o.tokens) for o in ours] != \
            [(o.name, o.conversations, o.examples, o.tokens) for o in theirs]:
        return False
    for a, b in zip(ours, theirs):
        arrays_a, arrays_b = load_shard(a.folder), load_shard(b.folder)
        for name in OUTPUT_ARRAYS:
            if arrays_a[name].dtype != arrays_b[name].dtype or not np.array_equal(arrays_a[name], arrays_b[name]):
                return False
    return True


def _set_worker(renderer, to_messages):
    global _worker
    _worker = (renderer, to_messages)


def _render_shard_in_worker(shard, out_dir):
    renderer, to_messages = _worker
    return render_shard(renderer, to_messages, shard, out_dir)


def start_pool(renderer, to_messages=MessageList.from_oss_messages, workers=None, start_method="fork"):
    """A pool of `workers` processes (all usable cores by default), each holding the
    renderer and the conversion; forked from this process unless `start_method` says
    otherwise (see the module's doc string)."""
    workers = workers or len(os.sched_getaffinity(0))
    context = multiprocessing.get_context(start_method)
    if start_method == "forkserver":
        context.set_forkserver_preload(["torch", "druvo_renderers"])
    return ProcessPoolExecutor(workers, mp_context=context, initializer=_set_worker,
                               initargs=(renderer, to_messages))


def render_shards_in_parallel(pool, shards, out_dir):
    """render_shard of every shard on the pool's workers; the outputs' summaries in
    shard order."""
    return list(pool.map(_render_shard_in_worker, shards, [str(out_dir)] * len(shards)))


def demo_conversation(i):
    """A short OpenAI-shaped conversation with reasoning (a stand-in for a data set's
    line); every fourth one has a second round."""
    out = [
        {"role": "system", "content": "You are a concise assistant."},
        {"role": "user", "content": f"What is {i} squared, and is it even?"},
        {"role": "assistant", "content": [
            {"type": "thinking", "thinking": f"{i} times {i} is {i * i}; its last digit is {i * i % 10}."},
            {"type": "text", "text": f"{i * i}, which is {'even' if i % 2 == 0 else 'odd'}."},
        ]},
    ]
    if i % 4 == 3:
        out += [
            {"role": "user", "content": "And its cube?"},
            {"role": "assistant", "content": [
                {"type": "thinking", "thinking": f"{i * i} times {i} is {i ** 3}."},
                {"type": "text", "text": f"{i ** 3}."},
            ]},
        ]
    return out


def write_jsonl(path, conversations):
    """Writes each conversation as one line of JSON."""
    with open(path, "w", encoding="utf-8") as f:
        for conversation in conversations:
            f.write(json.dumps(conversation, ensure_ascii=False))
            f.write("\n")


def main(argv=None):
    from druvo_renderers.renderers import Qwen3

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--conversations", type=int, default=200_000)
    ap.add_argument("--workers", type=int, default=None, help="worker processes (default: all usable cores)")
    ap.add_argument("--shards-per-worker", type=int, default=4)
    args = ap.parse_args(argv)

    renderer = Qwen3()
    to_messages = MessageList.from_oss_messages
    workers = args.workers or len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "conversations.jsonl"
        write_jsonl(data, map(demo_conversation, range(args.conversations)))
        shards = plan_shards(data, workers * args.shards_per_worker)

        start = time.perf_counter()
        serial = render_shards(renderer, to_messages, shards, Path(tmp) / "one")
        serial_s = time.perf_counter() - start

        start = time.perf_counter()
        with start_pool(renderer, to_messages, workers) as pool:
            parallel = render_shards_in_parallel(pool, shards, Path(tmp) / "pool")
        parallel_s = time.perf_counter() - start

        if not same_outputs(parallel, serial):
            raise SystemExit("the pool's output differs from that of one process")
    print(f"{sum(o.conversations for o in parallel)} conversations, {sum(o.examples for o in parallel)} "
          f"training examples, {sum(o.tokens for o in parallel)} tokens, in {len(parallel)} shards")
    print(f"one process: {serial_s:.2f} s; {workers} workers: {parallel_s:.2f} s with the pool's start, "
          f"{serial_s / parallel_s:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
