"""Mutations of real inputs: bytes, MessagePack trees, JSON trees and token streams.

Every mutation takes a chooser, the source of its decisions. `HypothesisChooser` draws
them from hypothesis (so a failing input shrinks towards its seed: fewer edits, smaller
values); `RandomChooser` takes them from a seeded `random.Random`, which is how the
fast phase of a fuzz run makes thousands of inputs a second. Each mutation starts from a
seed (a real pickle, state text, rendered reply or file) and applies a chosen number of
edits; zero edits give the seed itself. The MessagePack and JSON helpers write the forms
by hand, so that they can state any marker width, declared count, duplicate key or
number spelling that a hostile producer could.
"""

from __future__ import annotations

import math
import random
import struct
from typing import Sequence

from hypothesis import strategies as st


class HypothesisChooser:
    def __init__(self, draw):
        self.draw = draw

    def integer(self, lo: int, hi: int) -> int:
        return self.draw(st.integers(lo, hi))

    def choice(self, seq: Sequence):
        return self.draw(st.sampled_from(seq))

    def boolean(self) -> bool:
        return self.draw(st.booleans())

    def binary(self, max_size: int) -> bytes:
        return self.draw(st.binary(max_size=max_size))

    def text(self, max_size: int) -> str:
        return self.draw(st.text(max_size=max_size))

    def floating(self, width: int = 64) -> float:
        return self.draw(st.floats(width=width))


SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e-7, 1e15, 1e16, 3.4e38, 1e308, 5e-324, float("inf"),
                  float("-inf"), float("nan")]


class RandomChooser:
    def __init__(self, rnd: random.Random):
        self.rnd = rnd

    def integer(self, lo: int, hi: int) -> int:
        return self.rnd.randint(lo, hi)

    def choice(self, seq: Sequence):
        return seq[self.rnd.randrange(len(seq))]

    def boolean(self) -> bool:
        return self.rnd.random() < 0.5

    def binary(self, max_size: int) -> bytes:
        return self.rnd.randbytes(self.rnd.randint(0, max_size))

    def text(self, max_size: int) -> str:
        n = self.rnd.randint(0, max_size)
        pick = self.rnd.random
        return "".join(chr(self.rnd.randint(32, 126) if pick() < 0.7 else self.rnd.randint(0, 0x10FFFF))
                       for _ in range(n))

    def floating(self, width: int = 64) -> float:
        if self.rnd.random() < 0.5:
            return self.choice(SPECIAL_FLOATS)
        if width == 32:
            return struct.unpack("<f", self.rnd.randbytes(4))[0]
        return struct.unpack("<d", self.rnd.randbytes(8))[0]


def strategy(mutation, *args):
    """The hypothesis strategy of a mutation."""
    return st.composite(lambda draw: mutation(HypothesisChooser(draw), *args))()


# ---- bytes --------------------------------------------------------------------------

INTERESTING_BYTES = [0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xCA,
                     0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD3, 0xD4, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE,
                     0xDF, 0xE0, 0x90, 0x9F, 0x8F, 0xA0, 0xBF, 0x20, 0x0A, 0x0D, 0x22, 0x5C, 0x2C, 0x3A, 0x5B,
                     0x5D, 0x7B, 0x7D]
INTERESTING_WORDS = [b"\xff\xff\xff\xff", b"\x7f\xff\xff\xff", b"\x80\x00\x00\x00", b"\x00\x00\x00\x00",
                     b"\xff\xff", b"\x00\x01", b"\xff" * 8, b"\x80" * 10, b"\xff\xff\xff\xff\xff\xff\xff\x7f"]


