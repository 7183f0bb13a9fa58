"""A mixed text corpus for tokenizer benchmarks and parity checks.

Sections are built from text installed on the machine (license texts, the Python
documentation topics, Python and C sources) and from generated text (CJK, digits, long
blank runs, words of many scripts). Generation is deterministic; the installed text is
whatever the machine has, so corpora of two machines may differ.

    python3 bench/corpus.py OUT_DIR [--scale 1.0]

writes one file per section into OUT_DIR.
"""

from __future__ import annotations

import argparse
import base64
import collections
import glob
import html.parser
import math
import os
import random
import re
import sys
import sysconfig

KIB = 1024


def _read_files(paths, limit):
    out = []
    total = 0
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        text = data.decode("utf-8", errors="replace")
        out.append(text)
        total += len(text.encode("utf-8"))
        if total >= limit:
            break
    return "\n".join(out)


def english_prose(limit):
    parts = []
    try:
        from pydoc_data.topics import topics

        parts.extend(topics[k] for k in sorted(topics))
    except ImportError:
        pass
    licenses = sorted(glob.glob("/usr/share/common-licenses/*"))
    parts.append(_read_files(licenses, limit))
    text = "\n\n".join(parts)
    return _fit(text, limit)


def source_code(limit):
    stdlib = sysconfig.get_paths()["stdlib"]
    py = sorted(glob.glob(os.path.join(stdlib, "*.py")))
    c = sorted(glob.glob("/usr/include/*.h"))
    half = limit // 2
    return _fit(_read_files(py, half), half) + "\n" + _fit(_read_files(c, half), limit - half)


def _fit(text, limit):
    """Repeats or cuts `text` to about `limit` bytes, on a character boundary."""
    if not text:
        return ""
    while len(text.encode("utf-8")) < limit:
        text = text + "\n" + text
    encoded = text.encode("utf-8")[:limit]
    return encoded.decode("utf-8", errors="ignore")


# Blocks with long-stable assignments (no characters newer than Unicode 12).
_HAN = (0x4E00, 0x9FA5)
_HIRAGANA = (0x3041, 0x3096)
_KATAKANA = (0x30A1, 0x30FA)
_HANGUL = (0xAC00, 0xD7A3)
_CJK_PUNCT = "、。「」『』（）！？：；・ー〜"


def _installed_cjk():
    """Chinese, Japanese and Korean sample texts of the Python test suite, if installed."""
    stdlib = sysconfig.get_paths()["stdlib"]
    paths = sorted(glob.glob(os.path.join(stdlib, "test", "cjkencodings", "*-utf8.txt")))
    return _read_files(paths, 1 << 20)


def _random_cjk_run(rng):
    kind = rng.random()
    if kind < 0.6:
        lo, hi = _HAN
    elif kind < 0.75:
        lo, hi = _HIRAGANA
    elif kind < 0.9:
        lo, hi = _KATAKANA
    else:
        lo, hi = _HANGUL
    return "".join(chr(rng.randint(lo, hi)) for _ in range(rng.randint(2, 20)))


def cjk_text(limit, rng):
    """Text drawn from a character bigram model of the installed samples, with runs of
    rare characters mixed in (all of it generated when no sample is installed)."""
    sample = _installed_cjk()
    follow = {}
    for a, b in zip(sample, sample[1:]):
        follow.setdefault(a, []).append(b)
    starts = [c for c in follow if ord(c) >= 0x3000]
    out = []
    size = 0
    c = rng.choice(starts) if starts else None
    while size < limit:
        if c is None or rng.random() < 0.02:
            s = _random_cjk_run(rng) + rng.choice(_CJK_PUNCT)
            c = rng.choice(starts) if starts else None
        else:
            s = c
            nxt = follow.get(c)
            c = rng.choice(nxt) if nxt else rng.choice(starts)
        out.append(s)
        size += len(s.encode("utf-8"))
    return "".join(out)


# Translations of the Debian Reference and of the Debian Developer's Reference, installed
# by `scripts/bootstrap --bench`: each language's HTML pages, and a test of its script.
_CJK_CHAR = "[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]"
PROSE_PAGES = {
    "chinese": ("/usr/share/debian-reference/*.zh-cn.html", lambda c: "\u4e00" <= c <= "\u9fff"),
    "japanese": ("/usr/share/debian-reference/*.ja.html", lambda c: "\u3040" <= c <= "\u30ff" or "\u4e00" <= c <= "\u9fff"),
    "russian": ("/usr/share/developers-reference/ru/*.html", lambda c: "\u0400" <= c <= "\u04ff"),
}


