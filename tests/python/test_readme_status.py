"""The README's status section agrees with the installed package and the vocabulary data:
what it says works from Python is there, what it says is not built is absent, and the
stand-in vocabularies it names are exactly the stand-ins in data/vocab."""

import hashlib
import re
from pathlib import Path

import torch  # noqa: F401

import druvo_renderers

ROOT = Path(__file__).resolve().parents[2]
FAMILY_OF_FILE = {"glm.tiktoken": "GLM", "qwen35.tiktoken": "Qwen 3.5", "kimi.tiktoken": "Kimi"}


def status_items():
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Status\n", 1)[1].split("\n## ", 1)[0]
    items = {}
    for item in re.split(r"\n- ", "\n" + section.strip()):
        if ":" in item:
            head, body = item.split(":", 1)
            items[head.strip()] = " ".join(body.split())
    return items


def submodule(name):
    return __import__(name, fromlist=["__all__"])


def test_what_works_from_python_is_there():
    body = status_items()["From Python"]
    # Module names and class or function names; other quoted words (`repr`) are prose.
    names = [n for n in re.findall(r"`([\w.]+)`", body) if n.startswith(("druvo_renderers.", "_")) or n[0].isupper()]
    assert "druvo_renderers.renderers" in names and "druvo_renderers.v0" in names
    for name in names:
        if name.startswith("druvo_renderers."):
            assert submodule(name).__all__, name
        else:
            assert hasattr(druvo_renderers, name), name
    chat = submodule("druvo_renderers.chat").__all__
    assert "token-span classes" in body and {"TokenSpan", "TrainingExample", "DmelTokenSpan"} <= set(chat)


def test_what_is_not_built_is_absent():
    body = status_items()["Not built yet"]
    for name in re.findall(r"`([\w.]+)`", body):
        if name.startswith("druvo_renderers."):
            assert submodule(name).__all__ == [], name
        else:
            assert not hasattr(druvo_renderers, name), name


def test_the_stand_ins_named_are_the_stand_ins_compiled_in():
    digests = set((ROOT / "tools" / "vocab_standins.sha256").read_text().split())
    stand_ins = [
        family
        for name, family in FAMILY_OF_FILE.items()
        if hashlib.sha256((ROOT / "data" / "vocab" / name).read_bytes()).hexdigest() in digests
    ]
    assert status_items()["Stand-in vocabularies"] == " and ".join(stand_ins) + "."