def mutate_bytes(c, seeds: Sequence[bytes], dictionary: Sequence[bytes] = (), max_edits: int = 8) -> bytes:
    """A seed with up to `max_edits` byte-level edits."""
    data = bytearray(c.choice(seeds))
    for _ in range(c.integer(0, max_edits)):
        op = c.integer(0, 10)
        pos = c.integer(0, len(data)) if data else 0
        if op == 0 and data:  # flip one bit
            data[min(pos, len(data) - 1)] ^= 1 << c.integer(0, 7)
        elif op == 1 and data:  # set an interesting byte
            data[min(pos, len(data) - 1)] = c.choice(INTERESTING_BYTES)
        elif op == 2 and data:  # set a random byte
            data[min(pos, len(data) - 1)] = c.integer(0, 255)
        elif op == 3:  # insert random bytes
            data[pos:pos] = c.binary(8) or b"\x00"
        elif op == 4 and data:  # delete a range
            del data[pos:pos + c.integer(1, 16)]
        elif op == 5 and data:  # duplicate a range
            n = c.integer(1, 32)
            data[pos:pos] = data[pos:pos + n]
        elif op == 6:  # overwrite with an interesting word
            word = c.choice(INTERESTING_WORDS)
            data[pos:pos + len(word)] = word
        elif op == 7:  # splice in a piece of another seed
            other = c.choice(seeds)
            if other:
                a = c.integer(0, len(other) - 1)
                data[pos:pos] = other[a:a + c.integer(1, 64)]
        elif op == 8 and data:  # truncate
            del data[pos:]
        elif op == 9 and dictionary:  # insert a dictionary token
            data[pos:pos] = c.choice(dictionary)
        elif op == 10 and data:  # repeat a piece many times (long inputs, big counts)
            piece = bytes(data[pos:pos + 8]) or b"\x00"
            data[pos:pos] = piece * c.integer(2, 200)
    return bytes(data)


# ---- MessagePack --------------------------------------------------------------------
#
# A tree node is one of:
#   ("nil",) ("bool", b) ("int", value, width) ("f32", x) ("f64", x)
#   ("str", bytes, width) ("bin", bytes, width) ("arr", [nodes], width, count)
#   ("map", [(key, value)], width, count) ("ext", type, bytes, width) ("raw", bytes)
# width None means the shortest form; count None means the real element count.


def _uint(value: int, width: int) -> bytes:
    return value.to_bytes(width, "big", signed=False)


def _int_width(value: int, width):
    """The marker width for an integer: positive widths are unsigned markers, negative
    ones signed; a width that cannot hold the value becomes None (the shortest form)."""
    if width is None:
        return None
    w = abs(width)
    if width > 0 and 0 <= value < (1 << (8 * w)):
        return width
    if width < 0 and -(1 << (8 * w - 1)) <= value < (1 << (8 * w - 1)):
        return width
    return None


def msgpack_encode(node) -> bytes:
    kind = node[0]
    if kind == "nil":
        return b"\xc0"
    if kind == "bool":
        return b"\xc3" if node[1] else b"\xc2"
    if kind == "int":
        value, width = node[1], _int_width(node[1], node[2])
        if width is None:
            if 0 <= value < 128:
                return bytes([value])
            if -32 <= value < 0:
                return bytes([value & 0xFF])
            width = next(w for w in (1, 2, 4, 8) if value < (1 << (8 * w))) if value >= 0 else \
                -next(w for w in (1, 2, 4, 8) if value >= -(1 << (8 * w - 1)))
        w = abs(width)
        base = ({1: 0xD0, 2: 0xD1, 4: 0xD2, 8: 0xD3} if width < 0 else {1: 0xCC, 2: 0xCD, 4: 0xCE, 8: 0xCF})[w]
        return bytes([base]) + (value & ((1 << (8 * w)) - 1)).to_bytes(w, "big")
    if kind == "f32":
        try:
            return b"\xca" + struct.pack(">f", node[1])
        except OverflowError:  # a float 64 value given the float 32 marker: its infinity
            return b"\xca" + struct.pack(">f", math.copysign(math.inf, node[1]))
    if kind == "f64":
        return b"\xcb" + struct.pack(">d", node[1])
    if kind in ("str", "bin"):
        payload, width = node[1], node[2]
        n = len(payload)
        if kind == "str" and width is None and n < 32:
            return bytes([0xA0 | n]) + payload
        if width is None:
            width = 1 if n < 256 else 2 if n < 65536 else 4
        markers = {1: 0xD9, 2: 0xDA, 4: 0xDB} if kind == "str" else {1: 0xC4, 2: 0xC5, 4: 0xC6}
        return bytes([markers[width]]) + _uint(n & ((1 << (8 * width)) - 1), width) + payload
    if kind in ("arr", "map"):
        items, width, count = node[1], node[2], node[3]
        n = len(items) if count is None else count
        if kind == "arr":
            body = b"".join(msgpack_encode(x) for x in items)
            fix, markers = 0x90, {2: 0xDC, 4: 0xDD}
        else:
            body = b"".join(msgpack_encode(k) + msgpack_encode(v) for k, v in items)
            fix, markers = 0x80, {2: 0xDE, 4: 0xDF}
        if width is None:
            width = 0 if n < 16 else 2 if n < 65536 else 4
        if width == 0:
            return bytes([fix | (n & 0x0F)]) + body
        return bytes([markers[width]]) + _uint(n & ((1 << (8 * width)) - 1), width) + body
    if kind == "ext":
        ext_type, payload, width = node[1], node[2], node[3]
        n = len(payload)
        fixed = {1: 0xD4, 2: 0xD5, 4: 0xD6, 8: 0xD7, 16: 0xD8}
        if width is None and n in fixed:
            return bytes([fixed[n], ext_type & 0xFF]) + payload
        width = width or 1
        return bytes([{1: 0xC7, 2: 0xC8, 4: 0xC9}[width]]) + _uint(n & ((1 << (8 * width)) - 1), width) + \
            bytes([ext_type & 0xFF]) + payload
    if kind == "raw":
        return node[1]
    raise ValueError(f"unknown node {node!r}")