class _Paragraphs(html.parser.HTMLParser):
    """The text of every <p> element of an HTML page."""

    def __init__(self):
        super().__init__()
        self.paragraphs = []
        self._current = None

    def handle_starttag(self, tag, attrs):
        if tag == "p":
            self._current = []

    def handle_endtag(self, tag):
        if tag == "p" and self._current is not None:
            self.paragraphs.append("".join(self._current))
            self._current = None

    def handle_data(self, data):
        if self._current is not None:
            self._current.append(data)


def prose_paragraphs(language):
    """The paragraphs of the installed pages of `language` (a key of PROSE_PAGES) that
    are mostly in its script, as a reader sees them: a line break between two CJK
    characters joins them, any other line break is a space. Empty when the pages are not
    installed."""
    pattern, in_script = PROSE_PAGES[language]
    out = []
    seen = set()
    for path in sorted(glob.glob(pattern)):
        parser = _Paragraphs()
        with open(path, encoding="utf-8") as f:
            parser.feed(f.read())
        for p in parser.paragraphs:
            p = re.sub(f"(?<={_CJK_CHAR})\\s*\n\\s*(?={_CJK_CHAR})", "", p)
            p = re.sub(r"\s*\n\s*", " ", p).strip()
            chars = [c for c in p if not c.isspace()]
            if len(chars) >= 20 and sum(map(in_script, chars)) >= 0.5 * len(chars) and p not in seen:
                seen.add(p)
                out.append(p)
    return out


def prose(language, limit):
    """Real prose of `language` of about `limit` bytes, or "" when none is installed."""
    return _fit("\n\n".join(prose_paragraphs(language)), limit)


def _chunks(text, size):
    """`text` cut at line ends into chunks of at least `size` bytes (the last may be
    shorter)."""
    out, current, current_size = [], [], 0
    for line in text.splitlines(keepends=True):
        current.append(line)
        current_size += len(line.encode("utf-8"))
        if current_size >= size:
            out.append("".join(current))
            current, current_size = [], 0
    if current:
        out.append("".join(current))
    return out


def mixed_script(limit):
    """Chunks of about 1 KB of English, Chinese, Japanese and Russian prose and of source
    code, taken in turn: about a fifth each (fewer sources when some are not installed)."""
    share = limit // 5 + 1
    sources = [english_prose(share), prose("chinese", share), prose("japanese", share), prose("russian", share),
               source_code(share)]
    chunked = [_chunks(s, 1024) for s in sources if s]
    out = []
    for k in range(max(len(c) for c in chunked)):
        out.extend(c[k] for c in chunked if k < len(c))
    return _fit("".join(out), limit)


# Letters that the split patterns keep in one piece with their neighbours: Han, and for
# Japanese kana too (with the long vowel mark), for Korean Hangul syllables.
_HAN_RUN = "[\u4e00-\u9fff]+"
_JAPANESE_RUN = "[\u3041-\u3096\u30a1-\u30fa\u30fc\u4e00-\u9fff]+"
_HANGUL_RUN = "[\uac00-\ud7a3]+"
O200K_RANKS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "python", "druvo_renderers", "data", "o200k_base.tiktoken")


def _prose_words(language, run, longest):
    """Words of the installed prose of `language` with their counts: substrings of 1 to
    `longest` characters of its `run`s that occur at least 3 times, less those found
    almost only inside one longer substring (fragments such as the first two characters
    of a three-character word). Empty when the prose is not installed."""
    counts = collections.Counter()
    for paragraph in prose_paragraphs(language):
        for r in re.findall(run, paragraph):
            for n in range(1, longest + 2):
                counts.update(r[i:i + n] for i in range(len(r) - n + 1))
    longer = collections.Counter()  # the count of the most frequent one-longer substring
    for w, k in counts.items():
        for part in (w[1:], w[:-1]):
            longer[part] = max(longer[part], k)
    return {w: k for w, k in counts.items() if len(w) <= longest and k >= 3 and longer[w] < 0.8 * k}


def _o200k_words(run, lead):
    """The o200k tokens of two or more letters that are one `run` after `lead` (a leading
    space, or nothing), less the lead, weighted toward the frequent ones (the low ranks)."""
    words = {}
    with open(O200K_RANKS, "rb") as f:
        for line in f:
            try:
                token = base64.b64decode(line.split()[0]).decode("utf-8")
            except UnicodeDecodeError:
                continue
            if token.startswith(lead) and len(token) >= len(lead) + 2 and re.fullmatch(run, token[len(lead):]):
                words.setdefault(token[len(lead):], 1.0 / math.sqrt(len(words) + 1))
    return words


