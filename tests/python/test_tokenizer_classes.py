"""Tokenizer classes: the class table, the common methods with their conversions and
error texts, and the sharing of one tokenizer instance between objects.

The common methods are driven through `_FakeTokenizer` of the machinery test module
(ids 0-255 are bytes, specials from 1000 on, "FAIL" refused by encode_ordinary) where a
failure must be provoked, and through the real family tokenizers otherwise.
`mt.tokenizer_identity(obj)` reads the shared tokenizer an object holds: (address,
number of handles).
"""

import gc
import inspect
import threading
import weakref

import numpy
import pytest
import torch  # noqa: F401

import druvo_renderers
import druvo_renderers.tokenizers as T
from druvo_renderers import _druvo_machinery_test as mt
from druvo_renderers import _druvo_renderers

pytestmark = pytest.mark.filterwarnings("ignore:.*stand-in vocabulary:RuntimeWarning")

Tokenizer = T.Tokenizer
Fake = mt._FakeTokenizer

NAMED = [
    "O200kBaseChatTokenizer",
    "Qwen3Tokenizer",
    "Qwen35Tokenizer",
    "Nemotron3Tokenizer",
    "HarmonyTokenizer",
    "GlmTokenizer",
    "DeepSeekV3Tokenizer",
    "DeepSeekR1Tokenizer",
    "DeepSeekV31Tokenizer",
    "DeepSeekV4Tokenizer",
    "DeepSeekV41Tokenizer",
    "KimiK2ThinkingTokenizer",
    "KimiK2BaseTokenizer",
    "KimiK2InstructTokenizer",
    "KimiK25Tokenizer",
    "KimiK26Tokenizer",
]
METHODS = [
    "encode_ordinary",
    "decode",
    "decode_strict",
    "decode_bytes",
    "encode_special",
    "decode_special",
    "is_special_token",
    "special_tokens",
]
PROPERTIES = ["all_special_tokens", "eos_token", "bos_token"]
TOKENIZER_DOC = (
    "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n"
    "`subclass` lets each wheel expose a named subclass that supplies the encoder."
)
METHOD_DOCS = {
    "encode_ordinary": (
        "encode_ordinary($self, text)",
        "Text -> token ids (ordinary): special-token text is encoded literally and no BOS/EOS is\n"
        "added. Matches `tiktoken.encode_ordinary`. Use `encode_special` for a control token.",
    ),
    "decode": (
        "decode($self, token_ids)",
        "Token ids -> text, lossy: bytes that aren't valid UTF-8 (e.g. a prefix splitting a\n"
        "multi-byte char) become `U+FFFD`, never raising. Matches `tiktoken.decode`.",
    ),
    "decode_strict": (
        "decode_strict($self, token_ids)",
        "Like `decode`, but raises `ValueError` on invalid/incomplete UTF-8.",
    ),
    "decode_bytes": (
        "decode_bytes($self, token_ids)",
        "Token ids -> raw bytes, no UTF-8 handling. Matches `tiktoken.decode_bytes`.",
    ),
    "encode_special": (
        "encode_special($self, name)",
        'One control token by its bare name (e.g. `"message_user"`). Raises if not a special.',
    ),
    "decode_special": (
        "decode_special($self, token_id)",
        "Special token id -> bare name, or `None` if not a special token.",
    ),
    "is_special_token": ("is_special_token($self, token_id)", None),
    "special_tokens": ("special_tokens($self)", 'Bare special-token names (e.g. `"message_user"`).'),
}
PROPERTY_DOCS = {
    "all_special_tokens": 'Special tokens wrapped as literal text (e.g. `"<|message_user|>"`).',
    "eos_token": None,
    "bos_token": None,
}


def identity(tok):
    return mt.tokenizer_identity(tok)[0]


def handles(tok):
    return mt.tokenizer_identity(tok)[1]


def make(name):
    return getattr(T, name)()


# --- class table ---------------------------------------------------------------------


