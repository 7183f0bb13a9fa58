"""examples/parallel_sft.py: the renderer sent to a pool of worker processes renders what
one process renders, in the same order (the example checks it and fails otherwise)."""

import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "parallel_sft.py"


def test_pool_renders_what_one_process_renders():
    out = subprocess.run([sys.executable, str(EXAMPLE), "--conversations", "300", "--workers", "2"],
                         capture_output=True, text=True, timeout=300, check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "300 conversations, 300 training examples" in out.stdout