def msgpack_decode(data: bytes):
    """The tree of a well-formed MessagePack value (the seeds, written by the module)."""
    pos = 0

    def take(n):
        nonlocal pos
        chunk = data[pos:pos + n]
        if len(chunk) != n:
            raise ValueError("truncated")
        pos += n
        return chunk

    def value():
        b = take(1)[0]
        if b <= 0x7F:
            return ("int", b, None)
        if b >= 0xE0:
            return ("int", b - 256, None)
        if 0x80 <= b <= 0x8F:
            n = b & 0x0F
            return ("map", [(value(), value()) for _ in range(n)], None, None)
        if 0x90 <= b <= 0x9F:
            return ("arr", [value() for _ in range(b & 0x0F)], None, None)
        if 0xA0 <= b <= 0xBF:
            return ("str", take(b & 0x1F), None)
        if b == 0xC0:
            return ("nil",)
        if b in (0xC2, 0xC3):
            return ("bool", b == 0xC3)
        if b in (0xC4, 0xC5, 0xC6):
            w = {0xC4: 1, 0xC5: 2, 0xC6: 4}[b]
            return ("bin", take(int.from_bytes(take(w), "big")), w)
        if b == 0xCA:
            return ("f32", struct.unpack(">f", take(4))[0])
        if b == 0xCB:
            return ("f64", struct.unpack(">d", take(8))[0])
        if 0xCC <= b <= 0xCF:
            w = 1 << (b - 0xCC)
            return ("int", int.from_bytes(take(w), "big"), w)
        if 0xD0 <= b <= 0xD3:
            w = 1 << (b - 0xD0)
            return ("int", int.from_bytes(take(w), "big", signed=True), -w)
        if b in (0xD9, 0xDA, 0xDB):
            w = {0xD9: 1, 0xDA: 2, 0xDB: 4}[b]
            return ("str", take(int.from_bytes(take(w), "big")), w)
        if b in (0xDC, 0xDD):
            w = 2 if b == 0xDC else 4
            n = int.from_bytes(take(w), "big")
            return ("arr", [value() for _ in range(n)], w, None)
        if b in (0xDE, 0xDF):
            w = 2 if b == 0xDE else 4
            n = int.from_bytes(take(w), "big")
            return ("map", [(value(), value()) for _ in range(n)], w, None)
        raise ValueError(f"marker {b:#x} not expected in a seed")

    return value()


def _node_paths(node, path=()):
    """Every node of a tree with the path that reaches it."""
    yield path, node
    if node[0] == "arr":
        for i, child in enumerate(node[1]):
            yield from _node_paths(child, path + (i,))
    elif node[0] == "map":
        for i, (k, v) in enumerate(node[1]):
            yield from _node_paths(k, path + ((i, 0),))
            yield from _node_paths(v, path + ((i, 1),))