def test_registration_order_and_module_attributes():
    assert T.__all__ == ["Tokenizer", *NAMED]
    all_names = _druvo_renderers.__all__
    start = all_names.index("Tokenizer")
    assert all_names[start : start + 17] == ["Tokenizer", *NAMED]
    assert all_names[start - 1] == "OtherParseError"
    for name in T.__all__:
        assert getattr(druvo_renderers, name) is getattr(_druvo_renderers, name)


def test_base_class():
    assert Tokenizer.__module__ == "druvo_renderers.tokenizers"
    assert Tokenizer.__name__ == Tokenizer.__qualname__ == "Tokenizer"
    assert Tokenizer.__bases__ == (object,)
    assert Tokenizer.__doc__ == TOKENIZER_DOC
    with pytest.raises(TypeError):
        Tokenizer()

    class Derived(Tokenizer):  # subclassable from Python
        pass

    assert issubclass(Derived, Tokenizer)


@pytest.mark.parametrize("name", NAMED)
def test_named_class(name):
    cls = getattr(T, name)
    assert cls.__module__ == "druvo_renderers.tokenizers"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (Tokenizer,)
    assert cls.__text_signature__ == "()"
    # Only the constructor is its own; everything else comes from Tokenizer.
    assert sorted(vars(cls)) == ["__doc__", "__module__", "__new__"]
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (cls,), {})


def test_method_table_of_the_base_class():
    own = sorted(k for k in vars(Tokenizer) if not k.startswith("__"))
    assert own == sorted(METHODS + PROPERTIES)
    for name, (signature, doc) in METHOD_DOCS.items():
        method = vars(Tokenizer)[name]
        assert method.__text_signature__ == signature[len(name) :]
        assert method.__doc__ == doc
    for name, doc in PROPERTY_DOCS.items():
        prop = vars(Tokenizer)[name]
        assert inspect.isdatadescriptor(prop)
        assert prop.__doc__ == doc
    assert str(inspect.signature(Tokenizer.decode)) == "(self, /, token_ids)"
    assert str(inspect.signature(Tokenizer.special_tokens)) == "(self, /)"


def test_properties_are_read_only_and_objects_take_no_attributes():
    tok = Fake(["a"])
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(tok, name, "x")
        with pytest.raises(AttributeError):
            delattr(tok, name)
    with pytest.raises(AttributeError):
        tok.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(tok)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: T.GlmTokenizer(1), "GlmTokenizer.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: T.GlmTokenizer(x=1), "GlmTokenizer.__new__() got an unexpected keyword argument 'x'"),
        (lambda: T.KimiK26Tokenizer(1, 2), "KimiK26Tokenizer.__new__() takes 0 positional arguments but 2 were given"),
        (lambda: Fake([]).decode(), "Tokenizer.decode() missing 1 required positional argument: 'token_ids'"),
        (lambda: Fake([]).decode([1], [2]), "Tokenizer.decode() takes 1 positional arguments but 2 were given"),
        (lambda: Fake([]).encode_ordinary("a", text="b"), "Tokenizer.encode_ordinary() got multiple values for argument 'text'"),
        (lambda: Fake([]).decode_special(id=1), "Tokenizer.decode_special() got an unexpected keyword argument 'id'"),
        (lambda: Fake([]).special_tokens(1), "special_tokens() takes no arguments (1 given)"),
    ],
)
def test_argument_binding(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).endswith(message)


def test_arguments_by_keyword():
    tok = Fake(["eos"])
    assert tok.encode_ordinary(text="ab") == [97, 98]
    assert tok.decode(token_ids=[97]) == "a"
    assert tok.encode_special(name="eos") == 1000
    assert tok.decode_special(token_id=1000) == "eos"
    assert tok.is_special_token(token_id=1000) is True


# --- methods -------------------------------------------------------------------------