class _Lexicon:
    """Words drawn at random: first a length by `shares` ({characters: share of the
    words}), then a word of that length by its weight."""

    def __init__(self, weights, shares):
        by_length = collections.defaultdict(dict)
        for w, k in weights.items():
            by_length[len(w)][w] = k
        self.lengths = [n for n in shares if by_length[n]]
        self.shares = [shares[n] for n in self.lengths]
        self.words = {n: (list(by_length[n]), list(by_length[n].values())) for n in self.lengths}

    def draw(self, rng):
        words, weights = self.words[rng.choices(self.lengths, self.shares)[0]]
        return rng.choices(words, weights)[0]


def cjk_unseen_text(limit, rng):
    """About `limit` bytes of Chinese, Japanese and Korean (about 60%, 25% and 15%) whose
    letter runs, the pieces the split patterns cut, are long (mostly 30 to 150 bytes) and
    next to never repeat: an encoder's piece cache, which real CJK prose fills with pieces
    it meets again, does not help on a first pass over it.

    A run is 4 to 18 random words (Korean: 3 to 10 longer ones) and a punctuation mark
    (Korean: a space, or a mark and a space), a paragraph 3 to 10 runs of one language
    and a line break. Chinese and Japanese words are the frequent substrings of the
    installed prose (when it is not installed: the o200k tokens of the script, for
    Japanese those with kana). Korean words, joined without spaces, are the stems of
    o200k's space-led Hangul tokens, half of them with an ending (a Hangul token that
    follows no space)."""
    chinese = _prose_words("chinese", _HAN_RUN, 4) or _o200k_words(_HAN_RUN, "")
    japanese = _prose_words("japanese", _JAPANESE_RUN, 5) or {
        w: k for w, k in _o200k_words(_JAPANESE_RUN, "").items() if re.search("[\u3041-\u30fc]", w)}
    stems = _Lexicon(_o200k_words(_HANGUL_RUN, " "), {2: 0.5, 3: 0.35, 4: 0.15})
    endings = _Lexicon(_o200k_words(_HANGUL_RUN, ""), {2: 0.6, 3: 0.3, 4: 0.1})

    def korean_word(rng):
        return stems.draw(rng) + (endings.draw(rng) if rng.random() < 0.5 else "")

    # share of the bytes, how a word is drawn, the words of a run, the marks after a run,
    # the mark at the end of a paragraph
    languages = {
        "zh": (0.60, _Lexicon(chinese, {1: 0.25, 2: 0.45, 3: 0.2, 4: 0.1}).draw, (4, 18),
               "，，，，。。、；：", "。"),
        "ja": (0.25, _Lexicon(japanese, {1: 0.2, 2: 0.35, 3: 0.25, 4: 0.12, 5: 0.08}).draw, (4, 18),
               "、、、。。", "。"),
        "ko": (0.15, korean_word, (3, 10), [" ", " ", " ", ", ", ". "], "."),
    }
    out = []
    made = dict.fromkeys(languages, 0)
    while sum(made.values()) < limit:
        lang = min(languages, key=lambda k: made[k] / languages[k][0])  # the furthest behind
        _, word, (fewest, most), marks, end = languages[lang]
        runs = []
        for _ in range(rng.randint(3, 10)):
            runs.append("".join(word(rng) for _ in range(rng.randint(fewest, most))))
            runs.append(rng.choice(marks))
        runs[-1] = end + "\n"
        s = "".join(runs)
        out.append(s)
        made[lang] += len(s.encode("utf-8"))
    return "".join(out)


def digits(limit, rng):
    out = []
    size = 0
    while size < limit:
        kind = rng.randrange(6)
        if kind == 0:
            s = str(rng.randrange(10 ** rng.randint(1, 30)))
        elif kind == 1:
            s = f"{rng.uniform(-1e6, 1e6):.{rng.randint(0, 8)}f}"
        elif kind == 2:
            s = f"{rng.randint(1900, 2100)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"
        elif kind == 3:
            s = ",".join(str(rng.randrange(1000)) for _ in range(rng.randint(2, 10)))
        elif kind == 4:
            s = f"0x{rng.getrandbits(64):x}"
        else:
            s = "".join(rng.choice("0123456789") for _ in range(rng.randint(50, 400)))
        s += rng.choice([" ", "\n", "; ", "\t"])
        out.append(s)
        size += len(s)
    return "".join(out)