def _replace(node, path, new):
    if not path:
        return new
    step, rest = path[0], path[1:]
    items = list(node[1])
    if node[0] == "arr":
        items[step] = _replace(items[step], rest, new)
    else:
        i, side = step
        k, v = items[i]
        items[i] = (_replace(k, rest, new), v) if side == 0 else (k, _replace(v, rest, new))
    return (node[0], items) + tuple(node[2:])



def msgpack_leaf(c, names: Sequence[str]):
    kind = c.integer(0, 9)
    if kind == 0:
        return ("nil",)
    if kind == 1:
        return ("bool", c.boolean())
    if kind <= 3:
        value = c.choice([0, 1, 127, 128, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1,
                          2**63, 2**64 - 1, -1, -32, -33, -128, -129, -(2**31), -(2**63)]) \
            if c.boolean() else c.integer(-(2**63), 2**64 - 1)
        return ("int", value, c.choice([None, 1, 2, 4, 8, -1, -2, -4, -8]))
    if kind == 4:
        return ("f32", c.floating(32)) if c.boolean() else ("f64", c.floating())
    if kind in (5, 6):
        how = c.integer(0, 2)
        payload = c.choice(names).encode() if how == 0 else c.binary(12) if how == 1 else \
            c.text(12).encode("utf-8", "surrogatepass")
        return ("str" if kind == 5 else "bin", payload, c.choice([None, 1, 2, 4]))
    if kind == 7:
        return ("ext", c.integer(-128, 127), c.binary(17), c.choice([None, 1, 2, 4]))
    if kind == 8:
        return ("raw", b"\xc1")
    return ("str", c.choice(names).encode(), None)


def msgpack_tree(c, names: Sequence[str], depth: int = 0):
    """A random MessagePack tree whose strings are mostly field and variant names."""
    if depth >= 4 or c.integer(0, 2) > 0:
        return msgpack_leaf(c, names)
    count = None if c.integer(0, 3) else c.choice([0, 1, 15, 16, 65535, 2**32 - 1])
    width = c.choice([None, 2, 4])
    n = c.integer(0, 5)
    if c.boolean():
        return ("arr", [msgpack_tree(c, names, depth + 1) for _ in range(n)], width, count)
    return ("map", [(msgpack_tree(c, names, depth + 1), msgpack_tree(c, names, depth + 1)) for _ in range(n)],
            width, count)


def deep_nesting(depth: int, opener: bytes, leaf: bytes = b"\xc0") -> bytes:
    return opener * depth + leaf


def mutate_msgpack(c, seeds: Sequence[bytes], names: Sequence[str]) -> bytes:
    """A seed decoded to its tree, with subtrees replaced by random ones, marker widths
    and declared counts changed, or whole random trees; then maybe byte edits."""
    choice = c.integer(0, 9)
    if choice == 0:
        tree = msgpack_tree(c, names)
    elif choice == 1:  # nesting at and around the depth limit
        depth = c.choice([1022, 1023, 1024, 1025, 5000])
        opener = c.choice([b"\x91", b"\x81\xa1x", b"\xdc\x00\x01", b"\x81\xc0"])
        key = c.choice(names).encode()[:31]
        return b"\x81" + bytes([0xA0 | len(key)]) + key + deep_nesting(depth, opener)
    else:
        base = c.choice(seeds)
        try:
            tree = msgpack_decode(base)
        except (ValueError, IndexError, struct.error, RecursionError):
            return mutate_bytes(c, [base], max_edits=4)  # a mutant of the corpus, no longer a tree
        for _ in range(c.integer(0, 3)):
            path, node = c.choice(list(_node_paths(tree)))
            how = c.integer(0, 4)
            if how == 0:
                new = msgpack_tree(c, names)
            elif how == 1 and node[0] in ("arr", "map"):  # lie about the count
                new = node[:3] + (c.choice([0, 1, len(node[1]) + 1, 2**16 - 1, 2**32 - 1]),)
            elif how == 2 and node[0] in ("arr", "map") and node[1]:  # duplicate or drop an entry
                items = list(node[1])
                i = c.integer(0, len(items) - 1)
                if c.boolean():
                    items.insert(i, items[i])
                else:
                    del items[i]
                new = (node[0], items) + tuple(node[2:])
            elif how == 3 and node[0] == "map":  # the array form: fields by position
                new = ("arr", [v for _, v in node[1]], None, None)
            else:
                new = msgpack_leaf(c, names)
            tree = _replace(tree, path, new)
    data = msgpack_encode(tree)
    if c.integer(0, 3) == 0:
        data = mutate_bytes(c, [data], max_edits=3)
    return data


