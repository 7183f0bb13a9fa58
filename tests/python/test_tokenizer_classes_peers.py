"""Token ids through the Python API against peer tokenizers.

`O200kBaseChatTokenizer.encode_ordinary` against the `tiktoken` package (the o200k rank
file loaded with `tiktoken.load.load_tiktoken_bpe`), `Qwen3Tokenizer` and
`DeepSeekV3Tokenizer` against the `tokenizers` package (the published tokenizer
definitions), over mixed text: prose, code, numbers, many scripts, white-space runs,
control characters and decomposed characters.
"""

import random
import unicodedata
from pathlib import Path

import pytest
import torch  # noqa: F401

import druvo_renderers
import druvo_renderers.tokenizers as T
from peers import peer_tokenizer, shared_file

PACKAGE_VOCAB = Path(druvo_renderers.__file__).resolve().parent / "data" / "o200k_base.tiktoken"

O200K_PATTERN = "|".join(
    [
        r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
        r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
        r"\p{N}{1,3}",
        r" ?[^\s\p{L}\p{N}]+[\r\n/]*",
        r"\s*[\r\n]+",
        r"\s+(?!\S)",
        r"\s+",
    ]
)


WORDS = (
    "the of and to in is was for that with as on by it be at from this have an are or which not "
    "but had his they you were their one all we can her has there been if more when will would who "
    "don't I'm you're we've they'll she'd it's IT'S HTTPServer's naïve café résumé Zürich iPhone "
    "McDonald's 'quoted' \"double\" e-mail co-operate U.S.A. 3rd 21st 1,234,567 3.14159 -42 +7 0x1F"
).split()
SCRIPTS = [
    "中文测试文本，还有更多的汉字。",
    "日本語のテキストとカタカナ、ひらがな。",
    "한국어 문장입니다.",
    "Русский текст, Ёлка и ёж.",
    "Ελληνικά γράμματα",
    "العربية ١٢٣٤٥ نص",
    "हिन्दी पाठ क्षत्रिय",
    "ภาษาไทยง่ายๆ",
    "עברית",
    "😀👍🏽👨‍👩‍👧‍👦🇯🇵",
    "Ⅻ ² ½ ௰ ٣",
    "，。！？「」【】：；",
    "ﬁ ﬀ Å Å e\u0301 n\u0303",
]
CODE = [
    "def f(x):\n    return x ** 2 + 1\n",
    "if (a != b && c >= 0) { return -1; }\n",
    "for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}\n",
    '{"key": [1, 2.5, -3e10], "s": "a\\"b"}',
    "x = y // 2 # comment\r\n",
    "SELECT * FROM t WHERE id=42;",
    "https://example.com/path?q=1&r=2#frag",
]
SPACES = [" ", "  ", "\t", "\n", "\n\n", "\r\n", "   \n", " \t \n\n  ", "\u00a0", "\u3000", "\u2028", "    "]
CONTROLS = ["\x00", "\x07", "\x1b[0m", "\x7f", "\u200b", "\ufeff"]


def mixed_text(seed, pieces):
    rng = random.Random(seed)
    out = []
    for _ in range(pieces):
        roll = rng.random()
        if roll < 0.55:
            out.append(rng.choice(WORDS))
        elif roll < 0.7:
            out.append(rng.choice(SCRIPTS))
        elif roll < 0.8:
            out.append(rng.choice(CODE))
        elif roll < 0.9:
            out.append(str(rng.randint(0, 10 ** rng.randint(1, 12))))
        elif roll < 0.97:
            out.append(rng.choice(SPACES))
        else:
            out.append(rng.choice(CONTROLS))
        out.append(rng.choice([" ", " ", " ", "", "\n", ", ", ". "]))
    return "".join(out)


TEXTS = [
    "",
    " ",
    "hello world",
    "   leading and trailing   ",
    "\n\n\n",
    "a" * 5000,
    " " * 3000 + "x",
    "1234567890" * 50,
    "<|endoftext|> and <|im_start|> as plain text",
    *(mixed_text(seed, 4000) for seed in range(8)),
]


