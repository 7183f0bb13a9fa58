"""The fuzz harness: targets, the child process that runs one, and the parent that
watches it.

A target is a decoder of outside data reachable from Python. It names its seeds (real
inputs), a mutation that makes a new input from the corpus with a chooser's decisions
(mutators.py), a function that feeds one input to the decoder, and the exception
classes (with a check of their text) that the decoder may raise. Anything else is a
failure: an exception of another class, a crash of the interpreter (segfault, abort,
sanitizer report), or an input that runs longer than the hang limit.

Each target runs in a child process, so that a crash ends only the child. The child
runs a hypothesis phase (decisions drawn by hypothesis, which shrinks a failing input)
and then a fast phase (decisions from a seeded random generator; every input whose
outcome has a new shape joins the corpus). Before every input the child writes it to a
file in its work folder; when the child dies or stops making progress, the parent
reads the file and reports that input. An exception of the wrong class is shrunk in the
child and reported with the smallest input that still shows it; a crashing input can
be shrunk in the parent by running candidates in fresh children (`minimize`).
"""

from __future__ import annotations

import dataclasses
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent

# How long one input may run before the parent calls it a hang (seconds). Loaded
# machines and sanitizer builds are slow; real hangs run for ever.
DEFAULT_HANG_SECONDS = 60.0


class Disallowed(AssertionError):
    """An input made the decoder fail in a way its documentation does not allow."""


@dataclasses.dataclass
class Target:
    name: str
    # The initial corpus: real inputs (values that serialize, rendered replies, files).
    seeds: Callable[[], list]
    # Makes one input from the corpus with the decisions of a chooser (mutators.py).
    mutate: Callable[[Any, list], Any]
    # Feeds one input to the decoder; raises Disallowed on a documented-behaviour
    # violation, lets the allowed exceptions through.
    execute: Callable[[Any], None]
    # Exception classes the decoder may raise for this input, and a check of the
    # exception (its text, attributes). The check raises Disallowed.
    allowed: tuple[type[BaseException], ...]
    check_exception: Callable[[Any, BaseException], None] | None = None
    # Relative cost of one input: the run gives a target its budget / cost inputs.
    cost: float = 1.0
    # Whether every allowed exception must carry a message (pickle's own need not).
    needs_text: bool = True
    # Run once in the child before the first input (resource limits, warning filters).
    prepare: Callable[[], None] | None = None
    # Whether every seed is run as it is before the mutations (seeds that are inputs in
    # their own right, such as one call of every public callable).
    run_seeds: bool = False


class Shape(str):
    """An outcome shape that a target's execute judged itself and returns as is (the
    hostile-object targets catch every exception to judge it)."""


_NUMBERS = re.compile(r"\d+")
_QUOTED = re.compile(r'"[^"]*"|`[^`]*`|\'[^\']*\'')


def signature(result: Any = None, exc: BaseException | None = None) -> str:
    """The shape of an outcome: the result's class, or the exception's class and text
    with quoted parts and numbers blanked. A new shape marks an input worth mutating."""
    if exc is None:
        return "ok:" + type(result).__name__
    return type(exc).__name__ + ":" + _NUMBERS.sub("#", _QUOTED.sub("Q", str(exc)))[:160]


def check_call(target: Target, value: Any) -> str:
    """Runs one input through a target, classifies the outcome and returns its shape."""
    try:
        result = target.execute(value)
    except Disallowed:
        raise
    except target.allowed as exc:  # documented failure: check its class and text
        if target.needs_text and not str(exc):
            raise Disallowed(f"{type(exc).__name__} raised without a message") from exc
        if target.check_exception is not None:
            target.check_exception(value, exc)
        return signature(exc=exc)
    except BaseException as exc:  # noqa: BLE001 - everything else is the finding
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        raise Disallowed(f"undocumented exception {type(exc).__module__}.{type(exc).__qualname__}: {exc}") from exc
    if isinstance(result, Shape):
        return str(result)
    return signature(result)


# ---- the child ----------------------------------------------------------------------


