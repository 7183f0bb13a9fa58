"""The shared data folder next to the checkout: published vocabularies, tokenizer
definitions and chat templates that the cross-checks compare against."""

import gzip
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def shared_file(*parts):
    """A file of the shared data folder next to the checkout (or named by DRUVO_SHARED_DIR)."""
    candidates = []
    if os.environ.get("DRUVO_SHARED_DIR"):
        candidates.append(Path(os.environ["DRUVO_SHARED_DIR"]))
    candidates += [ROOT.parent / "shared", ROOT.parent.parent / "shared"]
    for base in candidates:
        path = base.joinpath(*parts)
        if path.is_file():
            return path
    return None


def peer_file(name):
    """The path of peers/{name} in the shared data folder; skips the test when the file is
    missing."""
    path = shared_file("peers", name)
    if path is None:
        pytest.skip(f"{name} is not available")
    return path


def peer_tokenizer(name):
    """The `tokenizers` package's tokenizer of peers/{name}.tokenizer.json.gz; skips the
    test when the package or the file is missing."""
    tokenizers = pytest.importorskip("tokenizers")
    path = peer_file(f"{name}.tokenizer.json.gz")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return tokenizers.Tokenizer.from_str(f.read())