def blank_runs(limit, rng):
    out = []
    size = 0
    while size < limit:
        n = int(rng.choice([1, 2, 3, 4, 8, 16, 64, 500, 4000, 20000]) * rng.uniform(0.5, 1.5)) + 1
        blank = rng.choice([" ", "\t", "\n", " \n", "\r\n", "\u3000", "\u00a0"])
        s = (blank * n)[: n * len(blank)]
        s += rng.choice(["x", "word", "\n", "}", "  y", ""])
        out.append(s)
        size += len(s.encode("utf-8"))
    return "".join(out)


_SCRIPTS = [
    (0x0061, 0x007A),  # Latin
    (0x00E0, 0x00FF),  # Latin-1 letters
    (0x0100, 0x017F),  # Latin Extended-A
    (0x03B1, 0x03C9),  # Greek
    (0x0430, 0x044F),  # Cyrillic
    (0x05D0, 0x05EA),  # Hebrew
    (0x0627, 0x064A),  # Arabic
    (0x0905, 0x0939),  # Devanagari
    (0x0E01, 0x0E30),  # Thai
    (0x10D0, 0x10FA),  # Georgian
]
_MARKS = [0x0300, 0x0301, 0x0308, 0x0327, 0x093F, 0x0E31, 0x064E]
_SYMBOLS = ["😀", "🎉", "👍🏽", "❤️", "→", "∑", "€", "©", "«", "»", "—", "…", "✓", "★"]


def _make_word(rng):
    lo, hi = rng.choice(_SCRIPTS)
    w = "".join(chr(rng.randint(lo, hi)) for _ in range(rng.randint(1, 10)))
    if rng.random() < 0.15:
        w += chr(rng.choice(_MARKS))
    if rng.random() < 0.2:
        w = w[:1].upper() + w[1:]
    if rng.random() < 0.05:
        w = w.upper()
    if rng.random() < 0.05:
        w += rng.choice(_SYMBOLS)
    if rng.random() < 0.03:
        w += rng.choice(["'s", "'LL", "'t"])
    return w


def unicode_words(limit, rng):
    """Words of many scripts, drawn with Zipf frequencies from a generated lexicon so that
    words recur as in running text, with a share of one-off words."""
    lexicon = [_make_word(rng) for _ in range(5000)]
    weights = [1.0 / (k + 1) for k in range(len(lexicon))]
    out = []
    size = 0
    while size < limit:
        batch = rng.choices(lexicon, weights, k=256)
        for w in batch:
            if rng.random() < 0.1:
                w = _make_word(rng)
            w += rng.choice([" ", " ", " ", ", ", ". ", "\n", "  "])
            out.append(w)
            size += len(w.encode("utf-8"))
    return "".join(out)


def build_sections(scale=1.0, seed=20240611):
    """The corpus as (name, text) pairs, about 4.5 MB at scale 1 (and 200 KB more of
    each installed prose language)."""
    rng = random.Random(seed)
    sizes = {
        "english": 1400,
        "code": 1200,
        "cjk": 700,
        "digits": 300,
        "blanks": 300,
        "unicode": 600,
    }
    lim = {k: max(1, int(v * KIB * scale)) for k, v in sizes.items()}
    sections = [
        ("english", english_prose(lim["english"])),
        ("code", source_code(lim["code"])),
        ("cjk", cjk_text(lim["cjk"], rng)),
        ("digits", digits(lim["digits"], rng)),
        ("blanks", blank_runs(lim["blanks"], rng)),
        ("unicode", unicode_words(lim["unicode"], rng)),
    ]
    # Real prose where `scripts/bootstrap --bench` has installed it.
    for language in PROSE_PAGES:
        text = prose(language, max(1, int(200 * KIB * scale)))
        if text:
            sections.append((language, text))
    return sections


def write_sections(out_dir, scale=1.0):
    os.makedirs(out_dir, exist_ok=True)
    paths = []
    for name, text in build_sections(scale):
        path = os.path.join(out_dir, f"{name}.txt")
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        paths.append((name, path))
    return paths


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out_dir")
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args(argv)
    for name, path in write_sections(args.out_dir, args.scale):
        print(f"{name}: {os.path.getsize(path)} bytes -> {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
