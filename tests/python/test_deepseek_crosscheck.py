"""DeepSeek V3 encoding with special tokens against the `tokenizers` package.

The published DeepSeek V3 tokenizer definition is loaded by the `tokenizers` package and
compared, id for id, with the module's own DeepSeek V3 tokenizer (run through the
`druvo_tokenizer_encode` executable of the C++ build) over a few megabytes of mixed text:
prose, code, numbers, several scripts, Han and kana runs, white-space runs, control
characters and special-token spellings.
"""

import gzip
import os
import random
import subprocess
from array import array
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = Path("shared/peers/deepseek_v3.tokenizer.json.gz")
SPECIAL_SPELLINGS = [
    "<｜begin▁of▁sentence｜>",
    "<｜end▁of▁sentence｜>",
    "<｜▁pad▁｜>",
    "<｜User｜>",
    "<｜Assistant｜>",
    "<|EOT|>",
    "<｜tool▁calls▁begin｜>",
    "<｜tool▁call▁begin｜>",
    "<｜tool▁sep｜>",
    "<｜tool▁call▁end｜>",
    "<｜tool▁calls▁end｜>",
    "<｜tool▁outputs▁begin｜>",
    "<｜tool▁output▁begin｜>",
    "<｜tool▁output▁end｜>",
    "<｜tool▁outputs▁end｜>",
    "<｜fim▁hole｜>",
    "<｜fim▁begin｜>",
    "<｜fim▁end｜>",
    "<｜place▁holder▁no▁0｜>",
    "<｜place▁holder▁no▁798｜>",
]
# Spellings that are special in other variants but ordinary text in V3, and near misses.
ORDINARY_LOOKALIKES = ["<think>", "</think>", "<｜User", "｜>", "<|EOT", "<｜search▁begin｜>", "｜DSML｜"]

WORDS = (
    "the of and to in is was for that with as on by it be at from this have an are or "
    "which not but had his they you were their one all we can her has there been if more "
    "when will would who so no time people year way day man thing woman life child world "
    "don't I'm you're we've they'll she'd it's THE HTTPServer's naïve café résumé Zürich"
).split()
SCRIPTS = [
    "中文测试文本",
    "日本語のテキストとカタカナ",
    "ひらがなだけ",
    "カタカナダケ",
    "漢字かな混じり文",
    "한국어 문장입니다",
    "Русский текст, Ёлка",
    "Ελληνικά γράμματα",
    "العربية ١٢٣٤٥ نص",
    "हिन्दी पाठ क्षत्रिय",
    "ภาษาไทยง่ายๆ",
    "עברית",
    "😀👍🏽👨‍👩‍👧‍👦🇯🇵",
    "Ⅻ ² ½ ௰",
    "，。！？「」【】：；",
    "ﬁ ﬀ Å Å",
]
CODE = [
    "def f(x):\n    return x ** 2 + 1\n",
    "if (a != b && c >= 0) { return -1; }\n",
    "for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}\n",
    '{"key": [1, 2.5, -3e10], "s": "a\\"b"}',
    "x = y // 2 # comment\r\n",
    "SELECT * FROM t WHERE id=42;",
    "https://example.com/path?q=1&r=2#frag",
    "$HOME/.config/*.json ~user @mention #tag",
]
SPACES = [" ", "  ", "\t", "\n", "\n\n", "\r\n", "   \n", " \t \n\n  ", "\u00a0", "\u3000", "\u2028"]
CONTROLS = ["\x00", "\x01", "\x1b[0m", "\x7f", "\u200b", "\ufeff"]


def mixed_text(size: int, seed: int = 20261214, specials=SPECIAL_SPELLINGS, ordinary=ORDINARY_LOOKALIKES) -> str:
    """About `size` bytes of mixed text; `specials` are special-token spellings and
    `ordinary` other pieces (near misses of them) to mix in."""
    rng = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        r = rng.random()
        if r < 0.40:
            piece = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12)))
            piece += rng.choice([".", ",", "!", "?", ";", ":", "...", "", "'s", "--"])
        elif r < 0.52:
            piece = str(rng.randint(0, 10 ** rng.randint(1, 12)))
            piece += rng.choice(["", ".5", ",000", "%", "th", "kg", " "])
        elif r < 0.67:
            piece = rng.choice(SCRIPTS)
            if rng.random() < 0.5:
                piece = rng.choice(WORDS) + piece + rng.choice(WORDS)
        elif r < 0.77:
            piece = rng.choice(CODE)
        elif r < 0.87:
            piece = rng.choice(SPACES)
        elif r < 0.93:
            piece = rng.choice(specials)
        elif r < 0.97:
            piece = rng.choice(ordinary)
        else:
            piece = rng.choice(CONTROLS)
        parts.append(piece)
        total += len(piece.encode("utf-8"))
        if rng.random() < 0.3:
            parts.append(rng.choice([" ", "\n", ""]))
    return "".join(parts)


