"""The one summary table of `make bench`.

Every benchmark run by bench/run_all.py returns a list of `Row`s besides what it prints
itself; the runner prints all rows together at the end. A row is one measurement of one
case: a speed ratio against a peer measured in the same run (unit "x", higher is better),
or a plain amount such as megabytes or milliseconds (lower is better), with the goal it
is held against when there is one.
"""

from __future__ import annotations

import statistics
from dataclasses import dataclass


@dataclass
class Row:
    area: str  # what is measured, e.g. "o200k encode_ordinary"
    case: str  # the input or variant, e.g. "chinese"
    measure: str  # e.g. "vs bpe-openai 0.1.4", "RSS added"
    value: float  # the median of the runs
    unit: str  # "x" (ratio ours / peer in speed), "MB", "ms", "MB/s", "Mtok/s", "ratio" (of two costs)
    goal: float | None = None  # at least this for "x", at most this otherwise
    low: float | None = None  # the smallest and largest of the runs
    high: float | None = None
    note: str = ""
    # The value is only a bound: the true one is at least it where lower is better (a case
    # ended by a timeout), at most it where higher is better. Such a row meets its goal
    # only when the bound decides it; otherwise "met" shows "?".
    bound: bool = False

    @property
    def higher_is_better(self) -> bool:
        return self.unit in ("x", "MB/s", "Mtok/s")

    @property
    def met(self) -> bool | None:
        if self.goal is None:
            return None
        met = self.value >= self.goal if self.higher_is_better else self.value <= self.goal
        return None if self.bound and met else met


def ratio_row(area, case, peer, ratios, goal=None, note=""):
    """A row of speed ratios ours / peer (one per run), quoted by their median."""
    return Row(area, case, f"vs {peer}", statistics.median(ratios), "x", goal, min(ratios), max(ratios), note)


def _fmt(value, unit):
    if unit == "x":
        return f"{value:.2f}x"
    if unit == "ratio":
        return f"{value:.2f}"
    if unit in ("MB", "ms", "MB/s"):
        return f"{value:.1f} {unit}"
    if unit == "Mtok/s":
        return f"{value:.2f} {unit}"
    if unit == "us":
        return f"{value:.3f} {unit}"
    return f"{value:g} {unit}"


def format_table(rows):
    """The rows as an aligned text table, in the order given."""
    header = ("area", "case", "measure", "median", "range", "goal", "met")
    lines = []
    for r in rows:
        spread = f"{_fmt(r.low, r.unit)}-{_fmt(r.high, r.unit)}" if r.low is not None else ""
        if r.goal is None:
            goal = ""
        else:
            goal = (">= " if r.higher_is_better else "<= ") + _fmt(r.goal, r.unit)
        met = {None: "?" if r.goal is not None else "", True: "yes", False: "NO"}[r.met]
        value = ("<" if r.higher_is_better else ">") * r.bound + _fmt(r.value, r.unit)
        lines.append((r.area, r.case, r.measure, value, spread, goal, met + (f" {r.note}" if r.note else "")))
    widths = [max(len(h), *(len(line[i]) for line in lines)) if lines else len(h) for i, h in enumerate(header)]
    out = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    out.append("  ".join("-" * w for w in widths))
    for line in lines:
        out.append("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
    return "\n".join(out)
