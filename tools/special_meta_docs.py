#!/usr/bin/env python3
"""Writes the three special-token metadata documents compiled into the module.

* data/vocab/kimi_special_tokens.json: the Kimi special-token table (bos, eos and the
  id-to-spelling maps of the variants k2_base, k2_thinking and k2_5);
* data/vocab/deepseek_special_tokens.json: the special-token lists of the five DeepSeek
  variants v3, r1, v3_1, v4 and v41, each sorted by id;
* data/vocab/deepseek_split_patterns.json: the three split patterns of the DeepSeek
  pre-tokenizer, in stage order.

Each document is compact JSON in UTF-8 (no whitespace between tokens, non-ASCII
characters written as themselves) followed by one line feed.

Usage: tools/special_meta_docs.py [--check]   (--check: verify, write nothing)
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VOCAB_DIR = ROOT / "data" / "vocab"

# ---------------------------------------------------------------------------- Kimi

KIMI_COMMON = {
    163584: "[BOS]",
    163585: "[EOS]",
    163586: "<|im_end|>",
    163587: "<|im_user|>",
    163588: "<|im_assistant|>",
    163590: "<|start_header_id|>",
    163591: "<|end_header_id|>",
    163593: "[EOT]",
    163594: "<|im_system|>",
    163595: "<|tool_calls_section_begin|>",
    163596: "<|tool_calls_section_end|>",
    163597: "<|tool_call_begin|>",
    163598: "<|tool_call_argument_begin|>",
    163599: "<|tool_call_end|>",
    163601: "<|im_middle|>",
    163838: "[UNK]",
    163839: "[PAD]",
}
KIMI_THINKING = {163606: "<think>", 163607: "</think>"}
KIMI_MEDIA = {
    163602: "<|media_begin|>",
    163603: "<|media_content|>",
    163604: "<|media_end|>",
    163605: "<|media_pad|>",
}


def id_map(*parts: dict[int, str]) -> dict[str, str]:
    merged: dict[int, str] = {}
    for part in parts:
        merged.update(part)
    return {str(key): merged[key] for key in sorted(merged)}


def kimi_document() -> dict:
    return {
        "eos_token": "[EOS]",
        "bos_token": "[BOS]",
        "variants": {
            "k2_base": id_map(KIMI_COMMON),
            "k2_thinking": id_map(KIMI_COMMON, KIMI_THINKING),
            "k2_5": id_map(KIMI_COMMON, KIMI_THINKING, KIMI_MEDIA),
        },
    }


# ---------------------------------------------------------------------------- DeepSeek

SENTENCE = {
    0: "<｜begin▁of▁sentence｜>",
    1: "<｜end▁of▁sentence｜>",
    2: "<｜▁pad▁｜>",
}
PLACEHOLDERS = range(128000, 128800)
BASE_NAMED = {
    128800: "<｜fim▁hole｜>",
    128801: "<｜fim▁begin｜>",
    128802: "<｜fim▁end｜>",
    128803: "<｜User｜>",
    128804: "<｜Assistant｜>",
    128805: "<|EOT|>",
    128806: "<｜tool▁calls▁begin｜>",
    128807: "<｜tool▁calls▁end｜>",
    128808: "<｜tool▁call▁begin｜>",
    128809: "<｜tool▁call▁end｜>",
    128810: "<｜tool▁outputs▁begin｜>",
    128811: "<｜tool▁outputs▁end｜>",
    128812: "<｜tool▁output▁begin｜>",
    128813: "<｜tool▁output▁end｜>",
    128814: "<｜tool▁sep｜>",
}
V4_NAMED = {
    128815: "<｜begin▁of▁repo▁name｜>",
    128816: "<｜end▁of▁repo▁name｜>",
    128817: "<｜begin▁of▁file▁name｜>",
    128818: "<｜end▁of▁file▁name｜>",
    128819: "<｜begin▁of▁file｜>",
    128820: "<｜end▁of▁file｜>",
    128821: "<think>",
    128822: "</think>",
    128823: "<｜place▁holder▁for▁copy｜>",
    128824: "<｜place▁holder▁for▁pointer▁replace｜>",
    128825: "｜DSML｜",
    128826: "<｜begin▁sys｜>",
    128827: "<｜end▁sys｜>",
    128828: "<｜latest_reminder｜>",
    128829: "<｜action｜>",
    128830: "<｜query｜>",
    128831: "<｜authority｜>",
    128832: "<｜domain｜>",
    128833: "<｜task｜>",
    128834: "<｜political｜>",
    128835: "<｜entity｜>",
    128836: "<｜title｜>",
    128837: "<｜safety｜>",
    128838: "<｜answer｜>",
    128839: "<｜search｜>",
    128840: "<dsml:",
    128841: "</dsml:",
    128842: "<｜search▁begin｜>",
    128843: "<｜search▁end｜>",
    128844: "<｜extracted_url｜>",
    128845: "<｜read_url｜>",
    128846: "<｜end_of_query｜>",
}
SPAN_IDS = range(128847, 129280)
FIRST_SPAN_NUMBER = 21
V4_TAIL = {
    129262: "<｜rl_image_pad｜>",
    129263: "<｜rl_image_start｜>",
    129264: "<｜image2｜>",
    129265: "<｜/table>｜",
    129266: "<｜table｜>",
    129267: "<｜/td｜>",
    129268: "<｜td｜>",
    129269: "<｜/tr｜>",
    129270: "<｜tr｜>",
    129271: "<｜/polygon｜>",
    129272: "<｜polygon｜>",
    129273: "<｜/point｜>",
    129274: "<｜point｜>",
    129275: "<｜/box｜>",
    129276: "<｜box｜>",
    129277: "<｜/ref｜>",
    129278: "<｜ref｜>",
    129279: "<｜image｜>",
}


def with_placeholders(named: dict[int, str]) -> dict[int, str]:
    """Sentence tokens, numbered placeholders where `named` leaves a gap, then `named`."""
    tokens = dict(SENTENCE)
    for token_id in PLACEHOLDERS:
        tokens[token_id] = f"<｜place▁holder▁no▁{token_id - 128000}｜>"
    tokens.update(named)
    return tokens


def with_spans(tokens: dict[int, str], named: dict[int, str]) -> dict[int, str]:
    """Span placeholders at every id of 128847..129279 that `named` does not take."""
    number = FIRST_SPAN_NUMBER
    for token_id in SPAN_IDS:
        if token_id in named:
            continue
        tokens[token_id] = f"<|place_holder_mm_span_{number:04d}|>"
        number += 1
    tokens.update(named)
    return tokens


def deepseek_variants() -> dict[str, dict[int, str]]:
    v3 = with_placeholders(BASE_NAMED)
    r1 = with_placeholders({**BASE_NAMED, 128798: "<think>", 128799: "</think>"})
    v3_1 = with_placeholders({
        **BASE_NAMED, 128796: "<｜search▁begin｜>", 128797: "<｜search▁end｜>",
        128798: "<think>", 128799: "</think>",
    })
    v4 = with_spans(with_placeholders({**BASE_NAMED, **V4_NAMED}), V4_TAIL)
    v41_tail = {129262: V4_TAIL[129262], 129263: V4_TAIL[129263], 129264: "<｜deepseek_image｜>"}
    v41_tail.update({token_id: V4_TAIL[token_id] for token_id in range(129271, 129279)})
    v41 = with_spans(
        with_placeholders({**BASE_NAMED, **V4_NAMED, 128799: "<｜System｜>"}), v41_tail)
    return {"v3": v3, "r1": r1, "v3_1": v3_1, "v4": v4, "v41": v41}


def deepseek_document() -> dict:
    return {
        name: [{"id": token_id, "content": tokens[token_id]} for token_id in sorted(tokens)]
        for name, tokens in deepseek_variants().items()
    }


def punctuation_class() -> str:
    chars = []
    for code in range(0x21, 0x7F):
        char = chr(code)
        if char.isalnum():
            continue
        chars.append("\\" + char if char in "-[\\]" else char)
    assert len(chars) == 32
    return "[" + "".join(chars) + "]"


def split_pattern_document() -> dict:
    return {
        "v3": [
            "\\p{N}{1,3}",
            "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
            "|".join([
                punctuation_class() + "[A-Za-z]+",
                "[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+",
                " ?[\\p{P}\\p{S}]+[\r\n]*",
                "\\s*[\r\n]+",
                "\\s+(?!\\S)",
                "\\s+",
            ]),
        ]
    }


# ---------------------------------------------------------------------------- output

DOCUMENTS = {
    "kimi_special_tokens.json": kimi_document,
    "deepseek_special_tokens.json": deepseek_document,
    "deepseek_split_patterns.json": split_pattern_document,
}


def render(document: dict) -> bytes:
    return (json.dumps(document, ensure_ascii=False, separators=(",", ":")) + "\n").encode()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="verify the files, write nothing")
    args = parser.parse_args()
    failed = False
    for name, make in DOCUMENTS.items():
        text = render(make())
        path = VOCAB_DIR / name
        if args.check:
            if not path.exists() or path.read_bytes() != text:
                print(f"{path}: differs from the generated document", file=sys.stderr)
                failed = True
        else:
            path.write_bytes(text)
            print(f"{path}: {len(text)} bytes")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
