"""The UTF-8 form of a `str` argument of the text methods.

A str that is not ASCII and holds no UTF-8 form yet is converted by the module itself
and keeps the result, as the interpreter keeps the form it makes. Checked here:

- the bytes: the machinery test module's `_FakeTokenizer` encodes text as its UTF-8
  bytes (ids 0-255), so its ids are the converted bytes, compared with `str.encode`
  over every width of str (1, 2 and 4 bytes per character), every length and position
  around the sixteen-character blocks, the limits of each UTF-8 length, and random text;
- the kept form: what the interpreter hands out afterwards
  (`PyUnicode_AsUTF8AndSize`, through ctypes) is the same bytes;
- the ids against the path replaced: a real tokenizer encodes a fresh str and a copy
  whose UTF-8 form the interpreter made first, over about 1 MiB of mixed scripts;
- lone surrogates: the interpreter's own UnicodeEncodeError, unchanged in every field,
  and the str stays without a UTF-8 form.
"""

import ctypes
import random

import pytest
import torch  # noqa: F401

import druvo_renderers.tokenizers as T
from druvo_renderers import _druvo_machinery_test as mt

pytestmark = pytest.mark.filterwarnings("ignore:.*stand-in vocabulary:RuntimeWarning")

_as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
_as_utf8.restype = ctypes.c_void_p
_as_utf8.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t)]


def interpreter_utf8(text):
    """The UTF-8 form the interpreter hands out for `text` (making and keeping it if the
    str has none yet)."""
    size = ctypes.c_ssize_t()
    address = _as_utf8(text, ctypes.byref(size))
    assert address is not None
    return ctypes.string_at(address, size.value)


def fresh(text):
    """An equal str object made at run time, which holds no UTF-8 form yet."""
    return "".join(list(text))


# One character of each width of str and each UTF-8 length, at the edges.
EDGES = [
    "\x00", "\x7f", "\x80", "\xe9", "\xff",  # 1-byte str
    "\u0100", "\u07ff", "\u0800", "\u4e2d", "\ud7ff", "\ue000", "\ufeff", "\uffff",  # 2-byte str
    "\U00010000", "\U0001f600", "\U0010ffff",  # 4-byte str
]


def block_cases():
    out = []
    for ch in EDGES:
        # Every position of one such character in runs of ASCII across two to three blocks.
        for n in (15, 16, 17, 31, 32, 33, 47):
            for at in range(n + 1):
                out.append("a" * at + ch + "b" * (n - at))
        out.append(ch * 40)
        # A wide character fixes the width of the str; the rest is ASCII.
        out.append(ch + "x" * 100)
        out.append("x" * 100 + ch)
    return out


def random_text(rng, length):
    pools = [
        (0x20, 0x7E), (0x20, 0x7E), (0x20, 0x7E),
        (0x80, 0xFF), (0x100, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF),
    ]
    out = []
    while len(out) < length:
        lo, hi = rng.choice(pools)
        out.extend(chr(rng.randint(lo, hi)) for _ in range(rng.randint(1, 40)))
    return "".join(out[:length])


def random_cases():
    rng = random.Random(7)
    return [random_text(rng, rng.randint(1, 300)) for _ in range(400)]


def test_fake_tokenizer_ids_are_the_utf8_bytes():
    tok = mt._FakeTokenizer([])
    for text in block_cases() + random_cases():
        text = fresh(text)
        expected = list(text.encode("utf-8"))
        assert tok.encode_ordinary(text) == expected, ascii(text)
        # The form kept with the str is the one the interpreter would have made.
        assert interpreter_utf8(text) == bytes(expected), ascii(text)
        # A second call takes the kept form.
        assert tok.encode_ordinary(text) == expected, ascii(text)


def test_str_subclass_and_empty_text():
    class Text(str):
        pass

    tok = mt._FakeTokenizer([])
    for text in ["", "é", "中文", "😀x", "a" * 20 + "é"]:
        assert tok.encode_ordinary(Text(text)) == list(text.encode("utf-8"))
        assert tok.encode_ordinary(fresh(text)) == list(text.encode("utf-8"))


def mixed_scripts(size):
    rng = random.Random(11)
    chunks = [
        "The quick brown fox jumps over the lazy dog; café, naïve, Zürich. ",
        "def f(x):\n    return x ** 2 + 1  # ok\n",
        "中文测试文本，还有更多的汉字。日本語のテキストとカタカナ、ひらがな。",
        "Русский текст, Ёлка и ёж. Ελληνικά γράμματα. ",
        "😀👍🏽👨\u200d👩\u200d👧 🇯🇵 emoji ",
        "한국어 문장입니다. हिन्दी पाठ. ",
        "  \t\n\n\u00a0\u3000 ",
    ]
    out = []
    total = 0
    while total < size:
        piece = rng.choice(chunks) + random_text(rng, rng.randint(0, 20))
        out.append(piece)
        total += len(piece.encode("utf-8"))
    return "".join(out)


@pytest.mark.parametrize("name", ["O200kBaseChatTokenizer", "Qwen3Tokenizer", "DeepSeekV3Tokenizer"])
def test_ids_equal_those_of_the_interpreters_utf8_form(name):
    tok = getattr(T, name)()
    text = mixed_scripts(1 << 20)
    # Texts of each width: ASCII-only words with Latin-1, with CJK, with emoji.
    pieces = [text[i : i + 5000] for i in range(0, len(text), 50_000)]
    pieces += [fresh("naïve café " * 300), fresh("漢字 and ascii " * 300), fresh("emoji 😀 " * 300)]
    for piece in [text, *pieces]:
        ours = fresh(piece)
        theirs = fresh(piece)
        expected_bytes = interpreter_utf8(theirs)  # the interpreter's own conversion
        ids = tok.encode_ordinary(ours)
        assert ids == tok.encode_ordinary(theirs)
        assert interpreter_utf8(ours) == expected_bytes
        if name != "Qwen3Tokenizer":  # Qwen3 puts its text in NFC first
            assert tok.decode_bytes(ids) == expected_bytes


SURROGATES = [
    # text, start, end
    ("\ud800", 0, 1),
    ("ab\udfff", 2, 3),
    ("\xe9\ud800x", 1, 2),
    ("\u4e2d\udc00", 1, 2),
    ("\U0001f600\ud83d", 1, 2),
    ("\ud83d\ude00", 0, 2),
    ("\ud800\udc00", 0, 2),
    ("x" * 40 + "\udbff" + "y", 40, 41),
    ("\u4e2d" * 33 + "\udfff", 33, 34),
]


@pytest.mark.parametrize("text,start,end", SURROGATES)
@pytest.mark.parametrize("kind", ["fake", "o200k"])
def test_lone_surrogates_raise_the_interpreters_error(text, start, end, kind):
    tok = mt._FakeTokenizer([]) if kind == "fake" else T.O200kBaseChatTokenizer()
    text = fresh(text)
    with pytest.raises(UnicodeEncodeError) as info:
        tok.encode_ordinary(text)
    with pytest.raises(UnicodeEncodeError) as direct:
        text.encode("utf-8")
    error = info.value
    assert type(error) is UnicodeEncodeError
    assert str(error) == str(direct.value)
    assert (error.encoding, error.start, error.end, error.reason) == ("utf-8", start, end, "surrogates not allowed")
    assert error.object is text
    assert error.__notes__ == ["while processing 'text'"]
    assert error.__context__ is None and error.__cause__ is None
    # The str is left as it was: usable, and it still has no UTF-8 form.
    assert text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass") == text
    with pytest.raises(UnicodeEncodeError):
        tok.encode_ordinary(text)
