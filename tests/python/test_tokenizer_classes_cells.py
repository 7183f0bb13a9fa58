"""The process-wide tokenizers behind the named classes: the o200k and Harmony cells
that read the package's vocabulary file, their retry after a failed build and their
waits for another thread's build, and the stand-in vocabulary warning.

Every case needs a process whose cells are still empty, so each runs in a fresh
interpreter. Cases that must not see the installed vocabulary file import a shadow copy
of the package: links to the installed files, with a `data` folder of its own.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch  # noqa: F401

import druvo_renderers

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(druvo_renderers.__file__).resolve().parent
VOCAB = PACKAGE / "data" / "o200k_base.tiktoken"

PRELUDE = """
import json, sys, threading, time, warnings
import importlib.resources as resources
import torch
import druvo_renderers
from druvo_renderers import _druvo_machinery_test as mt
from druvo_renderers.tokenizers import *

def identity(tok):
    return mt.tokenizer_identity(tok)[0]

def outcome(fn):
    try:
        fn()
        return "ok"
    except BaseException as error:
        return f"{type(error).__name__}: {error}"
"""


def run(script, *args, pythonpath=None, timeout=120):
    env = dict(os.environ)
    paths = [str(pythonpath)] if pythonpath else []
    paths.append(str(PACKAGE.parent))
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    try:
        out = subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(script), *map(str, args)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
            check=False,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the process did not finish: a thread waiting for a build blocks the builder")
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture
def shadow(tmp_path):
    """A copy of the installed package whose `data` folder starts empty."""
    root = tmp_path / "shadow"
    package = root / "druvo_renderers"
    package.mkdir(parents=True)
    for entry in PACKAGE.iterdir():
        if entry.name not in ("data", "__pycache__"):
            (package / entry.name).symlink_to(entry)
    (package / "data").mkdir()
    return root


def test_missing_file_raises_the_interpreters_error_and_a_retry_reads_it_again(shadow):
    result = run(
        """
        assert druvo_renderers.__file__.startswith(sys.argv[1])
        first = [outcome(O200kBaseChatTokenizer), outcome(HarmonyTokenizer), outcome(O200kBaseChatTokenizer)]
        import shutil
        shutil.copy(sys.argv[2], sys.argv[3])
        ids = [cls().encode_ordinary("hello world") for cls in (O200kBaseChatTokenizer, HarmonyTokenizer)]
        print(json.dumps({"first": first, "ids": ids}))
        """,
        shadow,
        VOCAB,
        shadow / "druvo_renderers" / "data" / "o200k_base.tiktoken",
        pythonpath=shadow,
    )
    assert all(o.startswith("FileNotFoundError: ") for o in result["first"]), result
    assert all("o200k_base.tiktoken" in o for o in result["first"])
    assert result["ids"] == [[24912, 2375], [24912, 2375]]


def test_a_malformed_file_is_a_value_error_with_the_status_text_and_nothing_is_kept(shadow):
    data = shadow / "druvo_renderers" / "data" / "o200k_base.tiktoken"
    data.write_text("IQ== 0\nnot a rank line\n", encoding="utf-8")
    result = run(
        """
        first = outcome(O200kBaseChatTokenizer)
        import shutil
        shutil.copy(sys.argv[1], sys.argv[2])
        print(json.dumps({"first": first, "then": outcome(O200kBaseChatTokenizer)}))
        """,
        VOCAB,
        data,
        pythonpath=shadow,
    )
    assert result["first"].startswith("ValueError: INVALID_ARGUMENT: "), result
    assert result["then"] == "ok"


def test_undecodable_file_raises_the_decoding_error(shadow):
    (shadow / "druvo_renderers" / "data" / "o200k_base.tiktoken").write_bytes(b"\xff\xfe 0\n")
    result = run("print(json.dumps(outcome(HarmonyTokenizer)))", pythonpath=shadow)
    assert result.startswith("UnicodeDecodeError: "), result


def test_the_loader_asks_importlib_resources_and_refuses_a_non_str():
    result = run(
        """
        calls = []
        class Resource:
            def joinpath(self, name):
                calls.append(["joinpath", name])
                return self
            def read_text(self, encoding):
                calls.append(["read_text", encoding])
                return b"IQ== 0"
        def files(package):
            calls.append(["files", package])
            return Resource()
        resources.files = files
        print(json.dumps({"outcome": outcome(O200kBaseChatTokenizer), "calls": calls}))
        """
    )
    assert result["calls"] == [
        ["files", "druvo_renderers"],
        ["joinpath", "data/o200k_base.tiktoken"],
        ["read_text", "utf-8"],
    ]
    assert result["outcome"] == "TypeError: 'bytes' object is not an instance of 'str'"


def test_each_cell_builds_once_and_the_two_cells_read_the_file_each():
    result = run(
        """
        real = resources.files
        reads = []
        def counting(package):
            reads.append(package)
            return real(package)
        resources.files = counting
        a, b = O200kBaseChatTokenizer(), O200kBaseChatTokenizer()
        after_o200k = len(reads)
        h1, h2 = HarmonyTokenizer(), HarmonyTokenizer()
        print(json.dumps({
            "after_o200k": after_o200k,
            "reads": len(reads),
            "o200k_shared": identity(a) == identity(b),
            "harmony_shared": identity(h1) == identity(h2),
            "distinct": identity(a) != identity(h1),
        }))
        """
    )
    assert result == {
        "after_o200k": 1,
        "reads": 2,
        "o200k_shared": True,
        "harmony_shared": True,
        "distinct": True,
    }


THREADED = """
real = resources.files
reads = []
def slow(package):
    reads.append(threading.current_thread().name)
    n = len(reads)
    time.sleep(0.5)  # the builder gives up the interpreter lock in the middle of its build
    if n == 1 and FAIL_FIRST:
        raise OSError("the first read fails")
    return real(package)