def find_reference(reference=REFERENCE):
    peers = os.environ.get("DRUVO_PEERS_DIR")
    if peers:
        return Path(peers) / reference.name
    for base in [ROOT, *ROOT.parents]:
        candidate = base / reference
        if candidate.is_file():
            return candidate
    return None


def assert_same_ids(got, expected, peer, label="druvo"):
    """Fails at the first id where the two lists differ, showing the text around it."""
    if got == expected:
        return
    i = next((k for k, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    context = peer.decode(expected[max(0, i - 8) : i + 8], skip_special_tokens=False)
    pytest.fail(
        f"first difference at id {i} of {len(got)} / {len(expected)}: "
        f"{label} {got[i:i + 8]} vs tokenizers {expected[i:i + 8]} near {context!r}"
    )


def find_encoder():
    override = os.environ.get("DRUVO_TOKENIZER_ENCODE")
    if override:
        return Path(override)
    found = list(ROOT.glob("build/*/tests/cpp/tokenizer_encode/druvo_tokenizer_encode"))
    return max(found, key=lambda p: p.stat().st_mtime) if found else None


def druvo_ids(encoder: Path, name: str, text: str, tmp_path: Path) -> list:
    text_path = tmp_path / "text.txt"
    ids_path = tmp_path / "ids.u32"
    text_path.write_bytes(text.encode("utf-8"))
    run = subprocess.run(
        [str(encoder), name, "special", str(text_path), str(ids_path)], capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr
    ids = array("I")
    ids.frombytes(ids_path.read_bytes())
    assert ids.itemsize == 4
    return ids.tolist()


def test_deepseek_v3_matches_the_tokenizers_package(tmp_path):
    tokenizers = pytest.importorskip("tokenizers")
    reference = find_reference()
    if reference is None:
        pytest.skip(f"{REFERENCE} not found above {ROOT}")
    encoder = find_encoder()
    if encoder is None:
        pytest.skip("druvo_tokenizer_encode is not built (run `make test`)")

    peer = tokenizers.Tokenizer.from_str(gzip.decompress(reference.read_bytes()).decode("utf-8"))
    text = mixed_text(3 << 20)
    expected = peer.encode(text, add_special_tokens=False).ids
    got = druvo_ids(encoder, "deepseek_v3", text, tmp_path)

    specials = sum(1 for i in got if i < 3 or i >= 128000)
    assert specials > 1000
    assert_same_ids(got, expected, peer)


def test_deepseek_v3_small_cases(tmp_path):
    tokenizers = pytest.importorskip("tokenizers")
    reference = find_reference()
    encoder = find_encoder()
    if reference is None or encoder is None:
        pytest.skip("reference definition or encoder executable missing")
    peer = tokenizers.Tokenizer.from_str(gzip.decompress(reference.read_bytes()).decode("utf-8"))
    cases = [
        "<｜User｜>",
        "12345",
        "abc中文def",
        "\x01",
        "a\x01b",
        "Hello, world!\n\n  indented\ttab",
        "<｜begin▁of▁sentence｜><｜User｜>hi<｜Assistant｜></think>",
        # Letters and marks assigned in Unicode 15 and 16 (Kawi, Nag Mundari, Cyrillic
        # and Telugu additions) are letters and marks here as well.
        " \u1c89",
        "\u1c89\u1c8a.",
        " \U00011f04\U00011f41 x",
        " \U0001e4d0\U0001e4d1",
        " \u0c5c",
        "a \U0001fae8\n",
    ]
    for case in cases:
        assert druvo_ids(encoder, "deepseek_v3", case, tmp_path) == peer.encode(
            case, add_special_tokens=False
        ).ids, repr(case)