def check_ids(ours, expected_of, texts, normalize=lambda text: text):
    for text in texts:
        ids = ours.encode_ordinary(text)
        expected = expected_of(text)
        if ids != expected:
            first = next((i for i, (a, b) in enumerate(zip(ids, expected)) if a != b), min(len(ids), len(expected)))
            pytest.fail(
                f"ids differ at {first} of {len(expected)}: ours {ids[first:first + 5]}, "
                f"peer {expected[first:first + 5]}, near {ours.decode(ids[max(0, first - 5):first + 5])!r}"
            )
        assert ours.decode(ids) == normalize(text)


def cjk_text(ranks, seed, runs):
    """CJK-heavy text: runs of the vocabulary's own Han, kana and Hangul tokens (so that
    its words recur as in prose), a rare character of no token now and then, CJK
    punctuation between runs and a little ASCII. The runs are long pieces of 3-byte
    characters, the pieces the backtracking encoder spends most of its time on."""
    cjk = sorted(
        text
        for text in (token.decode("utf-8", errors="ignore") for token in ranks)
        if text and all("\u3040" <= c <= "\u9fff" or "\uac00" <= c <= "\ud7a3" for c in text)
    )
    rng = random.Random(seed)
    out = []
    for _ in range(runs):
        for _ in range(rng.randint(1, 30)):
            out.append(chr(rng.randint(0x4E00, 0x9FFF)) if rng.random() < 0.05 else rng.choice(cjk))
        out.append(rng.choice(["，", "。", "、", "；", "「", "」", "（", "）", "！", "？", " ", "\n", " GPU ", " 2024 年"]))
    return "".join(out)


def test_o200k_ids_equal_tiktokens():
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    vocab = shared_file("vocab", "o200k_base.tiktoken") or PACKAGE_VOCAB
    ranks = load_tiktoken_bpe(str(vocab))
    encoding = tiktoken.Encoding(
        name="o200k_base_local",
        pat_str=O200K_PATTERN,
        mergeable_ranks=ranks,
        special_tokens={"<|endoftext|>": 199999},
    )
    ours = T.O200kBaseChatTokenizer()
    check_ids(ours, encoding.encode_ordinary, TEXTS + [cjk_text(ranks, seed, 3000) for seed in range(2)])
    ids = ours.encode_ordinary(TEXTS[-1])
    assert ours.decode_bytes(ids) == encoding.decode_bytes(ids)


# The `tokenizers` package finds its added tokens in any text; ordinary encoding does
# not, so the texts compared with it hold no special spelling.
PLAIN_TEXTS = [t for t in TEXTS if "<|" not in t]


def nfc(text):
    return unicodedata.normalize("NFC", text)


# Qwen3 encodes the NFC form of its input, so its round trip gives that form back.
@pytest.mark.parametrize(
    "peer, cls, normalize",
    [("qwen3", "Qwen3Tokenizer", nfc), ("deepseek_v3", "DeepSeekV3Tokenizer", lambda text: text)],
)
def test_family_ids_equal_the_tokenizers_package(peer, cls, normalize):
    reference = peer_tokenizer(peer)
    ours = getattr(T, cls)()
    check_ids(ours, lambda text: reference.encode(text, add_special_tokens=False).ids, PLAIN_TEXTS, normalize)


# Characters assigned or re-classified in recent Unicode versions (Cyrillic tje, Kaktovik
# numerals, CJK extension H, Kawi, Nag Mundari, Garay letters and digits), in the contexts
# where a letter, number or mark class decides the split. Ours and the peer's both follow
# Unicode 16.0, whatever the age of the regular-expression engine's own character data.
RECENT = ["\u1c89\u1c8a", "\U0001d2c0\U0001d2c5", "\U00031350\U00031351", "\U00011f04\U00011f41",
          "\U0001e4d0\U0001e4f1", "\U00010d4a\U00010d45", "\U00010d40\U00010d41"]
RECENT_TEXTS = [
    context.format(chars)
    for chars in RECENT
    for context in (" {}", "a{}b", "1{}.", "{}123", "x {}'s", "({})", "{0} {0}", "\n{}\n", "{}\u0301")
]


@pytest.mark.parametrize("peer, cls", [("qwen3", "Qwen3Tokenizer"), ("deepseek_v3", "DeepSeekV3Tokenizer")])
def test_recent_characters_split_as_the_tokenizers_package_does(peer, cls):
    reference = peer_tokenizer(peer)
    ours = getattr(T, cls)()
    check_ids(ours, lambda text: reference.encode(text, add_special_tokens=False).ids, RECENT_TEXTS, nfc)