resources.files = slow
barrier = threading.Barrier(2)
made, errors = {}, {}
def construct(name):
    barrier.wait()
    try:
        made[name] = CLS()
    except OSError as error:
        errors[name] = str(error)
threads = [threading.Thread(target=construct, args=(n,), name=n) for n in ("a", "b")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({
    "reads": len(reads),
    "identities": len({identity(t) for t in made.values()}),
    "made": sorted(made),
    "errors": sorted(errors.values()),
}))
"""


@pytest.mark.parametrize("cls", ["HarmonyTokenizer", "O200kBaseChatTokenizer"])
def test_two_threads_constructing_first_share_one_build(cls):
    result = run(f"CLS = {cls}\nFAIL_FIRST = False\n" + THREADED)
    assert result == {"reads": 1, "identities": 1, "made": ["a", "b"], "errors": []}


def test_a_waiting_thread_builds_itself_after_the_other_build_failed():
    result = run("CLS = HarmonyTokenizer\nFAIL_FIRST = True\n" + THREADED)
    assert result["reads"] == 2
    assert result["errors"] == ["the first read fails"]
    assert len(result["made"]) == 1 and result["identities"] == 1


def test_a_build_asked_for_again_on_its_own_thread_fails_instead_of_waiting():
    result = run(
        """
        real = resources.files
        inner = []
        def reentering(package):
            resources.files = real
            inner.append(outcome(HarmonyTokenizer))
            raise LookupError("outer read abandoned")
        resources.files = reentering
        first = outcome(HarmonyTokenizer)
        print(json.dumps({"inner": inner, "first": first, "then": outcome(HarmonyTokenizer)}))
        """
    )
    assert result["inner"] == ["RuntimeError: the Harmony tokenizer was asked for while this thread is building it"]
    assert result["first"] == "LookupError: outer read abandoned"
    assert result["then"] == "ok"


# --- stand-in vocabularies -------------------------------------------------------------


def is_stand_in(name):
    digests = (ROOT / "tools" / "vocab_standins.sha256").read_text().split()
    path = ROOT / "data" / "vocab" / name
    return hashlib.sha256(path.read_bytes()).hexdigest() in digests


STAND_IN_CANDIDATES = [
    # (classes constructed, one after the other; the vocabulary file; the warning's label)
    (["GlmTokenizer", "GlmTokenizer"], "glm.tiktoken", "GLM"),
    (["KimiK2BaseTokenizer", "KimiK2InstructTokenizer"], "kimi.tiktoken", "Kimi K2 base"),
    (["KimiK25Tokenizer", "KimiK26Tokenizer"], "kimi.tiktoken", "Kimi K2.5"),
    (["KimiK2ThinkingTokenizer"], "kimi.tiktoken", "Kimi K2 thinking"),
]


def test_a_stand_in_vocabulary_warns_once_per_tokenizer():
    classes = [c for group, _, _ in STAND_IN_CANDIDATES for c in group]
    classes += ["Qwen3Tokenizer", "Qwen35Tokenizer", "Nemotron3Tokenizer", "DeepSeekV3Tokenizer"]
    result = run(
        f"""
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            for name in {classes!r}:
                globals()[name]()
        print(json.dumps([[w.category.__name__, str(w.message), w.filename] for w in seen]))
        """
    )
    expected = [label for _, vocab, label in STAND_IN_CANDIDATES if is_stand_in(vocab)]
    assert [w[0] for w in result] == ["RuntimeWarning"] * len(expected)
    assert all(w[2] == "<string>" for w in result)  # attributed to the constructor's caller
    for (_, message, _), label in zip(result, expected):
        assert message.startswith(f"the {label} tokenizer is built on a stand-in vocabulary: ")
        assert "token ids are not the model's" in message


# The published Qwen 3.5 rank text (4,579,414 bytes, 248,044 entries).
QWEN35_SHA256 = "8dde380a6405e935f5de16a99eb61c824f3f814dd1ed298784c72babb7a03cdd"


def test_qwen35_is_built_on_the_published_vocabulary_and_never_warns():
    assert hashlib.sha256((ROOT / "data" / "vocab" / "qwen35.tiktoken").read_bytes()).hexdigest() == QWEN35_SHA256
    assert not is_stand_in("qwen35.tiktoken")
    result = run(
        """
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            tok = Qwen35Tokenizer()
        print(json.dumps({"warnings": [str(w.message) for w in seen], "im_start": tok.encode_special("im_start")}))
        """
    )
    assert result["warnings"] == []
    assert result["im_start"] == 248_045  # the specials follow the 248,044 ordinary ids


@pytest.mark.skipif(not is_stand_in("glm.tiktoken"), reason="the GLM vocabulary is the model's")
def test_a_stand_in_warning_turned_into_an_error_fails_the_construction_and_comes_again():
    result = run(
        """
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            first = outcome(GlmTokenizer)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            second = outcome(GlmTokenizer)
            third = outcome(GlmTokenizer)
        print(json.dumps({"first": first, "second": second, "third": third, "warnings": len(seen)}))
        """
    )
    assert result["first"].startswith("RuntimeWarning: the GLM tokenizer is built on a stand-in vocabulary")
    assert result["second"] == result["third"] == "ok"
    assert result["warnings"] == 1