# ---- JSON ---------------------------------------------------------------------------
#
# Trees from json.loads with object_pairs_hook=list (so that duplicate keys and order
# survive): dicts are ("obj", [(key, value)]), everything else is the Python value. A
# ("num", text) node spells a number exactly as given; ("raw", text) is spliced in.


def json_tree(text: str):
    import json

    def hook(pairs):
        return ("obj", [(k, v) for k, v in pairs])

    return json.loads(text, object_pairs_hook=hook)


def json_write(node) -> str:
    import json

    if isinstance(node, tuple) and node and node[0] == "obj":
        return "{" + ",".join(json.dumps(k) + ":" + json_write(v) for k, v in node[1]) + "}"
    if isinstance(node, tuple) and node and node[0] in ("num", "raw"):
        return node[1]
    if isinstance(node, list):
        return "[" + ",".join(json_write(x) for x in node) + "]"
    if isinstance(node, float) and not math.isfinite(node):
        return "1e999" if node > 0 else "-1e999" if node < 0 else "NaN"
    return json.dumps(node)


NUMBER_SPELLINGS = ["0", "-0", "0.0", "-0.0", "1e400", "-1e400", "1E2", "1.5", "-1", "255", "256", "4294967295",
                    "4294967296", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                    "-9223372036854775809", "1e-400", "123456789012345678901234567890", "01", "1.", ".5", "+1",
                    "NaN", "Infinity", "0x10", "3e38", "3.5e38", "1e308"]
STRING_SPELLINGS = ['"\\ud800"', '"\\udc00\\ud800"', '"\\u0000"', '"\\x41"', '"\t"', '"\\"', '"' + "\u00e9" * 3 + '"',
                    '"\\uD83D\\uDE00"', '"\\u12"', "\"'\"", '""']


def _json_paths(node, path=()):
    yield path, node
    if isinstance(node, tuple) and node and node[0] == "obj":
        for i, (_, v) in enumerate(node[1]):
            yield from _json_paths(v, path + (i,))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from _json_paths(v, path + (i,))


def _json_replace(node, path, new):
    if not path:
        return new
    i, rest = path[0], path[1:]
    if isinstance(node, list):
        out = list(node)
        out[i] = _json_replace(out[i], rest, new)
        return out
    items = list(node[1])
    k, v = items[i]
    items[i] = (k, _json_replace(v, rest, new))
    return ("obj", items)



def json_leaf(c, names: Sequence[str]):
    kind = c.integer(0, 8)
    if kind == 0:
        return None
    if kind == 1:
        return c.boolean()
    if kind == 2:
        return c.integer(-(2**70), 2**70)
    if kind == 3:
        x = c.floating()
        return x if math.isfinite(x) else 0.5
    if kind == 4:
        return ("num", c.choice(NUMBER_SPELLINGS))
    if kind == 5:
        return ("raw", c.choice(STRING_SPELLINGS))
    if kind == 6:
        return c.text(10)
    return c.choice(names)


def json_random(c, names: Sequence[str], depth: int = 0):
    if depth >= 4 or c.integer(0, 2) > 0:
        return json_leaf(c, names)
    n = c.integer(0, 5)
    if c.boolean():
        return [json_random(c, names, depth + 1) for _ in range(n)]
    return ("obj", [(c.choice(names) if c.integer(0, 3) else c.text(6), json_random(c, names, depth + 1))
                    for _ in range(n)])


