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
