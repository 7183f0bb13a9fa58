"""The bounded fuzz run: every decoder of outside data gets a fixed, seeded set of
mutated inputs, and every public callable gets calls with lying and hostile Python
objects as arguments, each target in a child process of its own (tests/fuzz). A target
fails when an input crashes or hangs the child, or makes the module raise anything but
the exceptions it documents (or lose a KeyboardInterrupt that an argument raised).
`make fuzz` runs the same targets longer."""

import os
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

import harness  # noqa: E402
import run  # noqa: E402

NAMES = run.target_names()


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """All targets at once, a few children at a time; each test reads its own result."""
    jobs = max(1, min(4, os.cpu_count() or 1))
    crash_dir = Path(os.environ.get("DRUVO_FUZZ_FINDINGS", tmp_path_factory.mktemp("fuzz-findings")))
    results = harness.run_targets(run.plan(NAMES, 1.0, 0), jobs, crash_dir)
    return {o.target: o for o in results}


@pytest.mark.parametrize("target", NAMES)
def test_bounded_fuzz(outcomes, target):
    outcome = outcomes[target]
    assert outcome.ok, outcome.describe()
    assert outcome.inputs >= 20


def test_every_renderer_class_on_the_module_has_a_parser_row():
    """Each renderer class's parser is fuzzed: some row of the table makes a parser of
    the same class (a renderer class that lands without a row fails here)."""
    import warnings

    import targets
    from druvo_renderers import _druvo_renderers as native

    covered = {type(targets.parser_setup(row.name)[1]).__name__ for row in targets.PARSER_ROWS}
    missing = []
    for name in native.__all__:
        cls = getattr(native, name)
        if not isinstance(cls, type) or not issubclass(cls, native._RendererBase) or cls is native._RendererBase:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            renderer = cls(native.O200kBaseChatTokenizer()) if cls is native.Renderer else cls()
        _, parser = renderer.render_for_completion(native.MessageList([targets._text("hi", "User")]))
        if type(parser).__name__ not in covered:
            missing.append(f"{name} -> {type(parser).__name__}")
    assert not missing, f"renderer classes whose parsers have no fuzz row: {missing}"


def test_every_public_callable_has_a_hostile_row():
    """Each constructor, method, class and static method, property and type slot of the
    public classes and the module function (found by introspection) is a row of the
    hostile-object targets: the rows come from the type stubs, the state protocol and a
    short table (tests/fuzz/surface.py), so a callable with parameters that none of
    them describes fails here. Every row is called in the bounded run (its target runs
    a call of each row first), on an object it can be called on and with well-formed
    values for all its parameters."""
    import random

    import hostile
    import mutators
    import surface

    missing = surface.missing_rows()
    assert not missing, f"public callables without a hostile-object row: {missing}"
    rows = surface.rows()
    runtime = {f"{owner}.{attr}:{kind}" for owner, attr, kind in surface.runtime_callables()}
    stale = [row.key for row in rows if row.key not in runtime and not _inherited(row)]
    assert not stale, f"rows of callables the classes do not have: {stale}"
    for group in hostile.GROUPS:
        assert group in NAMES
        seeded = {recipe[1] for recipe in hostile.seeds_of(group)}
        assert seeded >= set(hostile.group_keys(group)), group
    for row in rows:
        if row.kind not in ("new", "static", "class", "function"):
            assert hostile.receiver_for(row, 0) is not None, row.key
        c = mutators.RandomChooser(random.Random(0))
        for param in row.params:
            hostile.valid(hostile.parse_annotation(param.annotation), c, hostile.param_hint(row, param))


def _inherited(row):
    """Whether a row names a callable its class inherits (a stub lists it on the base)."""
    import surface

    cls = surface.public_classes()[row.owner] if row.owner else None
    return cls is not None and any(row.name in vars(base) for base in cls.__mro__[1:])
