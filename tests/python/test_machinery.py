"""The extension's class machinery, driven through the private probe module.

`druvo_renderers._druvo_machinery_test` is built from the same machinery as
`_druvo_renderers` (entry wrappers, argument binder, class objects, method registries,
module add core) and is installed by `make test` (CMake option DRUVO_TEST_MODULES).
"""

import gc
import importlib.util
import inspect
import json
import subprocess
import sys
import textwrap
import types
import weakref

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_machinery_test as mt
from druvo_renderers import _druvo_renderers

Probe = mt._MachineryProbe
PanicException = mt.fatal_error_type()
MODULE = "druvo_renderers._druvo_machinery_test"


# --- argument binder ---------------------------------------------------------------

BINDER_CASES = [
    (lambda p: p.keywords(), "_MachineryProbe.keywords() missing 1 required positional argument: 'a'"),
    (lambda p: p.keywords(1), "_MachineryProbe.keywords() missing 1 required keyword argument: 'c'"),
    (
        lambda p: p.keywords(1, 2, 3),
        "_MachineryProbe.keywords() takes from 1 to 2 positional arguments but 3 were given",
    ),
    (lambda p: p.keywords(1, a=2, c=3), "_MachineryProbe.keywords() got multiple values for argument 'a'"),
    (lambda p: p.keywords(1, c=3, e=4), "_MachineryProbe.keywords() got an unexpected keyword argument 'e'"),
    # The first failing keyword ends the binding.
    (lambda p: p.keywords(e=1, a=1), "_MachineryProbe.keywords() got an unexpected keyword argument 'e'"),
    (lambda p: p.convert(1, 2), "_MachineryProbe.convert() takes 1 positional arguments but 2 were given"),
    (lambda p: p.convert(), "_MachineryProbe.convert() missing 1 required positional argument: 'number'"),
    (lambda p: Probe(1, 2), "_MachineryProbe.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda p: Probe(foo=1), "_MachineryProbe.__new__() got an unexpected keyword argument 'foo'"),
    # A keyword dict may hold names that are not strings: their str() is shown.
    (lambda p: Probe(**{1: 2}), "_MachineryProbe.__new__() got an unexpected keyword argument '1'"),
    (lambda p: mt.three(), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda p: mt.three(1), "three() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda p: mt.three(1, c=3), "three() missing 1 required positional argument: 'b'"),
    (lambda p: mt.three(1, 2, 3, 4), "three() takes 3 positional arguments but 4 were given"),
    (lambda p: mt.no_parameters(1), "no_parameters() takes 0 positional arguments but 1 was given"),
    (lambda p: mt.no_parameters(x=1), "no_parameters() got an unexpected keyword argument 'x'"),
    (
        lambda p: mt.positional_only(1, 2, x=1, y=2, z=3),
        "positional_only() got some positional-only arguments passed as keyword arguments: 'x' and 'y'",
    ),
]


@pytest.mark.parametrize("call, message", BINDER_CASES)
def test_binder_texts(call, message):
    with pytest.raises(TypeError) as info:
        call(Probe(1))
    assert str(info.value) == message


def test_binder_binds_positional_and_keyword_arguments():
    p = Probe()
    assert p.keywords(1, c=3) == (1, None, 3, None)
    assert p.keywords(b=2, a=1, d=4, c=3) == (1, 2, 3, 4)
    assert mt.three(1, c=3, b=2) == (1, 2, 3)
    assert mt.positional_only(1, 2, z=3) == (1, 2, 3)
    assert Probe(value=7).value == 7


def test_conversion_failure_keeps_the_converter_error_and_adds_a_note():
    with pytest.raises(TypeError) as info:
        Probe(1).convert("x")
    assert str(info.value) == "'str' object cannot be interpreted as an integer"
    assert info.value.__notes__ == ["while processing 'number'"]

    with pytest.raises(OverflowError) as info:
        Probe(2**80)
    assert info.value.__notes__ == ["while processing 'value'"]


# --- entry wrappers: errors, stops, lock depth --------------------------------------


def test_error_values_are_raised_as_their_exception():
    with pytest.raises(ValueError, match="^probe failed$"):
        Probe().fail()
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        Probe().bad_error_class()


@pytest.mark.parametrize(
    "kind, message",
    [
        (0, "probe stopped"),
        (1, "probe runtime failure"),
        (2, "native operation stopped with a non-text payload"),
    ],
)
def test_a_stop_raises_the_fatal_error_exception_only_catchable_as_base_exception(kind, message):
    caught_as_exception = False
    with pytest.raises(BaseException) as info:
        try:
            Probe().stop(kind)
        except Exception:  # noqa: BLE001 - the point: this clause must not catch it
            caught_as_exception = True
    assert not caught_as_exception
    assert type(info.value) is PanicException
    assert str(info.value) == message
    assert Probe.lock_depth() == 1


def test_fatal_error_class():
    assert PanicException.__bases__ == (BaseException,)
    assert not issubclass(PanicException, Exception)
    assert PanicException is mt.fatal_error_type()  # made once
    assert "PanicException" not in dir(_druvo_renderers)
    assert "PanicException" not in getattr(_druvo_renderers, "__all__", [])


def test_lock_depth_is_restored_after_success_failure_and_stop():
    assert Probe.lock_depth() == 1  # inside its own entry
    assert Probe.call(Probe.lock_depth) == 2  # one entry nested in another
    calls = [
        lambda: Probe().fail(),
        lambda: Probe().stop(0),
        lambda: Probe().stop(2),
        lambda: Probe().keywords(),
        lambda: Probe().convert("x"),
        lambda: Probe.call(lambda: Probe().stop(0)),
        lambda: Probe.call(lambda: 1 / 0),
    ]
    for call in calls:
        with pytest.raises(BaseException):
            call()
        assert Probe.lock_depth() == 1
        assert Probe.call(Probe.lock_depth) == 2


@pytest.mark.parametrize(
    "depth, message",
    [
        (-1, "Attaching a thread to the interpreter is prohibited while a __traverse__ implementation is running."),
        (-2, "Attaching a thread to the interpreter is currently prohibited."),
        (-7, "Attaching a thread to the interpreter is currently prohibited."),
    ],
)
def test_entry_is_refused_while_the_counter_is_negative(depth, message):
    with pytest.raises(BaseException) as info:
        Probe.call(Probe.lock_depth, depth)
    assert type(info.value) is PanicException
    assert str(info.value) == message
    assert Probe.lock_depth() == 1


def test_lock_depth_is_per_thread():
    import threading

    seen = []
    thread = threading.Thread(target=lambda: seen.append(Probe.call(Probe.lock_depth)))
    thread.start()
    thread.join()
    assert seen == [2]


def test_deferred_release_pool():
    obj = object()
    before = sys.getrefcount(obj)
    # Released while the counter is 0: the reference waits in the pool...
    assert Probe.defer_release(obj) >= 1
    assert sys.getrefcount(obj) == before + 1
    # ...until the next entry empties it.
    assert Probe.pending_releases() == 0
    assert sys.getrefcount(obj) == before


def test_release_while_the_lock_is_released_goes_through_the_pool():
    obj = object()
    before = sys.getrefcount(obj)
    assert Probe.release_unlocked(obj) >= 1  # pooled inside the unlocked scope
    assert sys.getrefcount(obj) == before  # applied when the lock was taken back
    assert Probe.pending_releases() == 0


def test_null_from_an_interpreter_call_prints_the_error_and_stops():
    error, unraisable = capture_unraisable(Probe().null_object)
    assert type(error) is PanicException
    assert str(error) == "PyObject pointer is null"
    assert [type(e) for e in unraisable] == [MemoryError]


def test_a_failure_while_reporting_aborts_the_process():
    script = textwrap.dedent(
        """
        import torch
        from druvo_renderers import _druvo_machinery_test as mt
        try:
            mt._MachineryProbe().stop_while_reporting()
        except BaseException:
            pass
        print("survived")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert out.returncode < 0, out  # killed by SIGABRT
    assert "survived" not in out.stdout
    assert "a failure escaped while a native error was being reported; aborting" in out.stderr


def test_a_failed_allocation_raises_memory_error():
    # Run in a child: before allocation failures were mapped, the probe ended the process.
    script = textwrap.dedent(
        """
        import json
        import torch
        from druvo_renderers import _druvo_machinery_test as mt
        out = []
        for kind in (3, 4, 5):
            try:
                mt._MachineryProbe().stop(kind)
                out.append([kind, "returned"])
            except BaseException as e:
                out.append([kind, type(e).__name__, str(e), isinstance(e, Exception), mt._MachineryProbe.lock_depth()])
        print(json.dumps(out))
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert run.returncode == 0, run
    assert json.loads(run.stdout) == [
        # a plain std::bad_alloc
        [3, "MemoryError", "", True, 1],
        # the module's operator new refused the request
        [4, "MemoryError", "memory allocation of 4611686018427387904 bytes failed", True, 1],
        # a size beyond what a container can hold (std::length_error)
        [5, "MemoryError", "", True, 1],
    ]


@pytest.mark.parametrize(
    "code, exception, name",
    [
        (3, ValueError, "INVALID_ARGUMENT"),
        (11, ValueError, "OUT_OF_RANGE"),
        (4, TimeoutError, "DEADLINE_EXCEEDED"),
        (5, FileNotFoundError, "NOT_FOUND"),
        (6, FileExistsError, "ALREADY_EXISTS"),
        (7, PermissionError, "PERMISSION_DENIED"),
        (16, PermissionError, "UNAUTHENTICATED"),
        (12, NotImplementedError, "UNIMPLEMENTED"),
        (14, ConnectionError, "UNAVAILABLE"),
        (13, RuntimeError, "INTERNAL"),
        (1, RuntimeError, "CANCELLED"),
        (15, RuntimeError, "DATA_LOSS"),
    ],
)
def test_status_raises_by_canonical_code(code, exception, name):
    with pytest.raises(exception) as info:
        Probe().status_error(code, "went wrong")
    assert type(info.value) is exception
    text = str(info.value)
    assert text.startswith(f"{name}: went wrong\n  at ")
    assert text.endswith(": while probing")


# --- class objects -----------------------------------------------------------------


def test_class_names_docs_and_signatures():
    assert Probe.__module__ == MODULE
    assert Probe.__name__ == Probe.__qualname__ == "_MachineryProbe"
    assert Probe.__doc__ == "A probe of the class machinery."
    assert Probe.__text_signature__ == "(value=0)"
    assert str(inspect.signature(Probe)) == "(value=0)"
    assert mt._ProbeBase.__doc__ is None
    assert Probe.__base__ is mt._ProbeBase
    assert mt._ProbeBase.__base__ is object


def test_inspect_signature_of_registered_methods():
    # `$self` is CPython's marker for the receiver, which inspect shows positional-only.
    assert str(inspect.signature(Probe.keywords)) == "(self, /, a, b=None, *, c, d=None)"
    assert str(inspect.signature(Probe(1).keywords)) == "(a, b=None, *, c, d=None)"
    assert str(inspect.signature(Probe.call)) == "(fn, depth=None)"
    assert str(inspect.signature(mt.three)) == "(a, b, c)"


def test_methods_of_every_registered_block_and_the_class_record():
    names = set(vars(Probe))
    assert {"keywords", "convert", "stop", "fail", "status_error"} <= names  # block one
    assert {"lock_depth", "call", "defer_release", "pending_releases"} <= names  # block two
    assert {"value", "doubled", "ORIGIN", "LABEL"} <= names  # class record
    assert Probe(1).base_method() == "base"  # inherited from the base's block
    assert isinstance(vars(Probe)["lock_depth"], staticmethod)


def test_flags_instantiation_and_subclassing():
    with pytest.raises(TypeError, match="cannot create"):
        mt._ProbeBase()

    class Derived(mt._ProbeBase):
        pass

    with pytest.raises(TypeError):

        class NotAllowed(Probe):
            pass

    assert isinstance(Probe(3), mt._ProbeBase)
    assert Probe.__flags__ & (1 << 14) == 0  # no garbage-collector support
    assert Probe.__flags__ & (1 << 8) == 0  # not immutable
    assert not gc.is_tracked(Probe(1))


def test_instances_have_no_dict_and_no_weak_references():
    p = Probe(1)
    assert not hasattr(p, "__dict__")
    assert Probe.__dictoffset__ == 0 and Probe.__weakrefoffset__ == 0
    with pytest.raises(AttributeError):
        p.undeclared = 1
    with pytest.raises(TypeError):
        weakref.ref(p)


def test_properties_merged_from_getter_and_setter():
    p = Probe(4)
    assert p.value == 4 and p.doubled == 8
    p.value = 6
    assert p.value == 6 and p.doubled == 12
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del p.value
    with pytest.raises(AttributeError):
        p.doubled = 1  # getter only: the interpreter's read-only error
    with pytest.raises(AttributeError):
        del p.doubled
    with pytest.raises(TypeError):
        p.value = "x"
    assert Probe.value.__doc__ == "The probe's number."
    assert Probe.doubled.__doc__ == "Twice the probe's number."


def test_subscript_gives_index_access_through_the_sequence_protocol():
    p = Probe(5)
    assert p[1] == 10
    # Iteration without __iter__ uses the sequence item slot made from the subscript.
    assert list(p) == [5, 10, 15]
    assert 15 in p


def test_class_attributes_filled_once_including_one_that_needs_the_class():
    assert type(Probe.ORIGIN) is Probe
    assert Probe.ORIGIN.value == 0
    assert Probe.LABEL == "probe"
    calls = mt.attribute_value_calls()
    for _ in range(3):
        assert mt.probe_class() is Probe
    assert mt.attribute_value_calls() == calls == 2


def test_empty_registry_class_builds_with_what_it_inherits():
    cls = mt.empty_registry_class()
    assert cls.__base__ is mt._ProbeBase
    assert "base_method" not in vars(cls) and hasattr(cls, "base_method")
    assert mt.empty_registry_class() is cls


def test_initialisation_failure_chain_and_retry():
    with pytest.raises(RuntimeError) as info:
        mt.failing_class()
    error = info.value
    assert str(error) == "An error occurred while initializing class _FailingAttributeProbe"
    assert str(error.__cause__) == "An error occurred while initializing `_FailingAttributeProbe.BROKEN`"
    assert type(error.__cause__) is RuntimeError
    assert type(error.__cause__.__cause__) is ValueError
    assert str(error.__cause__.__cause__) == "attribute value failed"
    # The class object stayed in its cell; the attributes are tried again.
    cls = mt.failing_class()
    assert cls.BROKEN == "ready"
    assert mt.failing_class() is cls


def capture_unraisable(call):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(info.exc_value)
    try:
        with pytest.raises(BaseException) as info:
            call()
    finally:
        sys.unraisablehook = old
    return info.value, seen


def test_a_class_that_cannot_be_built_stops_with_the_fatal_error():
    error, unraisable = capture_unraisable(mt.unbuildable_class_or_stop)
    assert type(error) is PanicException
    assert str(error) == "failed to create type object for `_UnbuildableProbe`"
    assert [str(e) for e in unraisable] == ["An error occurred while initializing class _UnbuildableProbe"]

    # A subclass asks for its base first; the base's failure stops naming the base.
    error, unraisable = capture_unraisable(mt.unbuildable_child_class)
    assert str(error) == "failed to create type object for `_UnbuildableProbe`"
    assert len(unraisable) == 1


# --- the module add core and the execution slot ---------------------------------------


def test_module_exec_with_a_non_module_raises_type_error():
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'module'$"):
        mt.run_module_exec(3)


def test_second_execution_on_a_fresh_module_gives_identical_attributes():
    fresh = types.ModuleType("fresh")
    mt.run_module_exec(fresh)
    assert fresh.__all__ == mt.__all__
    # The class objects are process-wide: the fresh module gets the very same ones.
    assert fresh._MachineryProbe is Probe
    assert fresh._ProbeBase is mt._ProbeBase
    assert fresh.three(1, 2, 3) == (1, 2, 3)


def test_module_all_lists_added_names_in_order():
    assert mt.__all__[:2] == ["_ProbeBase", "_MachineryProbe"]
    assert mt.__all__[-1] == "fatal_error_type"
    for name in mt.__all__:
        assert hasattr(mt, name)


def test_add_core_creates_a_missing_all():
    module = types.ModuleType("target")
    assert not hasattr(module, "__all__")
    mt.module_add_object(module, "first", 1)
    mt.module_add_object(module, "second", 2)
    assert module.__all__ == ["first", "second"]
    assert module.first == 1 and module.second == 2


def test_add_core_accepts_a_list_subclass_and_refuses_other_all():
    class Names(list):
        pass

    module = types.ModuleType("target")
    module.__all__ = Names(["x"])
    mt.module_add_object(module, "y", 2)
    assert module.__all__ == ["x", "y"]

    module.__all__ = ("x",)
    with pytest.raises(TypeError, match="^'tuple' object is not an instance of 'list'$"):
        mt.module_add_object(module, "z", 3)
    assert not hasattr(module, "z")


def test_add_core_passes_interpreter_errors_and_the_name_stays_in_all():
    class Refusing:
        __all__ = []

        def __setattr__(self, name, value):
            raise KeyError(name)

    target = Refusing()
    with pytest.raises(KeyError):
        mt.module_add_object(target, "name", 1)
    assert Refusing.__all__ == ["name"]  # the name reached __all__ before the attribute

    class Broken:
        @property
        def __all__(self):
            raise LookupError("no names")

    with pytest.raises(LookupError, match="no names"):
        mt.module_add_object(Broken(), "name", 1)


def test_add_class_returns_the_build_error_and_add_by_name_stops():
    module = types.ModuleType("target")
    with pytest.raises(RuntimeError, match="^An error occurred while initializing class _UnbuildableProbe$"):
        mt.add_unbuildable(module, False)
    error, unraisable = capture_unraisable(lambda: mt.add_unbuildable(module, True))
    assert type(error) is PanicException
    assert str(error) == "failed to create type object for `_UnbuildableProbe`"
    assert len(unraisable) == 1
    assert not hasattr(module, "_UnbuildableProbe")


def test_module_function_attributes():
    # Module functions carry METH_STATIC; CPython then reports no `__self__` (None)
    # and passes no receiver. `__module__` is the module's `__name__`, which the
    # import system sets to the full dotted name.
    fn = mt.three
    assert fn.__self__ is None
    assert fn.__module__ == MODULE
    assert fn.__name__ == "three"
    assert fn.__text_signature__ == "(a, b, c)"
    assert fn.__doc__ is None


def test_extension_module_reexecutes_on_a_fresh_module_object():
    spec = importlib.util.find_spec("druvo_renderers._druvo_renderers")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not _druvo_renderers
    assert fresh.__doc__ == _druvo_renderers.__doc__
    assert fresh.__all__ == _druvo_renderers.__all__
    for name in getattr(_druvo_renderers, "__all__", []):
        value = getattr(_druvo_renderers, name)
        if isinstance(value, types.BuiltinFunctionType):
            # Module functions are made anew for each module object; classes are shared.
            assert getattr(fresh, name) is not value and getattr(fresh, name).__name__ == name
        else:
            assert getattr(fresh, name) is value


SUB_INTERPRETER_IMPORT = """
import _xxsubinterpreters as interpreters
sub = interpreters.create()
try:
    interpreters.run_string(sub, "import druvo_renderers")
except interpreters.RunFailedError as error:
    print(error)
else:
    print("imported")
import druvo_renderers
print(druvo_renderers._druvo_renderers.__name__, druvo_renderers.Text("x").text)
"""


# In a fresh process, with the main interpreter importing before the sub-interpreter
# tries or after it: the sub-interpreter is refused, the main interpreter imports.
@pytest.mark.parametrize("before", ["import torch, druvo_renderers", ""], ids=["main-first", "sub-first"])
def test_a_sub_interpreter_import_raises_import_error(before):
    script = before + "\n" + SUB_INTERPRETER_IMPORT
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == (
        "<class 'ImportError'>: druvo_renderers._druvo_renderers can be imported only in the main interpreter: "
        "its class objects are process-wide and cannot be shared between interpreters"
    ), out.stdout
    assert lines[-1] == "druvo_renderers._druvo_renderers x"