def test_methods_call_the_tokenizer():
    tok = Fake(["eos", "<think>", "message_user"])
    assert tok.encode_ordinary("hé") == [104, 0xC3, 0xA9]
    assert tok.decode([104, 0xC3, 0xA9]) == "hé"
    assert tok.decode_strict((104, 0xC3, 0xA9)) == "hé"
    assert tok.decode_bytes(range(104, 106)) == b"hi"
    assert tok.encode_special("message_user") == 1002
    assert tok.decode_special(1001) == "<think>"
    assert tok.decode_special(104) is None
    assert tok.is_special_token(1002) is True
    assert tok.is_special_token(104) is False
    assert tok.special_tokens() == ["eos", "<think>", "message_user"]
    assert tok.eos_token == "eos"
    assert tok.bos_token == ""
    assert tok.decode([1002, 104, 1000]) == "<|message_user|>h<|eos|>"


def test_all_special_tokens_spellings():
    names = ["<think>", "message_user", "", "<>", "<", ">", "<a", "a>", "[gMASK]", "<|im_start|>"]
    tok = Fake(names)
    assert tok.special_tokens() == names
    assert tok.all_special_tokens == [
        "<think>",
        "<|message_user|>",
        "<||>",
        "<>",
        "<|<|>",
        "<|>|>",
        "<|<a|>",
        "<|a>|>",
        "<|[gMASK]|>",
        "<|im_start|>",
    ]
    assert Fake([]).all_special_tokens == []


def test_a_character_split_between_tokens():
    tok = Fake([])
    ids = [ord("a"), 0xE2, 0x82]  # "a" and the first two bytes of "€"
    assert tok.decode(ids) == "a\ufffd"
    assert tok.decode_bytes(ids) == b"a\xe2\x82"
    with pytest.raises(ValueError) as info:
        tok.decode_strict(ids)
    assert str(info.value) == "Invalid UTF-8"
    assert tok.decode_strict(ids + [0xAC]) == "a€"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.encode_ordinary("xFAILx"), "Encoding failed: refused FAIL"),
        (lambda t: t.decode([97, 5000]), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 5000"),
        (lambda t: t.decode_strict([5000]), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 5000"),
        (lambda t: t.decode_bytes([4294967295]), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 4294967295"),
        (lambda t: t.decode_strict([0xFF]), "Invalid UTF-8"),
        (lambda t: t.encode_special("nope"), "Special token not found: nope"),
        (lambda t: t.encode_special(""), "Special token not found: "),
        (lambda t: Fake([], False).decode_bytes([97]), "Raw-byte decoding is not supported"),
    ],
)
def test_tokenizer_errors_become_value_errors(call, message):
    tok = Fake(["eos"])
    with pytest.raises(ValueError) as info:
        call(tok)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)
    assert tok.encode_ordinary("still usable") == list(b"still usable")


def test_raw_bytes_unsupported_leaves_text_decoding():
    tok = Fake([], False)
    assert tok.decode([104, 105]) == "hi"
    assert tok.decode_strict([104, 105]) == "hi"


