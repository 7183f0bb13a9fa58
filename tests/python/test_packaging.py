"""The package's declared dependencies: torch at run time, and the optional extras for
the modules imported by name on use (numpy and librosa for audio resampling, pillow for
the image parts of OpenAI-shaped messages)."""

import importlib.metadata
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

EXTRAS = {"audio": ["numpy", "librosa"], "images": ["pillow"]}


def test_pyproject_declares_torch_and_the_extras():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert project["dependencies"] == ["torch>=2.13"]
    assert project["optional-dependencies"] == EXTRAS


def test_installed_metadata_carries_them():
    try:
        requires = importlib.metadata.requires("druvo_renderers")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package's metadata is not installed")
    assert "torch>=2.13" in requires
    for extra, names in EXTRAS.items():
        for name in names:
            assert f'{name}; extra == "{extra}"' in requires
