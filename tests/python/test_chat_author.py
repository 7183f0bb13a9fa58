"""Author: a kind member and an optional name."""

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import Author, AuthorKind


def test_construction_and_repr():
    a = Author(AuthorKind.Model, "assistant")
    assert a == Author(kind=AuthorKind.Model, name="assistant")
    assert repr(a) == 'Author { kind: Model, name: Some("assistant") }'
    assert repr(Author(AuthorKind.User)) == "Author { kind: User, name: None }"
    assert Author.__text_signature__ == "(kind, name=None)"
    assert Author.copy.__text_signature__ == "($self, kind=..., name=...)"


def test_absent_and_empty_names_differ():
    assert Author(AuthorKind.User) != Author(AuthorKind.User, "")
    assert Author(AuthorKind.User).name is None
    assert Author(AuthorKind.User, None) == Author(AuthorKind.User)
    assert Author.default() == Author(AuthorKind.User)


@pytest.mark.parametrize(
    "args, message, note",
    [
        ((0,), "'int' object is not an instance of 'AuthorKind'", "kind"),
        (("User",), "'str' object is not an instance of 'AuthorKind'", "kind"),
        ((None,), "'None' is not an instance of 'AuthorKind'", "kind"),
        ((AuthorKind.User, 5), "'int' object is not an instance of 'str'", "name"),
    ],
)
def test_refused_values(args, message, note):
    with pytest.raises(TypeError) as caught:
        Author(*args)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


def test_kind_is_required():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'kind'"):
        Author()


def test_copy():
    a = Author(AuthorKind.Tool, "browser")
    c = a.copy()
    assert c == a and c is not a
    assert a.copy(name=None).name is None
    assert a.copy(name=...) == a
    assert a.copy(kind=AuthorKind.System) == Author(AuthorKind.System, "browser")
    with pytest.raises(TypeError) as caught:
        a.copy(kind=2)
    assert caught.value.__notes__ == ["while processing 'kind'"]
    assert a == Author(AuthorKind.Tool, "browser")


def test_setters():
    a = Author(AuthorKind.Tool, "browser")
    assert a.kind is AuthorKind.Tool
    a.name = None
    assert a.name is None
    with pytest.raises(TypeError):
        a.kind = "Tool"
    assert a.kind is AuthorKind.Tool
    a.kind = AuthorKind.variants()[3]
    assert a.kind is AuthorKind.System


def test_getnewargs_and_state():
    a = Author(AuthorKind.Tool, "browser")
    assert a.__getnewargs__() == (AuthorKind.Tool, "browser")
    assert a.__getnewargs__()[0] is AuthorKind.Tool
    assert Author(*a.__getnewargs__()) == a
    assert a.__getstate__() == '{"kind":"Tool","name":"browser"}'
    assert Author(AuthorKind.User).__getstate__() == '{"kind":"User","name":null}'
    b = Author.default()
    b.__setstate__(a.__getstate__())
    assert b == a
    a.__setstate__(a.__getstate__())
    assert a == Author(AuthorKind.Tool, "browser")


@pytest.mark.parametrize(
    "state, message",
    [
        ('{"kind":"System","name":5}', "invalid type: integer `5`, expected a string"),
        ('{"kind":{"System":null},"name":[]}', "invalid type: sequence, expected a string"),
    ],
)
def test_setstate_that_fails_after_a_good_field_changes_nothing(state, message):
    a = Author(AuthorKind.Tool, "browser")
    with pytest.raises(ValueError) as caught:
        a.__setstate__(state)
    assert str(caught.value) == message
    assert a.kind is AuthorKind.Tool and a.name == "browser"


@pytest.mark.parametrize(
    "kind, message",
    [
        ('"Robot"', "unknown variant `Robot`, expected one of `User`, `Model`, `Tool`, `System`"),
        ('"user"', "unknown variant `user`, expected one of `User`, `Model`, `Tool`, `System`"),
        ("1", "invalid type: integer `1`, expected string or map"),
        ('{"User":1}', "invalid type: integer `1`, expected unit"),
        ('{"User":null,"Tool":null}', "invalid value: map, expected map with a single key"),
    ],
)
def test_setstate_kind_errors(kind, message):
    a = Author(AuthorKind.Tool, "browser")
    with pytest.raises(ValueError) as caught:
        a.__setstate__('{"kind":%s,"name":null}' % kind)
    assert str(caught.value) == message
    assert a == Author(AuthorKind.Tool, "browser")
