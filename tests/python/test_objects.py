"""Object records: creation, the borrow flag, the creating-thread check and deallocation.

Driven through the probe classes of `druvo_renderers._druvo_machinery_test`: `_ValueProbe`
(a value class), `_BoundProbe` / `_BoundChildProbe` (a thread-bound root and a subclass
layer named like the renderer layers of `KimiK2`), `_ParserProbe` / `_ParserChildProbe`
(a thread-bound root with an empty subclass layer, named like the Qwen parser's layers)
and `_EnumProbe`. Every probe value holds a Python payload, so the payload's reference
count tells whether the value was released, and how often.
"""

import abc
import contextlib
import sys
import threading
import weakref

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_machinery_test as mt

PanicException = mt.fatal_error_type()
Value = mt._ValueProbe

RENDERER = "_druvo_renderers::renderer::PyRenderer"
KIMI_K2 = "_druvo_renderers::kimi::PyKimiRenderer"
PARSER = "_druvo_renderers::parser::PyParser"
QWEN_PARSER = "_druvo_renderers::parser::PyQwenParser"


@contextlib.contextmanager
def unraisables():
    """Collects (exception type, message) of every unraisable report meanwhile."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value)))
    try:
        yield seen
    finally:
        sys.unraisablehook = previous


def in_thread(fn):
    """Runs fn() on a new thread; returns ("ok", result) or ("error", (type, message)).

    Only the type and text of an exception are kept: its traceback would keep the
    objects used by fn alive.
    """
    box = {}

    def target():
        try:
            box["outcome"] = ("ok", fn())
        except BaseException as error:  # noqa: BLE001 - the fatal-error exception too
            box["outcome"] = ("error", (type(error), str(error)))

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return box["outcome"]


def drop_in_thread(holder):
    """Drops the last reference, held alone by the list `holder`, on a new thread."""
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join()


# --- borrow flag -------------------------------------------------------------------


def read(v):
    return v.number


def write(v):
    v.number = 99


def nested_shared(v):
    return v.hold_shared(lambda: v.borrow_flag)


def nested_exclusive(v):
    return v.hold_exclusive(lambda: v.borrow_flag)


MUT = "Already mutably borrowed"
EXCL = "Already borrowed"

# (outer borrow, inner action, expected error or None)
BORROW_MATRIX = [
    (None, read, None),
    (None, write, None),
    (None, nested_shared, None),
    (None, nested_exclusive, None),
    ("shared", read, None),
    ("shared", write, EXCL),
    ("shared", nested_shared, None),
    ("shared", nested_exclusive, EXCL),
    ("exclusive", read, MUT),
    ("exclusive", write, EXCL),
    ("exclusive", nested_shared, MUT),
    ("exclusive", nested_exclusive, EXCL),
]


@pytest.mark.parametrize("outer, action, error", BORROW_MATRIX)
def test_borrow_matrix(outer, action, error):
    v = Value(object(), 5)
    outcome = {}

    def inner():
        before = v.borrow_flag
        try:
            outcome["result"] = action(v)
        except RuntimeError as exc:
            outcome["error"] = str(exc)
        # A refused borrow leaves the flag as it was.
        outcome["flag_kept"] = v.borrow_flag == before
        return before

    if outer is None:
        inner()
    elif outer == "shared":
        assert v.hold_shared(inner) == 1
    else:
        assert v.hold_exclusive(inner) == -1

    assert outcome.get("error") == error
    assert outcome["flag_kept"]
    assert v.borrow_flag == 0
    if error is None and action is nested_shared:
        # Two shared borrows are active together.
        assert outcome["result"] == (2 if outer == "shared" else 1)
    if error is None and action is nested_exclusive:
        assert outcome["result"] == -1
    assert v.number == (99 if (action is write and error is None) else 5)


def test_flag_is_restored_after_a_failing_method():
    v = Value(object(), 1)
    with pytest.raises(ValueError, match="probe failed while borrowed"):
        v.fail_while_borrowed()
    assert v.borrow_flag == 0

    def boom():
        raise KeyError("inner")

    with pytest.raises(KeyError):
        v.hold_shared(boom)
    assert v.borrow_flag == 0
    with pytest.raises(KeyError):
        v.hold_exclusive(boom)
    assert v.borrow_flag == 0
    # Argument errors come before the borrow.
    with pytest.raises(TypeError):
        v.hold_exclusive()
    assert v.borrow_flag == 0


def test_setter_converts_before_borrowing_and_keeps_value_when_refused():
    v = Value(object(), 3)
    # A conversion failure is reported even while the object is exclusively borrowed.
    with pytest.raises(TypeError):
        v.hold_exclusive(lambda: setattr(v, "number", "x"))
    with pytest.raises(AttributeError, match="property has no deleter"):
        del v.number
    assert v.number == 3


# --- creation and release ------------------------------------------------------------


def test_created_value_holds_and_releases_its_payload_once():
    payload = object()
    base = sys.getrefcount(payload)
    released = mt.released_values()
    v = mt.make_value(payload, 7)
    assert type(v) is Value
    assert v.number == 7 and v.borrow_flag == 0
    assert sys.getrefcount(payload) == base + 1
    del v
    assert sys.getrefcount(payload) == base
    assert mt.released_values() == released + 1


def test_objects_have_no_dict_and_no_weak_references():
    v = Value(object())
    with pytest.raises(AttributeError):
        v.other = 1
    with pytest.raises(TypeError):
        weakref.ref(v)
    with pytest.raises(TypeError):
        mt._BoundProbe()
    with pytest.raises(TypeError):
        mt._ParserProbe()


def test_allocation_failure_releases_the_value_exactly_once():
    class Abstract(Value, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def needed(self): ...

    payload = object()
    base = sys.getrefcount(payload)
    released = mt.released_values()
    with pytest.raises(TypeError, match="abstract class Abstract"):
        mt.make_value_of(Abstract, payload)
    assert sys.getrefcount(payload) == base
    assert mt.released_values() == released + 1


def test_object_of_a_python_subclass():
    class Derived(Value):
        pass

    payload = object()
    base = sys.getrefcount(payload)
    d = mt.make_value_of(Derived, payload)
    assert type(d) is Derived and d.number == 0
    d.extra = "python subclasses carry a __dict__"
    assert sys.getrefcount(payload) == base + 1
    del d
    assert sys.getrefcount(payload) == base
    d = Derived(payload, 4)
    assert d.hold_shared(lambda: d.borrow_flag) == 1


def test_class_object_failure_stops_and_releases_the_value():
    payload = object()
    base = sys.getrefcount(payload)
    released = mt.released_values()
    with unraisables() as seen:
        with pytest.raises(PanicException, match="failed to create type object for `_UnbuildableValueProbe`"):
            mt.make_unbuildable_value(payload)
    assert seen == [(RuntimeError, "An error occurred while initializing class _UnbuildableValueProbe")]
    assert sys.getrefcount(payload) == base
    assert mt.released_values() == released + 1


def test_a_release_that_stops_is_reported_and_dealloc_returns():
    payload = object()
    base = sys.getrefcount(payload)
    v = mt.make_value(payload, 1)
    v.arm_stop_on_release()
    with unraisables() as seen:
        del v  # must not raise
    assert seen == [(PanicException, "probe value stopped while being released")]
    assert sys.getrefcount(payload) == base


def test_value_objects_are_usable_and_releasable_on_any_thread():
    payload = object()
    base = sys.getrefcount(payload)
    released = mt.released_values()
    holder = [mt.make_value(payload, 2)]
    assert in_thread(lambda: holder[0].hold_shared(lambda: holder[0].number)) == ("ok", 2)

    def update():
        holder[0].number = 8

    assert in_thread(update) == ("ok", None)
    with unraisables() as seen:
        drop_in_thread(holder)
    assert seen == []
    assert sys.getrefcount(payload) == base
    assert mt.released_values() == released + 1


def test_enumeration_members_hold_only_their_id():
    member = mt.enum_member(3)
    assert member.value == 3
    holder = [member]
    del member
    assert in_thread(lambda: holder[0].value) == ("ok", 3)
    with unraisables() as seen:
        drop_in_thread(holder)
    assert seen == []
    with pytest.raises(TypeError):
        mt._EnumProbe()


# --- creating-thread check -------------------------------------------------------------


def sent_message(name):
    return f"{name} is unsendable, but sent to another thread"


def test_thread_bound_object_works_on_its_creating_thread():
    root_payload, child_payload = object(), object()
    base = (sys.getrefcount(root_payload), sys.getrefcount(child_payload))
    released = mt.released_values()
    obj = mt._BoundChildProbe(root_payload, child_payload)
    assert isinstance(obj, mt._BoundProbe)
    assert obj.root_number() == 1
    assert obj.child_number() == 12
    with unraisables() as seen:
        del obj
    assert seen == []
    assert (sys.getrefcount(root_payload), sys.getrefcount(child_payload)) == base
    assert mt.released_values() == released + 2


@pytest.mark.parametrize(
    "call, layer",
    [
        # A method of the root class checks the root layer only.
        (lambda o: o.root_number(), RENDERER),
        # A method of the subclass checks the subclass layer first.
        (lambda o: o.child_number(), KIMI_K2),
        (lambda o: o.hold_exclusive(lambda: None), RENDERER),
    ],
)
def test_foreign_thread_access_stops_naming_the_layer(call, layer):
    obj = mt._BoundChildProbe(object(), object())
    kind, (error_type, message) = in_thread(lambda: call(obj))
    assert kind == "error"
    assert error_type is PanicException
    assert sent_message(layer) in message
    # The message carries both thread identifiers after the text.
    tail = message.split(sent_message(layer), 1)[1]
    assert sum(ch.isdigit() for ch in tail) >= 2
    assert obj.borrow_flag == 0
    assert obj.root_number() == 1


def test_thread_check_comes_before_the_borrow():
    obj = mt._BoundChildProbe(object(), object())
    seen = {}

    def while_exclusive():
        seen["flag"] = obj.borrow_flag
        seen["outcome"] = in_thread(lambda: obj.root_number())
        seen["flag_after"] = obj.borrow_flag

    obj.hold_exclusive(while_exclusive)
    kind, (error_type, message) = seen["outcome"]
    # The foreign thread meets the thread check, not "Already mutably borrowed".
    assert kind == "error" and error_type is PanicException
    assert sent_message(RENDERER) in message
    assert seen["flag"] == seen["flag_after"] == -1
    assert obj.borrow_flag == 0


def test_drop_on_foreign_thread_reports_each_layer_and_leaks_values():
    root_payload, child_payload = object(), object()
    base = (sys.getrefcount(root_payload), sys.getrefcount(child_payload))
    released = mt.released_values()
    holder = [mt._BoundChildProbe(root_payload, child_payload)]
    with unraisables() as seen:
        drop_in_thread(holder)
    assert seen == [
        (RuntimeError, f"{KIMI_K2} is unsendable, but is being dropped on another thread"),
        (RuntimeError, f"{RENDERER} is unsendable, but is being dropped on another thread"),
    ]
    # Neither value was released: both payloads keep the reference their value held.
    assert (sys.getrefcount(root_payload), sys.getrefcount(child_payload)) == (base[0] + 1, base[1] + 1)
    assert mt.released_values() == released


def test_parser_shaped_object_on_a_foreign_thread():
    payload = object()
    base = sys.getrefcount(payload)
    parser = mt._ParserChildProbe(payload)
    assert parser.feed() == 1
    kind, (error_type, message) = in_thread(parser.feed)
    assert kind == "error" and error_type is PanicException and sent_message(PARSER) in message
    assert parser.feed() == 2
    holder = [parser]
    del parser
    with unraisables() as seen:
        drop_in_thread(holder)
    assert [message for _, message in seen] == [
        f"{QWEN_PARSER} is unsendable, but is being dropped on another thread",
        f"{PARSER} is unsendable, but is being dropped on another thread",
    ]
    assert sys.getrefcount(payload) == base + 1