# --- argument conversion -------------------------------------------------------------


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Items:
    """A sequence that is not a list or tuple: read by iteration."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 1000  # a wrong length is only a capacity hint

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "token_ids",
    [
        [104, 105],
        (104, 105),
        range(104, 106),
        Items([104, 105]),
        [IndexOnly(104), True + 104],
        bytearray(b"hi"),
        numpy.array([104, 105], dtype=numpy.int64),
    ],
)
def test_token_id_sequences(token_ids):
    assert Fake([]).decode(token_ids) == "hi"


@pytest.mark.parametrize(
    "call, error, message, parameter",
    [
        (lambda t: t.decode("abc"), TypeError, "Can't extract `str` to `Vec`", "token_ids"),
        (lambda t: t.decode_bytes(None), TypeError, "'None' is not an instance of 'Sequence'", "token_ids"),
        (lambda t: t.decode_strict({1: 2}), TypeError, "'dict' object is not an instance of 'Sequence'", "token_ids"),
        (lambda t: t.decode(5), TypeError, "'int' object is not an instance of 'Sequence'", "token_ids"),
        (lambda t: t.decode(i for i in [1]), TypeError, "'generator' object is not an instance of 'Sequence'", "token_ids"),
        (lambda t: t.decode([1, "x"]), TypeError, "'str' object cannot be interpreted as an integer", "token_ids"),
        (lambda t: t.decode([1, -1]), OverflowError, "out of range integral type conversion attempted", "token_ids"),
        (lambda t: t.decode(Items([4294967296])), OverflowError, "out of range integral type conversion attempted", "token_ids"),
        (lambda t: t.decode_special(-1), OverflowError, "out of range integral type conversion attempted", "token_id"),
        (lambda t: t.decode_special(4294967296), OverflowError, "out of range integral type conversion attempted", "token_id"),
        (lambda t: t.is_special_token(2**64), OverflowError, None, "token_id"),
        (lambda t: t.is_special_token(1.0), TypeError, "'float' object cannot be interpreted as an integer", "token_id"),
        (lambda t: t.decode_special("1"), TypeError, "'str' object cannot be interpreted as an integer", "token_id"),
        (lambda t: t.encode_ordinary(b"x"), TypeError, "'bytes' object is not an instance of 'str'", "text"),
        (lambda t: t.encode_ordinary(None), TypeError, "'None' is not an instance of 'str'", "text"),
        (lambda t: t.encode_ordinary("\ud800"), UnicodeEncodeError, None, "text"),
        (lambda t: t.encode_special(1), TypeError, "'int' object is not an instance of 'str'", "name"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(call, error, message, parameter):
    tok = Fake([])
    with pytest.raises(error) as info:
        call(tok)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_largest_token_id_converts():
    assert Fake([]).decode_special(4294967295) is None
    assert Fake([]).is_special_token(IndexOnly(0)) is False


def test_str_subclass_text_is_accepted():
    class Text(str):
        pass

    assert Fake([]).encode_ordinary(Text("ab")) == [97, 98]


# --- objects, handles and threads ----------------------------------------------------


def test_each_object_holds_one_handle_and_releases_it():
    tok = Fake(["eos"])
    before = handles(tok)
    copies = [mt.rewrap_tokenizer(tok) for _ in range(5)]
    assert {identity(c) for c in copies} == {identity(tok)}
    assert all(type(c) is Fake for c in copies)
    assert handles(tok) == before + 5
    del copies
    gc.collect()
    assert handles(tok) == before


def test_tokenizer_argument_check():
    with pytest.raises(TypeError) as info:
        mt.rewrap_tokenizer(None)
    assert str(info.value) == "'None' is not an instance of 'Tokenizer'"
    assert info.value.__notes__ == ["while processing 'tokenizer'"]
    with pytest.raises(TypeError) as info:
        mt.rewrap_tokenizer("tok")
    assert str(info.value) == "'str' object is not an instance of 'Tokenizer'"


def test_objects_are_used_and_dropped_on_other_threads():
    made = {}

    def make_one():
        made["tok"] = Fake(["eos"])

    t = threading.Thread(target=make_one)
    t.start()
    t.join()
    tok = made.pop("tok")
    results = []

    def use_and_drop(tok):
        results.append(tok.decode(tok.encode_ordinary("across")))

    t = threading.Thread(target=use_and_drop, args=(tok,))
    del tok
    t.start()
    t.join()
    assert results == ["across"]


def test_methods_from_many_threads_at_once():
    tok = T.Qwen3Tokenizer()
    text = "Threads share one tokenizer: 東京 and 123456 and   spaces\n"
    expected = tok.encode_ordinary(text)
    failures = []

    def work():
        for _ in range(200):
            ids = tok.encode_ordinary(text)
            if ids != expected or tok.decode(ids) != text:
                failures.append(ids)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- the named classes ---------------------------------------------------------------

SHARING = [
    ("KimiK2BaseTokenizer", "KimiK2InstructTokenizer"),
    ("KimiK25Tokenizer", "KimiK26Tokenizer"),
]


@pytest.mark.parametrize("name", NAMED)
def test_objects_of_one_class_share_one_tokenizer(name):
    a, b = make(name), make(name)
    assert a is not b
    assert isinstance(a, Tokenizer)
    assert identity(a) == identity(b)
    # The process-wide cell keeps a handle of its own besides the objects'.
    count = handles(a)
    assert count >= 3
    del b
    assert handles(a) == count - 1


@pytest.mark.parametrize("first, second", SHARING)
def test_paired_classes_share_one_tokenizer(first, second):
    assert identity(make(first)) == identity(make(second))


def test_every_other_class_has_a_tokenizer_of_its_own():
    shared = {second for _, second in SHARING}
    ids = {name: identity(make(name)) for name in NAMED if name not in shared}
    assert len(set(ids.values())) == len(ids)


EXPECTED_TOKENS = {
    # class: (eos, bos, some specials, an ordinary text)
    "O200kBaseChatTokenizer": ("endoftext", "begin_of_text", ["message_user", "end_message"]),
    "HarmonyTokenizer": ("endoftext", "startoftext", ["start", "message", "end", "channel", "call", "return"]),
    "Qwen3Tokenizer": ("im_end", "", ["im_start", "<think>", "</think>"]),
    "Qwen35Tokenizer": ("im_end", "", ["im_start", "<think>"]),
    "Nemotron3Tokenizer": ("im_end", "<s>", ["im_start", "<think>"]),
    "GlmTokenizer": ("endoftext", "", ["[gMASK]", "<sop>", "user", "assistant", "<think>", "<arg_key>"]),
    "DeepSeekV3Tokenizer": ("end_of_sentence", "begin_of_sentence", ["User", "Assistant"]),
    "DeepSeekR1Tokenizer": ("end_of_sentence", "begin_of_sentence", ["User", "<think>"]),
    "DeepSeekV31Tokenizer": ("end_of_sentence", "begin_of_sentence", ["User", "<think>"]),
    "KimiK2ThinkingTokenizer": (None, None, ["im_user", "im_end", "im_middle"]),
    "KimiK25Tokenizer": (None, None, ["im_user", "im_end", "media_begin"]),
}


@pytest.mark.parametrize("name", sorted(EXPECTED_TOKENS))
def test_family_methods(name):
    eos, bos, specials = EXPECTED_TOKENS[name]
    tok = make(name)
    if eos is not None:
        assert tok.eos_token == eos
        assert tok.bos_token == bos
    names = tok.special_tokens()
    assert set(specials) <= set(names)
    assert len(tok.all_special_tokens) == len(names)
    for special in specials:
        token_id = tok.encode_special(special)
        assert tok.decode_special(token_id) == special
        assert tok.is_special_token(token_id)
    text = "Hello, world! 你好, 123 <|im_start|> <think>"
    ids = tok.encode_ordinary(text)
    assert tok.decode(ids) == text
    assert tok.decode_strict(ids) == text
    assert tok.decode_bytes(ids) == text.encode()
    assert all(not tok.is_special_token(i) for i in ids)  # special text is encoded literally
    assert all(tok.decode_special(i) is None for i in ids)
    with pytest.raises(ValueError, match="^Special token not found: not_a_special$"):
        tok.encode_special("not_a_special")
    with pytest.raises(ValueError, match="^Decoding failed: "):
        tok.decode_strict([4_000_000_000])
    with pytest.raises(ValueError, match="^Decoding failed: "):
        tok.decode_bytes([4_000_000_000])


def test_a_split_character_with_a_real_vocabulary():
    tok = T.O200kBaseChatTokenizer()
    by_bytes = {tok.decode_bytes([i]): i for i in range(1000)}
    ids = [by_bytes[b"\xe2"], by_bytes[b"\x82"]]
    assert tok.decode(ids) == "\ufffd"
    assert tok.decode_bytes(ids) == b"\xe2\x82"
    with pytest.raises(ValueError, match="^Invalid UTF-8$"):
        tok.decode_strict(ids)
