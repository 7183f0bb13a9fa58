"""`make demo` runs examples/demo.py: it must render and parse the conversation with the
DRUVOv0 renderer and with every renderer class of the package."""

import subprocess
import sys
from pathlib import Path

import torch  # noqa: F401

import druvo_renderers.renderers as renderers

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_renders_and_parses_with_every_renderer():
    out = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.rstrip().endswith(f"rendered and parsed with {1 + len(renderers.__all__)} renderer(s)")
    assert out.stdout.count("  parsed: Model: Text { text: \"It is 18 °C and clear in Paris.\" }") == 1 + len(
        renderers.__all__
    )
