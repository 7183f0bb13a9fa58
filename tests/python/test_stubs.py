"""The type-stub records of the module, the stubs generated from them, and the checks of
those stubs with mypy and stubtest."""

import ctypes
import importlib.util
import math
import os
import pathlib
import re
import site
import subprocess
import sys
import threading

import pytest
import torch  # noqa: F401

import druvo_renderers
from druvo_renderers import _druvo_renderers as native

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECKS = REPO / "tests" / "python" / "stub_checks"
COMMITTED_STUBS = REPO / "python" / "druvo_renderers"


def load_stubgen():
    spec = importlib.util.spec_from_file_location("stubgen", REPO / "tools" / "stubgen.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["stubgen"] = module
    spec.loader.exec_module(module)
    return module


stubgen = load_stubgen()
ACCESS = stubgen.registry_access(native)


@pytest.fixture(scope="module")
def records():
    return stubgen.read_records(native)


# --- Looking records up -------------------------------------------------------------------


def class_record(records, name):
    [record] = [r for r in records["classes"] + records["enums"] if r["name"] == name]
    return record


def blocks_of(records, name):
    identity = class_record(records, name)["identity"]
    return [b for b in records["methods"] if b["identity"] == identity]


def method(records, class_name, method_name):
    [found] = [m for b in blocks_of(records, class_name) for m in b["methods"] if m["name"] == method_name]
    return found


def parameter(records, class_name, method_name, parameter_name):
    [found] = [p for p in method(records, class_name, method_name)["parameters"] if p["name"] == parameter_name]
    return found


def member(records, class_name, kind, name):
    """A getter or setter, from the class record or one of the class's blocks."""
    places = [class_record(records, class_name), *blocks_of(records, class_name)]
    [found] = [m for place in places for m in place[kind] if m["name"] == name]
    return found


# --- Registration -----------------------------------------------------------------------------

TOKENIZER_CLASSES = [
    "Tokenizer", "O200kBaseChatTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "Nemotron3Tokenizer",
    "HarmonyTokenizer", "GlmTokenizer", "DeepSeekV3Tokenizer", "DeepSeekR1Tokenizer", "DeepSeekV31Tokenizer",
    "DeepSeekV4Tokenizer", "DeepSeekV41Tokenizer", "KimiK2ThinkingTokenizer", "KimiK2BaseTokenizer",
    "KimiK2InstructTokenizer", "KimiK25Tokenizer", "KimiK26Tokenizer",
]
RENDERER_CLASSES = [
    "KimiK2", "KimiK25", "GptOss", "Qwen3", "Qwen35", "Qwen38", "Nemotron3", "Glm52", "Glm53", "Glm53Flash",
    "DeepSeekV3", "DeepSeekR1", "DeepSeekV31", "DeepSeekV4", "DeepSeekV41",
]


def test_record_counts(records):
    # The catalogues register 114 records: 47 classes, 63 method blocks and 4 enums.
    # The tokenizer classes add one class record and one block each (17 + 17).
    assert len(records["classes"]) == 47 + 17
    assert len(records["methods"]) == 63 + 17
    assert len(records["enums"]) == 4
    tokenizer_ids = {class_record(records, n)["identity"] for n in TOKENIZER_CLASSES}
    assert len([r for r in records["classes"] if r["identity"] not in tokenizer_ids]) == 47
    assert len([b for b in records["methods"] if b["identity"] not in tokenizer_ids]) == 63
    modules = {}
    for record in records["classes"] + records["enums"]:
        modules[record["module"]] = modules.get(record["module"], 0) + 1
    assert modules == {
        "druvo_renderers.renderers": 15, "druvo_renderers._druvo_renderers": 1, "druvo_renderers.chat": 35,
        "druvo_renderers.tokenizers": 17,
    }


def test_lists_are_walked_newest_first_and_never_change(records):
    renderer_names = [r["name"] for r in records["classes"] if r["name"] in ["_RendererBase", *RENDERER_CLASSES]]
    assert renderer_names == list(reversed(["_RendererBase", *RENDERER_CLASSES]))
    assert [r["name"] for r in records["enums"]] == ["AuthorKind", "MessageChannel", "AudioFormat", "ImageFormat"]
    assert stubgen.read_records(native) == records


def test_every_block_belongs_to_exactly_one_class_or_enum(records):
    identities = [r["identity"] for r in records["classes"] + records["enums"]]
    assert len(set(identities)) == len(identities)
    assert all(0 <= i < 2**128 for i in identities)
    for block in records["methods"]:
        assert identities.count(block["identity"]) == 1, block
        assert block["column"] == 1 and block["line"] > 0
        assert block["source_file"].startswith("src/python/stubs/")
        assert block["class_attributes"] == []
    # Every class and enum has at least one block.
    assert {b["identity"] for b in records["methods"]} == set(identities)


def test_class_record_flags(records):
    base = class_record(records, "_RendererBase")
    assert base["subclassable"] and base["bases"] == [] and base["doc"].startswith(
        "Private Python base that owns the common renderer surface.\n\nEvery public")
    for name in RENDERER_CLASSES:
        record = class_record(records, name)
        assert [b["text"] for b in record["bases"]] == ["_druvo_renderers._RendererBase"]
        assert record["bases"][0]["imports"] == ["druvo_renderers._druvo_renderers"]
        assert not record["subclassable"] and record["getters"] == record["setters"] == []
    for record in records["classes"]:
        assert not (record["ordering"] or record["hash"] or record["string"])
        assert record["subclassable"] == (record["name"] in ("_RendererBase", "Tokenizer"))
        if record["module"] == "druvo_renderers.chat":
            assert record["equality"] == (record["name"] not in ("MessageListIterator", "OpenAIMessage"))
    assert class_record(records, "OpenAIMessage")["doc"].splitlines()[0] == (
        "Multi-content-part, OpenAI-shaped message. Use it at the OpenAI/velmar_cookbook")
    assert class_record(records, "AudioFormat")["variants"] == [
        ("Wav", ""), ("Mp3", ""), ("Flac", ""), ("Dmel", ""), ("Mel", "")]


def test_catalogue_shapes(records):
    # Two blocks for KimiK2, KimiK25, Glm53, Glm53Flash; DeepSeekV3 only has an empty constructor.
    for name in ["KimiK2", "KimiK25", "Glm53", "Glm53Flash", "Message", "InvokeTool", "ToolSpecJson"]:
        assert len(blocks_of(records, name)) == 2, name
    assert len(blocks_of(records, "MessageList")) == 3
    [v3] = blocks_of(records, "DeepSeekV3")
    assert [(m["name"], m["kind"], m["parameters"]) for m in v3["methods"]] == [("__new__", "new", [])]
    gpt_oss = [m["name"] for b in blocks_of(records, "GptOss") for m in b["methods"]]
    assert gpt_oss == ["__new__", "low", "medium", "high"]
    assert [p["name"] for p in method(records, "GptOss", "high")["parameters"]] == ["current_date", "model_identity"]
    # No copy record for Message, no content / update / span properties, a copy without
    # parameters for ParseUpdate and TokenSpan.
    assert "copy" not in [m["name"] for b in blocks_of(records, "Message") for m in b["methods"]]
    assert "content" not in [g["name"] for g in class_record(records, "Message")["getters"]]
    assert method(records, "ParseUpdate", "copy")["parameters"] == []
    assert method(records, "TokenSpan", "copy")["parameters"] == []
    # The one documented property sits in a block.
    assert member(records, "EncodedTextTokenSpan", "getters", "int_tokens")["doc"] == "Get the tokens as a list of integers"
    assert all(p["kind"] == "keyword_only" for p in method(records, "OpenAIMessage", "__new__")["parameters"])
    openai_new = method(records, "OpenAIMessage", "__new__")
    kinds = {p["kind"] for b in records["methods"] for m in b["methods"] if m is not openai_new for p in m["parameters"]}
    assert kinds == {"positional_or_keyword"}
    assert [g["name"] for g in member_list(records, "Tokenizer", "getters")] == [
        "all_special_tokens", "eos_token", "bos_token"]


def member_list(records, name, kind):
    return [m for place in [class_record(records, name), *blocks_of(records, name)] for m in place[kind]]


# --- Annotations ------------------------------------------------------------------------------

CHAT = "druvo_renderers.chat"
CONTENT_UNION = ("Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | ToolError | InvokeTool | "
                 "ToolDeclareJson | ThinkingEffort")


def parameter_annotation(class_name, method_name, parameter_name):
    return lambda r: parameter(r, class_name, method_name, parameter_name)["annotation"]


def result_annotation(class_name, method_name):
    return lambda r: method(r, class_name, method_name)["result"]


def member_annotation(class_name, kind, name):
    return lambda r: member(r, class_name, kind, name)["annotation"]


# (case, where, text, source module, imports, type references)
ANNOTATIONS = [
    ("builtin scalar", parameter_annotation("Text", "__new__", "text"), "builtins.str", None, ["builtins"], {}),
    ("no value", result_annotation("MessageList", "append_model_end_sampling"), "None", None, [], {}),
    ("any object", parameter_annotation("Message", "__new__", "content"), "typing.Any", None, ["typing"], {}),
    ("untyped dict", parameter_annotation("ToolSpecJson", "__new__", "parameters"), "dict", None, [], {}),
    ("untyped list", result_annotation("MessageList", "to_oss_messages"), "list", None, [], {}),
    ("class of chat", parameter_annotation("Author", "__new__", "kind"), "chat.AuthorKind", CHAT, [CHAT],
     {"AuthorKind": CHAT}),
    ("class of tokenizers", result_annotation("GlmTokenizer", "__new__"), "tokenizers.GlmTokenizer",
     "druvo_renderers.tokenizers", ["druvo_renderers.tokenizers"], {"GlmTokenizer": "druvo_renderers.tokenizers"}),
    ("text with a module", parameter_annotation("DmelTokenSpan", "__new__", "dmel"), "torch.Tensor", "torch",
     ["torch"], {}),
    ("union text with module chat", parameter_annotation("InvokeTool", "__new__", "content"),
     "StructuredToolCall | builtins.str", "chat", ["chat"], {}),
    ("optional over a builtin", member_annotation("Author", "getters", "name"), "typing.Optional[builtins.str]",
     None, ["builtins", "typing"], {}),
    ("optional over a class", member_annotation("Message", "getters", "channel_enum"),
     "typing.Optional[chat.MessageChannel]", None, [CHAT, "typing"], {"MessageChannel": CHAT}),
    ("sequence over a class", parameter_annotation("MessageList", "__new__", "messages"),
     "typing.Sequence[chat.Message]", None, [CHAT, "typing"], {"Message": CHAT}),
    ("list over a class", member_annotation("TrainingExample", "getters", "input_token_spans"),
     "builtins.list[chat.TokenSpan]", None, ["builtins", CHAT], {"TokenSpan": CHAT}),
    ("list over a builtin", member_annotation("EncodedTextTokenSpan", "getters", "tokens"),
     "builtins.list[builtins.int]", None, ["builtins"], {}),
    ("list over the content union", member_annotation("OpenAIMessage", "getters", "content"),
     f"builtins.list[{CONTENT_UNION}]", None, ["builtins", "chat"], {CONTENT_UNION: "chat"}),
    ("sequence over the content union", member_annotation("OpenAIMessage", "setters", "content"),
     f"typing.Sequence[{CONTENT_UNION}]", None, ["chat", "typing"], {}),
    ("tuple of given elements", result_annotation("AuthorKind", "__reduce__"), "tuple[typing.Any, tuple]", None,
     ["typing"], {}),
    ("left-out argument", parameter_annotation("Text", "copy", "text"), "builtins.str | types.EllipsisType", None,
     ["builtins", "types"], {}),
    ("left-out class argument", parameter_annotation("Author", "copy", "kind"),
     "chat.AuthorKind | types.EllipsisType", None, [CHAT, "types"], {"AuthorKind": CHAT}),
    ("left-out optional argument", parameter_annotation("StreamingMessageHeader", "copy", "channel"),
     "typing.Optional[chat.MessageChannel] | types.EllipsisType", None, [CHAT, "types", "typing"],
     {"MessageChannel": CHAT}),
    ("left-out tensor", parameter_annotation("DmelTokenSpan", "copy", "dmel"), "torch.Tensor | types.EllipsisType",
     None, ["torch", "types"], {}),
    ("span union", parameter_annotation("TokenSpan", "__new__", "span"),
     "EncodedTextTokenSpan | ImageAssetPointerTokenSpan | DmelTokenSpan | PaddingTokenSpan | types.EllipsisType",
     None, ["chat", "types"], {}),
    ("update union names the classes the constructor takes", parameter_annotation("ParseUpdate", "__new__", "update"),
     "StreamingMessageHeader | StreamingContent | Message | types.EllipsisType", None, ["chat", "types"], {}),
    ("written-out Literal", parameter_annotation("GptOss", "__new__", "reasoning_effort"),
     'typing.Literal["low", "medium", "high"]', None, ["typing"], {}),
    ("written-out Self", result_annotation("Nemotron3", "ultra_medium"), "typing_extensions.Self", None,
     ["typing_extensions"], {}),
    ("written-out constructor result", result_annotation("KimiK2", "__new__"), "None", None, [], {}),
    ("written-out messages", parameter_annotation("_RendererBase", "render_for_sft", "messages"),
     "collections.abc.Sequence[chat.Message] | collections.abc.Sequence[chat.OpenAIMessage] | chat.MessageList",
     None, ["collections.abc", CHAT], {}),
    ("completion result names the parser base", result_annotation("_RendererBase", "render_for_completion"),
     "tuple[list[chat.TokenSpan], _druvo_renderers._ParserBase]", None, ["druvo_renderers._druvo_renderers", CHAT], {}),
    ("written-out stop", result_annotation("_RendererBase", "stop"), "list[int] | list[str] | str | None", None, [], {}),
    ("written-out tokenizer", member_annotation("_RendererBase", "getters", "tokenizer"), "tokenizers.Tokenizer",
     None, ["druvo_renderers.tokenizers"], {}),
]


@pytest.mark.parametrize("case, where, text, source, imports, refs", ANNOTATIONS, ids=[a[0] for a in ANNOTATIONS])
def test_annotation_rules(records, case, where, text, source, imports, refs):
    assert where(records) == {"text": text, "source_module": source, "imports": imports, "type_refs": refs}


def test_every_copy_parameter_may_be_left_out(records):
    copies = [m for b in records["methods"] for m in b["methods"] if m["name"] == "copy"]
    assert len(copies) == 27
    for copy in copies:
        for p in copy["parameters"]:
            assert p["annotation"]["text"].endswith(" | types.EllipsisType")
            assert p["default"] == "Ellipsis" and p["has_default_type_module"] and p["default_type_module"] is None


# --- Defaults -----------------------------------------------------------------------------------

# (class, method, parameter, default text, has a default-type module producer)
DEFAULTS = [
    ("Text", "__new__", "text", None, False),
    ("GptOss", "__new__", "reasoning_effort", '"low"', False),
    ("GptOss", "low", "current_date", "None", True),
    ("Qwen38", "__new__", "reasoning_effort", '"xhigh"', False),
    ("Nemotron3", "__new__", "reasoning_effort", "None", False),
    ("DeepSeekV41", "__new__", "reasoning_effort", "None", False),
    ("Glm53", "__new__", "reasoning_effort", '"max"', False),
    ("DeepSeekV4", "__new__", "thinking_mode", '"thinking"', False),
    ("KimiK2", "__new__", "strip_thinking_from_history", "True", True),
    ("Qwen38", "low", "strip_thinking_from_history", "False", True),
    ("DeepSeekV4", "__new__", "reasoning_effort_profile", "'official'", True),
    ("Message", "__new__", "channel", "''", True),
    ("Message", "__new__", "channel_enum", "None", True),
    ("StructuredToolCall", "__new__", "args", "[]", True),
    ("StructuredToolCall", "__new__", "metadata", "[]", True),
    ("ImageAssetPointerTokenSpan", "__new__", "virtual_width", "None", True),
    ("OpenAIMessage", "get", "default", "None", True),
    ("StreamingContent", "__new__", "content", "Ellipsis", True),
    ("TokenSpan", "__new__", "span", "Ellipsis", True),
    ("ParseUpdate", "__new__", "update", "Ellipsis", True),
    ("DmelTokenSpan", "copy", "dmel", "Ellipsis", True),
]


@pytest.mark.parametrize("class_name, method_name, name, default, has_module", DEFAULTS,
                         ids=[f"{d[0]}.{d[1]}.{d[2]}" for d in DEFAULTS])
def test_default_texts(records, class_name, method_name, name, default, has_module):
    p = parameter(records, class_name, method_name, name)
    assert p["default"] == default
    assert p["has_default_type_module"] == has_module
    # Every default's own type is a builtin, a wrapper or a union: none has a module.
    assert p["default_type_module"] is None


class Point:
    def __init__(self, x):
        self.x = x

    def __repr__(self):
        return f"Point({self.x})"

    def __eq__(self, other):
        return isinstance(other, Point) and other.x == self.x


class Alias(Point):
    def __repr__(self):
        return f"Elsewhere({self.x})"


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class BadEq(Point):
    def __eq__(self, other):
        raise RuntimeError("no comparison")


class Str(str):
    pass


def recursive_list():
    items = [1]
    items.append(items)
    return items


# (case, value, text)
DEFAULT_RULES = [
    ("true", True, "True"),
    ("false", False, "False"),
    ("int", 7, "7"),
    ("float", 1.5, "1.5"),
    ("nan", math.nan, "float('nan')"),
    ("infinity", math.inf, "float('inf')"),
    ("negative infinity", -math.inf, "float('-inf')"),
    ("complex", 1j, "1j"),
    ("str", "official", "'official'"),
    ("empty str", "", "''"),
    ("str subclass", Str("x"), "'x'"),
    ("None", None, "None"),
    ("empty list", [], "[]"),
    ("nested literals", {"a": [1, (2, 3.5)]}, "{'a': [1, (2, 3.5)]}"),
    ("Ellipsis evaluates back", Ellipsis, "Ellipsis"),
    ("own class evaluates back", Point(3), "Point(3)"),
    ("angle-bracket repr", object(), "..."),
    ("repr names another class", Alias(3), "..."),
    ("repr raises", BadRepr(), "..."),
    ("comparison raises", BadEq(1), "..."),
    ("list holding itself", recursive_list(), "..."),
    ("list holding a non-literal", [object()], "..."),
]


@pytest.mark.parametrize("case, value, text", DEFAULT_RULES, ids=[d[0] for d in DEFAULT_RULES])
def test_default_rule(case, value, text):
    render = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(ACCESS.render_default)
    assert render(value) == text


def test_records_read_from_a_thread_without_the_interpreter_lock(records):
    # A CFUNCTYPE call releases the interpreter lock: the default producers take it
    # themselves, from a thread that does not hold it.
    read = ctypes.CFUNCTYPE(ctypes.py_object)(ACCESS.read_records)
    results = []
    threads = [threading.Thread(target=lambda: results.append(read())) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [records] * 4


def test_the_capsule_is_private():
    assert "_stub_registry" not in native.__all__
    assert type(native._stub_registry).__name__ == "PyCapsule"
    assert ACCESS.version == 1


# --- The generator ---------------------------------------------------------------------------------


def test_committed_stubs_are_what_the_generator_writes(records):
    generated = stubgen.render(records)
    assert sorted(generated) == sorted(
        ["__init__.pyi", "_druvo_renderers.pyi", "chat.pyi", "renderers.pyi", "tokenizers.pyi", "v0.pyi",
         "parse_errors.pyi", "py.typed"])
    for name, text in generated.items():
        committed = (COMMITTED_STUBS / name).read_text(encoding="utf-8")
        assert committed == text, f"{name} differs from the records of the built module: run `make stubs`"


def test_installed_package_ships_the_stubs():
    installed = pathlib.Path(druvo_renderers.__file__).parent
    for name in ["py.typed", "__init__.pyi", "chat.pyi", "v0.pyi"]:
        assert (installed / name).read_bytes() == (COMMITTED_STUBS / name).read_bytes()


def test_generator_refuses_a_block_without_its_class(records):
    orphan = dict(records["methods"][0], identity=12345)
    broken = dict(records, methods=[orphan, *records["methods"]])
    with pytest.raises(stubgen.StubError, match="has no class or enum record"):
        stubgen.build_classes(broken)


def test_generator_spells_bare_generics_and_special_method_arguments(records):
    chat = stubgen.render(records)["chat.pyi"]
    assert "def from_oss_dict(msg: dict[typing.Any, typing.Any]) -> chat.OpenAIMessage:" in chat
    assert "def __reduce__(self) -> tuple[typing.Any, tuple[typing.Any, ...]]: ..." in chat
    assert "def __getitem__(self, index: typing.Any, /) -> typing.Any: ..." in chat
    renderers = stubgen.render(records)["renderers.pyi"]
    # A constructor recorded with the result None makes an object of its class.
    assert "def __new__(cls, thinking: builtins.bool = False) -> typing_extensions.Self: ..." in renderers


# --- mypy and stubtest -------------------------------------------------------------------------------


def mypy_environment(stub_root):
    env = dict(os.environ, MYPYPATH=str(stub_root))
    return env


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def run_mypy(cache, *targets):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(cache), *targets],
        capture_output=True, text=True, env=mypy_environment(REPO / "python"), cwd=REPO, check=False,
    )


