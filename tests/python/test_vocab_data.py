import importlib.resources
import subprocess
import sys
from pathlib import Path

import druvo_renderers

ROOT = Path(__file__).resolve().parents[2]


def test_o200k_rank_text_is_package_data():
    text = (
        importlib.resources.files(druvo_renderers)
        .joinpath("data/o200k_base.tiktoken")
        .read_text(encoding="utf-8")
    )
    assert len(text.encode()) == 3_613_922
    lines = text.splitlines()
    assert len(lines) == 199_998
    assert lines[0] == "IQ== 0"
    assert lines[-1].endswith(" 199997")


def run_tool(*args):
    return subprocess.run(
        [sys.executable, *map(str, args)], capture_output=True, text=True, check=False
    )


def test_rank_texts_pass_the_check():
    out = run_tool(ROOT / "tools" / "check_vocab.py")
    assert out.returncode == 0, out.stdout + out.stderr


def test_generated_data_matches_its_generators():
    for tool in ["vocab_standins.py", "special_meta_docs.py"]:
        out = run_tool(ROOT / "tools" / tool, "--check")
        assert out.returncode == 0, tool + ": " + out.stderr