def mutate_json(c, seeds: Sequence[str], names: Sequence[str]) -> str:
    """A state text: the seed's tree with values replaced, keys dropped, duplicated or
    renamed, numbers respelled, or random trees; then maybe character edits."""
    choice = c.integer(0, 9)
    if choice == 0:
        text = json_write(json_random(c, names))
    elif choice == 1:
        depth = c.choice([127, 128, 129, 1000, 100000])
        opener, closer = c.choice([("[", "]"), ('{"a":', "}")])
        text = '{"' + c.choice(names) + '":' + opener * depth + "1" + closer * depth + "}"
    else:
        base = c.choice(seeds)
        try:
            tree = json_tree(base)
        except (ValueError, RecursionError):
            raw = mutate_bytes(c, [base.encode("utf-8", "surrogatepass")], max_edits=4)
            return raw.decode("utf-8", "surrogateescape")
        for _ in range(c.integer(0, 3)):
            path, node = c.choice(list(_json_paths(tree)))
            how = c.integer(0, 4)
            if how == 0:
                new = json_random(c, names)
            elif how == 1:
                new = json_leaf(c, names)
            elif how == 2 and isinstance(node, tuple) and node and node[0] == "obj" and node[1]:
                items = list(node[1])
                i = c.integer(0, len(items) - 1)
                op = c.integer(0, 2)
                if op == 0:
                    items.insert(i, items[i])  # a duplicate key
                elif op == 1:
                    del items[i]
                else:
                    items[i] = (c.choice(names) if c.boolean() else c.text(6), items[i][1])
                new = ("obj", items)
            elif how == 3 and isinstance(node, list) and node:
                new = node + node[: c.integer(1, len(node))]
            else:
                spelling = c.choice(NUMBER_SPELLINGS + STRING_SPELLINGS)
                new = ("raw", spelling) if spelling[:1] == '"' else ("num", spelling)
            tree = _json_replace(tree, path, new)
        text = json_write(tree)
    if c.integer(0, 4) == 0:
        raw = mutate_bytes(c, [text.encode("utf-8", "surrogatepass")], max_edits=3)
        text = raw.decode("utf-8", "surrogateescape")
    return text


# ---- token streams ------------------------------------------------------------------


def mutate_tokens(c, seeds: Sequence[list[int]], specials: Sequence[int], vocab_size: int) -> list[int]:
    """A rendered reply with tokens replaced, inserted, dropped, repeated or spliced, or
    a random stream of special and ordinary tokens; ids beyond the vocabulary and up
    to 2^32 - 1 included."""
    def token():
        kind = c.integer(0, 9)
        if kind <= 3 and specials:
            return c.choice(specials)
        if kind <= 7:
            return c.integer(0, vocab_size - 1)
        return c.choice([vocab_size, vocab_size + 1, 2**31 - 1, 2**31, 2**32 - 1]) if c.boolean() else \
            c.integer(vocab_size, 2**32 - 1)

    if c.integer(0, 7) == 0:
        return [token() for _ in range(c.integer(0, 40))]
    tokens = list(c.choice(seeds))
    for _ in range(c.integer(0, 6)):
        op = c.integer(0, 7)
        pos = c.integer(0, len(tokens))
        if op == 0 and tokens:
            tokens[min(pos, len(tokens) - 1)] = token()
        elif op == 1:
            tokens.insert(pos, token())
        elif op == 2 and tokens:
            del tokens[pos:pos + c.integer(1, 8)]
        elif op == 3 and tokens:
            n = c.integer(1, 16)
            tokens[pos:pos] = tokens[pos:pos + n] * c.integer(1, 4)
        elif op == 4:
            other = c.choice(seeds)
            if other:
                a = c.integer(0, len(other) - 1)
                tokens[pos:pos] = other[a:a + c.integer(1, 24)]
        elif op == 5:
            del tokens[pos:]
        elif op == 6 and len(tokens) > 1:
            i = min(pos, len(tokens) - 2)
            tokens[i], tokens[i + 1] = tokens[i + 1], tokens[i]
        elif op == 7 and tokens and c.integer(0, 3) == 0:  # a long stream: a window repeated
            window = tokens[pos:pos + c.integer(1, 6)] or tokens[-1:]
            tokens[pos:pos] = window * c.integer(50, 1000)
    return tokens