class InputLog:
    """The input being run, kept in a file that survives the process: its length in
    eight bytes, then its pickle."""

    def __init__(self, path: Path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)

    def record(self, value: Any) -> None:
        data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        os.pwrite(self.fd, len(data).to_bytes(8, "little") + data, 0)

    @staticmethod
    def read(path: Path) -> bytes | None:
        try:
            raw = path.read_bytes()
        except OSError:
            return None
        if len(raw) < 8:
            return None
        n = int.from_bytes(raw[:8], "little")
        return raw[8:8 + n] if len(raw) >= 8 + n else None


def shrink(value: Any, fails: Callable[[Any], bool], budget: int) -> Any:
    """The smallest piece of `value` that `fails` still accepts, trying at most `budget`
    candidates: bytes, str and lists lose pieces by halves, then one element at a time; of
    a tuple, its last element is shrunk."""
    tries = 0

    def shrink_sequence(seq, rebuild):
        nonlocal tries
        chunk = max(1, len(seq) // 2)
        while chunk >= 1 and tries < budget:
            i, changed = 0, False
            while i < len(seq) and tries < budget:
                candidate = seq[:i] + seq[i + chunk:]
                tries += 1
                if fails(rebuild(candidate)):
                    seq, changed = candidate, True
                else:
                    i += chunk
            if not changed:
                chunk //= 2
        return seq

    if isinstance(value, (bytes, str, list)):
        return shrink_sequence(value, lambda s: s)
    if isinstance(value, tuple) and value and isinstance(value[-1], (bytes, str, list)):
        head = value[:-1]
        return head + (shrink_sequence(value[-1], lambda s: head + (s,)),)
    return value


def shrink_in_process(target: Target, value: Any, log: InputLog, budget: int = 2000) -> Any:
    """The smallest piece of a failing input that still fails (see `shrink`)."""

    def fails(candidate) -> bool:
        log.record(candidate)
        try:
            check_call(target, candidate)
        except Disallowed:
            return True
        return False

    return shrink(value, fails, budget)


def worker_main(target_name: str, examples: int, seed: int, workdir: Path, replay: Path | None) -> int:
    """Runs one target in this process: a hypothesis phase (structured decisions,
    shrinking) and a fast phase (seeded decisions, the corpus grown by every input whose
    outcome has a new shape). Exit status 0: no finding; 3: a finding described in
    workdir/finding.json."""
    import random

    import hypothesis
    from hypothesis import HealthCheck, Phase, settings

    import mutators
    import targets as target_table

    target = target_table.get(target_name)
    if target.prepare is not None:
        target.prepare()
    log = InputLog(workdir / "current")
    progress = os.open(workdir / "progress", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    count = 0

    def run(value: Any) -> str:
        nonlocal count
        count += 1
        log.record(value)
        os.pwrite(progress, f"{count:>12}".encode(), 0)
        return check_call(target, value)

    if replay is not None:
        value = pickle.loads(replay.read_bytes())
        try:
            run(value)
        except Disallowed as exc:
            _report_finding(workdir, target_name, value, exc)
            return 3
        return 0

    corpus = list(target.seeds())
    hyp_examples = max(10, examples // 20)
    fast_examples = examples - hyp_examples

    # Phase one: hypothesis.
    last_failure: list[Any] = []

    def one(value: Any) -> None:
        try:
            run(value)
        except Disallowed:
            last_failure[:] = [value]
            raise

    strategy = mutators.strategy(target.mutate, corpus)
    test = settings(
        max_examples=hyp_examples, database=None, deadline=None, derandomize=False,
        suppress_health_check=list(HealthCheck), phases=[Phase.explicit, Phase.generate, Phase.shrink],
        report_multiple_bugs=False, print_blob=False, verbosity=hypothesis.Verbosity.quiet,
    )(hypothesis.given(strategy)(one))
    try:
        hypothesis.seed(seed)(test)()
    except Disallowed as exc:
        value = last_failure[0] if last_failure else None
        _report_finding(workdir, target_name, value, exc)
        return 3

    # Phase two: the seeds themselves when the target asks for it, then seeded mutations
    # of a growing corpus.
    for value in list(corpus) if target.run_seeds else []:
        try:
            run(value)
        except Disallowed as exc:
            _report_finding(workdir, target_name, value, exc)
            return 3
    seen: set[str] = set()
    for i in range(fast_examples):
        chooser = mutators.RandomChooser(random.Random(seed * 1_000_003 + i))
        value = target.mutate(chooser, corpus)
        started = time.perf_counter()
        try:
            shape = run(value)
        except Disallowed as exc:
            smallest = shrink_in_process(target, value, log)
            try:
                check_call(target, smallest)
            except Disallowed as again:
                exc, value = again, smallest
            _report_finding(workdir, target_name, value, exc)
            return 3
        # Slow inputs (huge tensors, long audio) would slow every mutant made of them.
        if shape not in seen and len(corpus) < 4000 and time.perf_counter() - started < 0.02:
            seen.add(shape)
            corpus.append(value)
    (workdir / "done.json").write_text(json.dumps({"inputs": count, "shapes": len(seen), "corpus": len(corpus)}))
    return 0


def _report_finding(workdir: Path, target_name: str, value: Any, exc: BaseException) -> None:
    cause = exc.__cause__
    detail = "".join(traceback.format_exception(cause)) if cause is not None else str(exc)
    _write_atomic(workdir / "finding.pickle", pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))
    (workdir / "finding.json").write_text(
        json.dumps({"target": target_name, "message": str(exc), "detail": detail, "input": _short_repr(value)})
    )


def _write_atomic(path: Path, data: bytes) -> None:
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _short_repr(value: Any, limit: int = 4000) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


# ---- the parent ---------------------------------------------------------------------


@dataclasses.dataclass
class Outcome:
    target: str
    ok: bool
    inputs: int
    seconds: float
    kind: str = ""  # "", "exception", "crash", "hang"
    message: str = ""
    input_repr: str = ""
    input_path: Path | None = None
    stderr: str = ""

    def describe(self) -> str:
        if self.ok:
            return f"{self.target}: {self.inputs} inputs, no finding ({self.seconds:.1f} s)"
        lines = [f"{self.target}: {self.kind} after {self.inputs} inputs: {self.message}"]
        lines.append(f"  input: {self.input_repr}")
        if self.input_path is not None:
            lines.append(f"  saved: {self.input_path}")
        if self.stderr:
            lines.append("  child stderr (tail):\n    " + "\n    ".join(self.stderr.splitlines()[-40:]))
        return "\n".join(lines)


def child_command(target: str, examples: int, seed: int, workdir: Path, replay: Path | None = None) -> list[str]:
    cmd = [sys.executable, str(HERE / "run.py"), "--worker", target, "--examples", str(examples), "--seed", str(seed),
           "--workdir", str(workdir)]
    if replay is not None:
        cmd += ["--input", str(replay)]
    return cmd


class Child:
    """One running child and its work folder."""

    def __init__(self, target: str, examples: int, seed: int, crash_dir: Path, replay: Path | None = None,
                 hang_seconds: float = DEFAULT_HANG_SECONDS):
        self.target = target
        self.crash_dir = crash_dir
        self.hang_seconds = hang_seconds
        self.workdir = Path(tempfile.mkdtemp(prefix=f"druvo-fuzz-{target}-"))
        self.stderr_path = self.workdir / "stderr"
        self.started = time.monotonic()
        self.last_progress = ""
        self.last_change = self.started
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        env.setdefault("PYTHONFAULTHANDLER", "1")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(child_command(target, examples, seed, self.workdir, replay),
                                         stdout=subprocess.DEVNULL, stderr=err, env=env, start_new_session=True)

    def poll(self) -> Outcome | None:
        """The outcome once the child has ended (or hangs), else None."""
        code = self.proc.poll()
        now = time.monotonic()
        if code is None:
            progress = self._read(self.workdir / "progress")
            if progress != self.last_progress:
                self.last_progress, self.last_change = progress, now
            elif now - self.last_change > self.hang_seconds:
                self.kill()
                return self._finding("hang", f"no progress for {self.hang_seconds:.0f} s", "current")
            return None
        seconds = now - self.started
        inputs = self._inputs()
        if code == 0:
            self._cleanup()
            return Outcome(self.target, True, inputs, seconds)
        if code == 3 and (self.workdir / "finding.json").exists():
            info = json.loads((self.workdir / "finding.json").read_text())
            return self._finding("exception", info["message"] + "\n" + info["detail"], "finding.pickle")
        how = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
        return self._finding("crash", f"child ended with {how}", "current")

    def kill(self) -> None:
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def _inputs(self) -> int:
        done = self.workdir / "done.json"
        if done.exists():
            return json.loads(done.read_text())["inputs"]
        text = self._read(self.workdir / "progress").strip()
        return int(text) if text.isdigit() else 0

    def _finding(self, kind: str, message: str, input_file: str) -> Outcome:
        path = self.workdir / input_file
        saved = None
        input_repr = "(no input recorded)"
        data = InputLog.read(path) if input_file == "current" else (path.read_bytes() if path.exists() else None)
        if data is not None:
            self.crash_dir.mkdir(parents=True, exist_ok=True)
            saved = self.crash_dir / f"{self.target}-{kind}-{abs(hash(data)) % 10**10}.pickle"
            saved.write_bytes(data)
            try:
                input_repr = _short_repr(pickle.loads(data))
            except Exception as exc:  # noqa: BLE001 - a truncated file
                input_repr = f"(unreadable input file: {exc})"
        stderr = self._read(self.stderr_path)
        outcome = Outcome(self.target, False, self._inputs(), time.monotonic() - self.started, kind, message,
                          input_repr, saved, stderr)
        self._cleanup()
        return outcome

    @staticmethod
    def _read(path: Path) -> str:
        try:
            return path.read_text(errors="replace")
        except OSError:
            return ""

    def _cleanup(self) -> None:
        for p in self.workdir.iterdir():
            p.unlink()
        self.workdir.rmdir()


def run_targets(plan: list[tuple[str, int, int]], jobs: int, crash_dir: Path,
                hang_seconds: float = DEFAULT_HANG_SECONDS, on_outcome: Callable[[Outcome], None] | None = None
                ) -> list[Outcome]:
    """Runs (target, examples, seed) entries, at most `jobs` children at a time."""
    pending = list(plan)
    running: list[Child] = []
    outcomes: list[Outcome] = []
    try:
        while pending or running:
            while pending and len(running) < jobs:
                name, examples, seed = pending.pop(0)
                running.append(Child(name, examples, seed, crash_dir, hang_seconds=hang_seconds))
            time.sleep(0.05)
            for child in list(running):
                outcome = child.poll()
                if outcome is not None:
                    running.remove(child)
                    outcomes.append(outcome)
                    if on_outcome is not None:
                        on_outcome(outcome)
    finally:
        for child in running:
            child.kill()
    return outcomes


def replay(target: str, value_path: Path, crash_dir: Path, hang_seconds: float = DEFAULT_HANG_SECONDS) -> Outcome:
    """Runs one saved input in a fresh child."""
    child = Child(target, 1, 0, crash_dir, replay=value_path, hang_seconds=hang_seconds)
    while True:
        outcome = child.poll()
        if outcome is not None:
            return outcome
        time.sleep(0.02)


def minimize(target: str, value: Any, same_failure: Callable[[Outcome], bool], crash_dir: Path,
             hang_seconds: float = DEFAULT_HANG_SECONDS, budget: int = 400) -> Any:
    """Shrinks an input that crashes a child (see `shrink`) while a fresh child still
    fails the same way."""

    def fails(candidate: Any) -> bool:
        with tempfile.NamedTemporaryFile(suffix=".pickle", delete=False) as f:
            f.write(pickle.dumps(candidate, protocol=pickle.HIGHEST_PROTOCOL))
        try:
            return same_failure(replay(target, Path(f.name), crash_dir, hang_seconds))
        finally:
            os.unlink(f.name)

    return shrink(value, fails, budget)
