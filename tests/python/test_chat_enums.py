"""AuthorKind and MessageChannel (and ImageFormat / AudioFormat, which share the
pattern): cached members, lookups, integer equality, hashing, pickling."""

import copy
import pickle
import threading

import pytest
import torch  # noqa: F401

from druvo_renderers import chat
from druvo_renderers.chat import Author, AuthorKind, MessageChannel

ENUMS = [
    (AuthorKind, ["User", "Model", "Tool", "System"]),
    (MessageChannel, ["Main", "Analysis", "Final", "Commentary", "ToolArtifact"]),
    (chat.ImageFormat, ["Png", "Jpeg", "Webp"]),
    (chat.AudioFormat, ["Wav", "Mp3", "Flac", "Dmel", "Mel"]),
]


@pytest.mark.parametrize("cls, names", ENUMS)
def test_members(cls, names):
    assert cls.__module__ == "druvo_renderers.chat" and cls.__doc__ is None
    for i, name in enumerate(names):
        member = getattr(cls, name)
        assert isinstance(member, cls)
        assert member.name == name and member.value == i and int(member) == i
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert cls.from_id(i) is member
        assert cls.from_str(name.upper()) is member and cls.from_str(name.lower()) is member
        assert member == i and not (member != i)
        assert bool(member)
    variants = cls.variants()
    assert isinstance(variants, tuple) and len(variants) == len(names)
    assert all(v == getattr(cls, n) for v, n in zip(variants, names))
    assert all(v is not getattr(cls, n) for v, n in zip(variants, names))
    assert all(a is not b for a, b in zip(variants, cls.variants()))


def test_member_cache_shared_by_getters():
    assert Author(AuthorKind.Tool).kind is AuthorKind.Tool
    assert Author(AuthorKind.variants()[1]).kind is AuthorKind.Model
    assert AuthorKind.User.from_id(3) is AuthorKind.System  # static methods work on members


def test_from_str_case_insensitive_and_strict():
    assert AuthorKind.from_str("SYSTEM") is AuthorKind.System
    assert AuthorKind.from_str("sYsTeM") is AuthorKind.System
    assert MessageChannel.from_str("TOOLARTIFACT") is MessageChannel.ToolArtifact
    assert MessageChannel.from_str("final") is MessageChannel.Final
    for bad in [" user", "user ", "tool_artifact", "tool artifact", "", "Users"]:
        cls = MessageChannel if "artifact" in bad else AuthorKind
        with pytest.raises(ValueError) as caught:
            cls.from_str(bad)
        assert str(caught.value) == f"INVALID_ARGUMENT: No value in enum with name matching {bad}"
    with pytest.raises(ValueError, match="matching NoSuch"):
        AuthorKind.from_str("NoSuch")


def test_from_str_argument_errors():
    with pytest.raises(TypeError) as caught:
        AuthorKind.from_str(1)
    assert str(caught.value) == "'int' object is not an instance of 'str'"
    assert caught.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(UnicodeEncodeError) as caught:
        AuthorKind.from_str("us\ud800er")
    assert caught.value.__notes__ == ["while processing 'name'"]


@pytest.mark.parametrize(
    "cls, arg, error, message",
    [
        (AuthorKind, 4, ValueError, "No enum matching 4"),
        (AuthorKind, -1, ValueError, "No enum matching -1"),
        (AuthorKind, 2**31, OverflowError, "out of range integral type conversion attempted"),
        (AuthorKind, 2**70, OverflowError, None),
        (AuthorKind, 1.0, TypeError, None),
        (AuthorKind, "1", TypeError, None),
        (MessageChannel, 5, ValueError, "No enum matching 5"),
    ],
)
def test_from_id_errors(cls, arg, error, message):
    with pytest.raises(error) as caught:
        cls.from_id(arg)
    if message is not None:
        assert str(caught.value) == message
    if error is not ValueError:
        assert caught.value.__notes__ == ["while processing 'id'"]


def test_from_id_accepts_bool_and_index():
    class Two:
        def __index__(self):
            return 2

    assert AuthorKind.from_id(True) is AuthorKind.Model
    assert AuthorKind.from_id(Two()) is AuthorKind.Tool
    assert MessageChannel.from_id(4) is MessageChannel.ToolArtifact
    with pytest.raises(TypeError):
        AuthorKind.from_id(AuthorKind.Model)  # no __index__ on members


def test_equality_with_ints_and_other_objects():
    assert AuthorKind.User == 0 and AuthorKind.Model != 0
    assert AuthorKind.Model == True  # noqa: E712
    assert not (AuthorKind.User == MessageChannel.Main)
    assert AuthorKind.User != MessageChannel.Main
    assert not (AuthorKind.User == "User")
    assert not (AuthorKind.User == 0.0)
    assert not (AuthorKind.User == 2**40)
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"AuthorKind.User {op} AuthorKind.Model")


@pytest.mark.parametrize("cls, names", ENUMS)
def test_members_hash_like_their_ids(cls, names):
    for i, member in enumerate(cls.variants()):
        assert hash(member) == hash(i) == hash(getattr(cls, names[i]))
    table = {cls.variants()[0]: "first"}
    assert table[0] == "first" and table[getattr(cls, names[0])] == "first"
    assert 1 in {getattr(cls, names[1])}
    assert hash(AuthorKind.Tool) == hash(MessageChannel.Final)


@pytest.mark.parametrize("cls, names", ENUMS)
def test_pickle_and_copy_give_the_cached_member(cls, names):
    for name, variant in zip(names, cls.variants()):
        member = getattr(cls, name)
        assert member.__reduce__() == (cls.from_id, (member.value,))
        assert pickle.loads(pickle.dumps(member)) is member
        assert pickle.loads(pickle.dumps(variant)) is member
        assert copy.copy(member) is member and copy.deepcopy(variant) is member


def test_not_instantiable_nor_mutable():
    with pytest.raises(TypeError):
        AuthorKind()
    with pytest.raises(AttributeError):
        AuthorKind.User.value = 2
    with pytest.raises(AttributeError):
        AuthorKind.User.name = "x"
    with pytest.raises(AttributeError):
        AuthorKind.User.other = 1
    with pytest.raises(TypeError):
        class Sub(AuthorKind):  # noqa: F841
            pass


def test_concurrent_lookups_share_one_object():
    results = []

    def worker():
        for _ in range(200):
            results.append(MessageChannel.from_id(3))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r is MessageChannel.Commentary for r in results)
