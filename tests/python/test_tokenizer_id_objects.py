"""The int objects of returned token ids.

Each id gets one int object kept for the life of the process, made the first time the id
is returned, and every later list shares it. Checked here over tens of thousands of ids
returned for the first time: their values against ints made by the interpreter, and
that they are whole ints (hash, arithmetic, text, pickling, bytes), still so after the
lists holding them are gone.
"""

import gc
import pickle
import random
import sys

import pytest
import torch  # noqa: F401

import druvo_renderers.tokenizers as T

pytestmark = pytest.mark.filterwarnings("ignore:.*stand-in vocabulary:RuntimeWarning")


def single_piece_ids(tok, lo, hi):
    """Ids of tokens that are a blank and ASCII letters, and encode to themselves: their
    text, joined, encodes back to the same ids."""
    out = []
    for i in range(lo, hi):
        b = tok.decode_bytes([i])
        if b.startswith(b" ") and b[1:].isalpha() and b.isascii() and tok.encode_ordinary(b.decode()) == [i]:
            out.append(i)
    return out


def check_whole_int(x, value):
    assert type(x) is int
    assert x == value and not (x != value)
    assert hash(x) == hash(value)
    assert str(x) == str(value) and repr(x) == repr(value)
    assert x + 1 == value + 1 and x * 3 == value * 3 and x // 7 == value // 7 and -x == -value
    assert x.bit_length() == value.bit_length()
    assert x.to_bytes(4, "little") == value.to_bytes(4, "little")
    assert pickle.loads(pickle.dumps(x)) == value
    assert {x: 1}[value] == 1
    assert bool(x) is bool(value)
    assert sys.getsizeof(x) == sys.getsizeof(value)


def test_new_ids_are_whole_ints():
    tok = T.O200kBaseChatTokenizer()
    ids = single_piece_ids(tok, 0, 200_000)
    assert len(ids) > 20_000
    random.Random(3).shuffle(ids)
    text = tok.decode(ids)
    got = tok.encode_ordinary(text)
    # The interpreter's own ints (from range and shuffle) against the module's.
    assert got == ids
    for x, value in zip(got, ids):
        check_whole_int(x, value)
    assert all(x is int(str(x)) for x in got if x <= 256)
    # The objects outlive every list that held them.
    before = list(got)
    del got
    gc.collect()
    again = tok.encode_ordinary(text)
    assert again == ids == before
    for x, value in zip(again[:2000], ids[:2000]):
        check_whole_int(x, value)
    del before, again
    gc.collect()
    one = tok.encode_ordinary(tok.decode([ids[0]]))
    assert one == [ids[0]]
    check_whole_int(one[0], ids[0])


BALANCE_TEXT = "The quick brown fox jumps over the lazy dog; 1234 + 5678. " * 40 + "Çà et là, 東京タワー 🙂\n"


def test_lists_of_ids_hold_one_reference_per_id_and_give_it_back():
    from druvo_renderers.chat import EncodedTextTokenSpan

    tok = T.O200kBaseChatTokenizer()
    ids = tok.encode_ordinary(BALANCE_TEXT)
    # Ints above the interpreter's own small ints, the objects the lists share.
    shared = sorted({x for x in ids if x > 256})
    assert len(shared) >= 10
    occurrences = [ids.count(x) for x in shared]
    span = EncodedTextTokenSpan(ids)
    special = tok.encode_special("endoftext")
    gc.collect()
    before = [sys.getrefcount(x) for x in shared]
    special_before = sys.getrefcount(special)

    held = [tok.encode_ordinary(BALANCE_TEXT) for _ in range(3)]
    held += [span.tokens, span.int_tokens]
    specials = [tok.encode_special("endoftext") for _ in range(4)]
    assert all(got == ids for got in held)
    assert specials == [special] * 4
    # Encoding and the tokens of spans make their lists through the same objects: each
    # list holds one reference per occurrence.
    during = [sys.getrefcount(x) for x in shared]
    assert [d - b for d, b in zip(during, before)] == [5 * n for n in occurrences]
    assert sys.getrefcount(special) == special_before + 4

    del held, specials
    gc.collect()
    assert [sys.getrefcount(x) for x in shared] == before
    assert sys.getrefcount(special) == special_before


def test_token_span_lists_are_the_ids_given():
    from druvo_renderers.chat import EncodedTextTokenSpan

    rng = random.Random(11)
    # Ids below and above the bound of the shared objects, the largest u32 included.
    ids = [rng.randrange(0, 300_000) for _ in range(5000)] + [0, 255, 256, 257, 262_143, 262_144, 2**32 - 1]
    span = EncodedTextTokenSpan(ids)
    for got in (span.tokens, span.int_tokens):
        assert got == ids
        assert all(type(x) is int for x in got)
    assert EncodedTextTokenSpan([]).tokens == []


def test_module_teardown_after_lists_of_ids(tmp_path):
    import subprocess
    import textwrap

    # The module gives its objects back at teardown while lists made from them are still
    # alive in the interpreter's globals; the process ends cleanly either way.
    script = tmp_path / "teardown.py"
    script.write_text(
        textwrap.dedent(
            """
            import gc, sys
            import torch
            import druvo_renderers.tokenizers as T
            from druvo_renderers.chat import EncodedTextTokenSpan
            tok = T.O200kBaseChatTokenizer()
            kept = tok.encode_ordinary(sys.argv[1])
            span_ids = EncodedTextTokenSpan(kept).tokens
            assert kept == span_ids and len(kept) > 100
            del tok
            gc.collect()
            print(sum(kept), flush=True)
            """
        )
    )
    for flags in ([], ["-X", "dev"]):
        done = subprocess.run(
            [sys.executable, *flags, str(script), BALANCE_TEXT], capture_output=True, text=True, timeout=300
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == str(sum(T.O200kBaseChatTokenizer().encode_ordinary(BALANCE_TEXT)))
        assert "Traceback" not in done.stderr and "Fatal" not in done.stderr


def test_long_lists_in_fresh_and_reused_memory_hold_the_same_ids():
    # A list of 8,192 ids or more whose memory is fresh has its pages asked for ahead of
    # the writes; a shorter one, or one in memory used before, does not. Short lists (one
    # repetition of the text each) against long ones: first many at once, each in memory
    # never used before, then one at a time in the memory they leave behind.
    tok = T.O200kBaseChatTokenizer()
    one = tok.encode_ordinary(BALANCE_TEXT)
    assert len(one) < 8192
    reps = 20_000 // len(one) + 1
    expected = one * reps
    assert len(expected) > 20_000
    text = BALANCE_TEXT * reps
    alive = [tok.encode_ordinary(text) for _ in range(12)]
    for got in alive:
        assert got == expected
    del alive
    gc.collect()
    for _ in range(12):
        assert tok.encode_ordinary(text) == expected
