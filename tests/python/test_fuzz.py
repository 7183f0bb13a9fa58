"""The bounded fuzz run: every decoder of outside data gets a fixed, seeded set of
mutated inputs, each target in a child process of its own (tests/fuzz). A target fails
when an input crashes or hangs the child, or makes the decoder raise anything but the
exceptions it documents. `make fuzz` runs the same targets longer."""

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