def test_mypy_strict_accepts_the_stubs_and_the_typed_example(mypy_cache):
    stubs = sorted(str(path) for path in COMMITTED_STUBS.glob("*.pyi"))
    assert len(stubs) == 7
    out = run_mypy(mypy_cache, *stubs, str(CHECKS / "typed_usage.py"))
    assert out.returncode == 0, out.stdout + out.stderr


def test_mypy_strict_refuses_the_misuses(mypy_cache):
    source = CHECKS / "typed_misuse.py"
    out = run_mypy(mypy_cache, str(source))
    reported = {}
    for line in out.stdout.splitlines():
        found = re.match(r".*typed_misuse\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        if found:
            reported.setdefault(int(found.group(1)), set()).add(found.group(2))
    expected = {}
    for number, line in enumerate(source.read_text().splitlines(), start=1):
        if "# E: " in line:
            expected[number] = {line.split("# E: ")[1].strip()}
    assert expected and reported == expected, out.stdout


def test_the_typed_example_runs():
    sys.path.insert(0, str(CHECKS))
    try:
        import typed_usage
    finally:
        sys.path.remove(str(CHECKS))
    typed_usage.run()


def effective_allowlist(path, target):
    """The allowlist without the temporary entries whose classes exist by now."""
    kept = []
    for line in path.read_text().splitlines():
        waits = re.search(r"#\s*until:\s*(.+)$", line)
        if waits and all(has_attribute_path(native, name) for name in waits.group(1).split()):
            continue
        kept.append(line)
    target.write_text("\n".join(kept) + "\n")
    return target


def has_attribute_path(root, dotted):
    value = root
    for part in dotted.split("."):
        if not hasattr(value, part):
            return False
        value = getattr(value, part)
    return True


def test_stubtest_passes_with_the_allowlist(tmp_path):
    allowlist = effective_allowlist(CHECKS / "stubtest_allowlist.txt", tmp_path / "allowlist.txt")
    # `import druvo_renderers` needs torch imported first: stubtest's own import of the
    # package runs after it here.
    runner = "import torch, runpy; runpy.run_module('mypy.stubtest', run_name='__main__', alter_sys=True)"
    env = mypy_environment(REPO / "python")
    installed_root = pathlib.Path(druvo_renderers.__file__).parent.parent
    if str(installed_root) not in site.getsitepackages():
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(installed_root), env.get("PYTHONPATH")]))
    out = subprocess.run(
        [sys.executable, "-c", runner, "druvo_renderers", "--allowlist", str(allowlist)],
        capture_output=True, text=True, env=env, cwd=tmp_path, check=False,
    )
    assert out.returncode == 0, out.stdout + out.stderr
