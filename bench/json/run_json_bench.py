#!/usr/bin/env python3
"""Reads and re-writes a 1 MB tool-schema document with druvo's JSON module and with
Python's json module in the same run, and reports the time ratios.

    make bench && python3 bench/json/run_json_bench.py [--binary PATH] [--iterations N]

A ratio above 1 means druvo is faster than Python's json (its C accelerator) by that
factor.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

from summary import Row  # noqa: E402
DEFAULT_BINARY = os.path.join(ROOT, "build", "bench", "bench", "json", "druvo_json_bench")

WORDS = ["path", "file", "query", "limit", "offset", "mode", "recursive", "encoding", "timeout",
         "user", "name", "id", "tags", "options", "filter", "sort", "format", "überprüfen",
         "données", "日本語", "검색", "emoji 😀", "quote \"x\"", "slash/and\\back", "tab\there"]


def schema(rng, depth):
    kind = rng.choice(["string", "integer", "number", "boolean", "array", "object", "enum", "ref"])
    if depth > 3 and kind in ("array", "object"):
        kind = "string"
    desc = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
    if kind == "array":
        return {"type": "array", "description": desc, "items": schema(rng, depth + 1),
                "minItems": rng.randint(0, 3), "maxItems": rng.randint(4, 100)}
    if kind == "object":
        props = {f"{rng.choice(WORDS)}_{i}": schema(rng, depth + 1) for i in range(rng.randint(1, 5))}
        return {"type": "object", "description": desc, "properties": props,
                "required": sorted(props)[: rng.randint(0, len(props))], "additionalProperties": False}
    if kind == "enum":
        return {"enum": [rng.choice(WORDS) for _ in range(rng.randint(2, 6))], "description": desc}
    if kind == "ref":
        return {"$ref": "#/$defs/Common", "description": desc}
    node = {"type": kind, "description": desc}
    if kind == "integer":
        node.update(minimum=rng.randint(-1000, 0), maximum=rng.randint(1, 10**12))
    elif kind == "number":
        node.update(default=round(rng.uniform(-1e6, 1e6), rng.randint(0, 8)), multipleOf=0.25)
    elif kind == "string":
        node.update(maxLength=rng.randint(1, 4096), pattern="^[a-z]+$")
    return node


def make_document(target_bytes):
    rng = random.Random(1234)
    tools = []
    size = 2
    while size < target_bytes:
        props = {f"{rng.choice(WORDS)}_{i}": schema(rng, 1) for i in range(rng.randint(2, 8))}
        tool = {"type": "function", "function": {
            "name": f"tool_{len(tools)}",
            "description": " ".join(rng.choice(WORDS) for _ in range(30)),
            "parameters": {"type": "object", "properties": props, "required": sorted(props)[:2],
                           "$defs": {"Common": {"type": "string", "format": "uri"}}}}}
        tools.append(tool)
        size += len(json.dumps(tool, ensure_ascii=False, indent=1).encode()) + 2
    return json.dumps(tools, ensure_ascii=False, indent=1)


def best_of(n, fn):
    best = float("inf")
    result = None
    for _ in range(n):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def run(binary=DEFAULT_BINARY, iterations=30, size=1 << 20):
    """Prints the phase table and returns the summary rows (ratio: Python's time over
    druvo's)."""
    if not os.path.exists(binary):
        sys.exit(f"benchmark binary not found: {binary} (run `make bench` first)")

    text = make_document(size)
    data = text.encode()
    with tempfile.TemporaryDirectory() as tmp:
        doc_path = os.path.join(tmp, "tools.json")
        out_path = os.path.join(tmp, "out.json")
        with open(doc_path, "wb") as f:
            f.write(data)
        run = subprocess.run([binary, doc_path, str(iterations), out_path],
                             check=True, capture_output=True, text=True)
        druvo = json.loads(run.stdout)
        with open(out_path, "rb") as f:
            druvo_out = f.read()

    py_read, value = best_of(iterations, lambda: json.loads(data))
    py_write, py_out = best_of(iterations,
                               lambda: json.dumps(value, ensure_ascii=False, separators=(",", ":")))
    if json.loads(druvo_out) != value:
        sys.exit("druvo's re-written document does not read back to the same value")

    mb = len(data) / 1e6
    phases = [("read", druvo["read_s"], py_read), ("write", druvo["write_s"], py_write),
              ("read+write", druvo["read_s"] + druvo["write_s"], py_read + py_write)]
    print(f"document: {len(data)} bytes ({len(json.loads(data))} tools), best of {iterations}")
    print(f"{'phase':<11} {'druvo ms':>9} {'python ms':>10} {'druvo MB/s':>11} {'ratio':>6}")
    for name, ours, theirs in phases:
        print(f"{name:<11} {ours * 1e3:9.3f} {theirs * 1e3:10.3f} {mb / ours:11.1f} {theirs / ours:6.2f}")
    return [Row("JSON (C++)", f"{name} {mb:.0f} MB of tool schemas", "vs Python json", theirs / ours, "x",
                note=f"best of {iterations}") for name, ours, theirs in phases]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=DEFAULT_BINARY)
    ap.add_argument("--iterations", type=int, default=30)
    ap.add_argument("--bytes", type=int, default=1 << 20)
    args = ap.parse_args()
    run(args.binary, args.iterations, args.bytes)


if __name__ == "__main__":
    main()
