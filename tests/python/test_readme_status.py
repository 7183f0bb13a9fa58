"""The README's status section agrees with the installed package and the vocabulary data:
it says that the whole Python surface is built, and the limits it names hold; the
stand-in vocabularies it names are exactly the stand-ins in data/vocab."""

import hashlib
import re
from pathlib import Path

import torch  # noqa: F401

import druvo_renderers
import druvo_renderers.tokenizers as tokenizers

ROOT = Path(__file__).resolve().parents[2]
FAMILY_OF_FILE = {"glm.tiktoken": "GLM", "qwen35.tiktoken": "Qwen 3.5", "kimi.tiktoken": "Kimi"}
PUBLIC_MODULES = ["chat", "renderers", "tokenizers", "v0", "parse_errors"]


def status_section():
    text = (ROOT / "README.md").read_text()
    return text.split("\n## Status\n", 1)[1].split("\n## ", 1)[0]


def status_items():
    items = {}
    for item in re.split(r"\n- ", "\n" + status_section().strip())[1:]:
        head, body = item.split(":", 1)
        items[head.strip()] = " ".join(body.split())
    return items


def test_the_section_lists_only_what_is_not_done():
    section = status_section()
    assert "Every class and function of the module's Python surface is built." in section
    assert "Not built yet" not in section and "From Python" not in section
    for name in PUBLIC_MODULES:
        module = __import__(f"druvo_renderers.{name}", fromlist=["__all__"])
        assert module.__all__, name
        for attr in module.__all__:
            assert hasattr(druvo_renderers._druvo_renderers, attr), (name, attr)


def test_the_limits_named_hold():
    items = status_items()
    assert "ImportError" in items["Sub-interpreters"]
    # The tokenizer classes encode text only as ordinary text.
    assert "encode_ordinary" in items["Special tokens from text"]
    for name in tokenizers.__all__:
        cls = getattr(tokenizers, name)
        assert hasattr(cls, "encode_ordinary") and not hasattr(cls, "encode_with_special_tokens"), name
    assert "parallel_sft.py" in items["Objects across threads"]
    assert (ROOT / "examples" / "parallel_sft.py").is_file()


def test_the_stand_ins_named_are_the_stand_ins_compiled_in():
    digests = set((ROOT / "tools" / "vocab_standins.sha256").read_text().split())
    stand_ins = [
        family
        for name, family in FAMILY_OF_FILE.items()
        if hashlib.sha256((ROOT / "data" / "vocab" / name).read_bytes()).hexdigest() in digests
    ]
    assert status_items()["Stand-in vocabularies"] == " and ".join(stand_ins) + "."
