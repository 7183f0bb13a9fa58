"""Rendering many conversations for supervised fine-tuning on every core.

A renderer holds the interpreter lock while it renders, so one process renders on one
core. To use them all, build the renderer once and send it to a pool of worker
processes: a renderer pickles as its class and options, and each worker rebuilds it
(the first renderer of a family in a process builds the family's tokenizer once).

    python3 examples/parallel_sft.py [--conversations N] [--workers N]

The pattern (`start_pool`, `render_for_sft_in_parallel`):
- the pool starts its workers from a fork server that has already imported torch and
  this package, so a worker starts in milliseconds and no worker is forked from a
  process that runs threads;
- the renderer goes to each worker once, through the pool's initializer, with the
  function that turns one conversation as stored into messages (here OpenAI-shaped
  message dicts through `MessageList.from_oss_messages`);
- the conversations go as they are stored, in chunks of a few dozen per task, and each
  worker turns them into messages itself: plain dicts pickle much faster than `Message`
  objects, so the parent, which pickles every task, does not become the bottleneck;
- each worker returns, per training example, its token ids and loss weights as compact
  arrays (`array('I')`, `array('f')`), which pickle as bytes; lists of Python ints would
  have the parent spend its time unpickling. (`TrainingExample` objects pickle too, if
  the spans themselves are needed.)
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time
from array import array
from concurrent.futures import ProcessPoolExecutor

import torch  # noqa: F401  (import torch first: the package binds libtorch from it)

from druvo_renderers.chat import MessageList

# What each worker process renders with, set once by the pool's initializer:
# (renderer, the function from one stored conversation to its messages).
_worker = None


def _set_worker(renderer, to_messages):
    global _worker
    _worker = (renderer, to_messages)


def render_chunk(renderer, to_messages, conversations):
    """The (token ids, loss weights) of every training example of the conversations, in
    order, as arrays."""
    out = []
    for conversation in conversations:
        for example in renderer.render_for_sft(to_messages(conversation)):
            ids = array("I")
            for span in example.input_token_spans:
                ids.extend(span.span.int_tokens)
            out.append((ids, array("f", example.per_token_loss_weight_unshifted)))
    return out


def _render_chunk_in_worker(conversations):
    renderer, to_messages = _worker
    return render_chunk(renderer, to_messages, conversations)


def start_pool(renderer, to_messages=MessageList.from_oss_messages, workers=None):
    """A pool of `workers` processes (all usable cores by default), each holding the
    renderer and the conversion."""
    workers = workers or len(os.sched_getaffinity(0))
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["torch", "druvo_renderers"])
    return ProcessPoolExecutor(workers, mp_context=context, initializer=_set_worker,
                               initargs=(renderer, to_messages))


def render_for_sft_in_parallel(pool, conversations, chunk_size=32):
    """render_chunk of all conversations on the pool's workers; results in order."""
    chunks = [conversations[i:i + chunk_size] for i in range(0, len(conversations), chunk_size)]
    out = []
    for part in pool.map(_render_chunk_in_worker, chunks):
        out.extend(part)
    return out


def demo_conversations(count):
    """`count` short OpenAI-shaped conversations with reasoning (stand-ins for a data set)."""
    out = []
    for i in range(count):
        out.append([
            {"role": "system", "content": "You are a concise assistant."},
            {"role": "user", "content": f"What is {i} squared, and is it even?"},
            {"role": "assistant", "content": [
                {"type": "thinking", "thinking": f"{i} times {i} is {i * i}; its last digit is {i * i % 10}."},
                {"type": "text", "text": f"{i * i}, which is {'even' if i % 2 == 0 else 'odd'}."},
            ]},
        ])
    return out


def main(argv=None):
    from druvo_renderers.renderers import Qwen3

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--conversations", type=int, default=20_000)
    ap.add_argument("--workers", type=int, default=None, help="worker processes (default: all usable cores)")
    args = ap.parse_args(argv)

    renderer = Qwen3()
    conversations = demo_conversations(args.conversations)

    start = time.perf_counter()
    serial = render_chunk(renderer, MessageList.from_oss_messages, conversations)
    serial_s = time.perf_counter() - start

    workers = args.workers or len(os.sched_getaffinity(0))
    start = time.perf_counter()
    with start_pool(renderer, workers=workers) as pool:
        parallel = render_for_sft_in_parallel(pool, conversations)
    parallel_s = time.perf_counter() - start

    if parallel != serial:
        raise SystemExit("the pool's examples differ from those of one process")
    print(f"{len(conversations)} conversations, {len(parallel)} training examples")
    print(f"one process: {serial_s:.2f} s; {workers} workers: {parallel_s:.2f} s with the pool's start, "
          f"{serial_s / parallel_s:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
