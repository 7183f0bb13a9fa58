"""The list arguments: a `str` given for a list is refused with one TypeError text
everywhere (the chat and token-span constructors, copies and property setters, and the
tokenizer methods), and the length a sequence reports never changes what its items give."""

import json
import pathlib
import subprocess
import sys

import pytest
import torch  # noqa: F401

from druvo_renderers.chat import (
    Author,
    AuthorKind,
    EncodedTextTokenSpan,
    InvokeTool,
    Message,
    MessageList,
    OpenAIMessage,
    PaddingTokenSpan,
    StructuredToolCall,
    Text,
    TokenSpan,
    ToolArg,
    ToolDeclareJson,
    ToolMetadata,
    ToolSpecJson,
    TrainingExample,
)
from druvo_renderers.tokenizers import O200kBaseChatTokenizer

STR_FOR_LIST = "Can't extract `str` to `Vec`"


HERE = pathlib.Path(__file__).resolve().parent


def set_attribute(obj, name, value):
    setattr(obj, name, value)
    return obj


CASES = [
    ("messages", lambda v: MessageList(v)),
    ("messages", lambda v: MessageList([]).copy(messages=v)),
    ("args", lambda v: StructuredToolCall("f", args=v)),
    ("metadata", lambda v: StructuredToolCall("f", metadata=v)),
    ("metadata", lambda v: set_attribute(StructuredToolCall("f"), "metadata", v)),
    ("metadata", lambda v: set_attribute(InvokeTool("raw"), "metadata", v)),
    ("tool_specs", lambda v: ToolDeclareJson(v)),
    ("tokens", lambda v: EncodedTextTokenSpan(v)),
    ("tokens", lambda v: EncodedTextTokenSpan([]).copy(tokens=v)),
    ("tokens", lambda v: set_attribute(EncodedTextTokenSpan([]), "tokens", v)),
    ("input_token_spans", lambda v: TrainingExample(v, [])),
    ("per_token_loss_weight_unshifted", lambda v: TrainingExample([], v)),
    ("token_ids", lambda v: O200kBaseChatTokenizer().decode(v)),
]


@pytest.mark.parametrize("note, call", CASES, ids=[f"{i}-{note}" for i, (note, _) in enumerate(CASES)])
def test_a_str_for_a_list_has_one_text(note, call):
    for text in ("ab", "", type("Sub", (str,), {})("x")):
        with pytest.raises(TypeError) as caught:
            call(text)
        assert str(caught.value) == STR_FOR_LIST
        assert caught.value.__notes__ == [f"while processing '{note}'"]


# --- Lying lengths ------------------------------------------------------------------
#
# Every list argument reads its items by iteration; the length a sequence reports only
# sizes the first reservation. So whatever `__len__` says (huge, negative, too large for
# an index, raising, changing from call to call, too small), the result or the error is
# exactly that of a plain list holding the same items. A huge length once made the
# conversion reserve room for that many items and end the process, so the cases run in
# a child process that reports each outcome as it goes.

class LyingSequence:
    """A sequence (it has __getitem__) whose items come from a plain list; `length` is
    what __len__ gives: a number, an exception to raise, or a callable asked each time."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length
        self.len_calls = 0

    def __len__(self):
        self.len_calls += 1
        if isinstance(self.length, BaseException) or (
            isinstance(self.length, type) and issubclass(self.length, BaseException)
        ):
            raise self.length
        if callable(self.length):
            return self.length(self.len_calls)
        return self.length

    def __getitem__(self, index):
        return self.items[index]  # IndexError past the end ends the iteration


LENGTHS = {
    "10**12": 10**12,
    "2**62": 2**62,
    "maxsize": sys.maxsize,
    "negative": -1,  # ValueError from len()
    "2**64": 2**64,  # OverflowError from len()
    "raises": ValueError("no length"),
    "grows": lambda calls: 10 ** (6 * calls),
    "zero": 0,  # too small
}


def o200k_decode(v):
    return O200kBaseChatTokenizer().decode(v)


def v0_parser():
    from druvo_renderers.v0 import Renderer

    return Renderer(O200kBaseChatTokenizer()).render_for_completion([])[1]


USER = Author(AuthorKind.User)
# (name, call, a valid item, an item that fails, a huge range whose first item fails)
LIST_ARGUMENTS = [
    ("MessageList", lambda v: MessageList(v), Message(Text("a"), USER), 5, range(10**12)),
    ("MessageList.copy", lambda v: MessageList([]).copy(messages=v), Message(Text("a"), USER), None, range(2**62)),
    ("MessageList.messages", lambda v: set_attribute(MessageList([]), "messages", v), Message(Text("a"), USER), 1.5,
     range(10**12)),
    ("StructuredToolCall.args", lambda v: StructuredToolCall("f", args=v), ToolArg("k", "1"), "x", range(10**12)),
    ("StructuredToolCall.metadata", lambda v: StructuredToolCall("f", metadata=v), ToolMetadata("k", "v"), 0,
     range(10**12)),
    ("InvokeTool.metadata", lambda v: set_attribute(InvokeTool("raw"), "metadata", v), ToolMetadata("k", "v"), 0,
     range(10**12)),
    ("ToolDeclareJson", lambda v: ToolDeclareJson(v), ToolSpecJson("function", "f", "d", {}), None, range(10**12)),
    ("OpenAIMessage.content", lambda v: OpenAIMessage(author=USER, content=v), Text("a"), 7, range(10**12)),
    ("EncodedTextTokenSpan", lambda v: EncodedTextTokenSpan(v), 5, -1, range(2**32, 2**32 + 10**14)),
    ("EncodedTextTokenSpan.copy", lambda v: EncodedTextTokenSpan([]).copy(tokens=v), 5, 1.5,
     range(-(10**14), 0)),
    ("EncodedTextTokenSpan.tokens", lambda v: set_attribute(EncodedTextTokenSpan([]), "tokens", v), 5, 2**32,
     range(2**32, 2**32 + 2**62)),
    ("TrainingExample.input_token_spans", lambda v: TrainingExample(v, []), TokenSpan(span=PaddingTokenSpan(1)),
     PaddingTokenSpan(1), range(10**14)),
    ("TrainingExample.per_token_loss_weight_unshifted", lambda v: TrainingExample([], v), 0.5, "x", None),
    ("Tokenizer.decode", o200k_decode, 72, -5, range(2**32, 2**32 + 10**14)),
    ("Parser.parse_tokens", lambda v: v0_parser().parse_tokens(v), 72, None, range(-(10**12), 0)),
    ("Parser.parse", lambda v: v0_parser().parse(v), TokenSpan(span=EncodedTextTokenSpan([72])), 3,
     range(10**12)),
]


def outcome(call, value):
    try:
        result = call(value)
    except BaseException as error:  # noqa: BLE001 - KeyboardInterrupt is an outcome here
        return ["raised", type(error).__name__, str(error), getattr(error, "__notes__", None)]
    return ["returned", repr(result)]


def hostile_cases():
    """(case id, call, hostile value, the plain list it must behave like)."""
    for name, call, good, bad, huge_range in LIST_ARGUMENTS:
        item_lists = {"empty": [], "good": [good, good], "first-fails": [bad], "second-fails": [good, bad]}
        for length_name, length in LENGTHS.items():
            for items_name, items in item_lists.items():
                yield f"{name}/{length_name}/{items_name}", call, LyingSequence(items, length), items
        if huge_range is not None:
            yield f"{name}/range", call, huge_range, [huge_range[0]]


def run_hostile_cases(start=0):
    """The child's side: from case number `start` on, one JSON line per case, written as
    soon as it is known."""
    for case_id, call, value, plain in list(hostile_cases())[start:]:
        print(json.dumps([case_id, outcome(call, value), outcome(call, plain)]), flush=True)


HOSTILE_CASE_IDS = [case_id for case_id, *_ in hostile_cases()]
# A child that dies is started again after the case that killed it, this many times.
MAX_CHILD_RESTARTS = 10


@pytest.fixture(scope="module")
def hostile_outcomes():
    """case id -> (outcome of the hostile value, outcome of the plain list), or a text
    saying how the child ended on that case."""
    outcomes = {}
    start = 0
    for _ in range(MAX_CHILD_RESTARTS + 1):
        script = (
            f"import sys; sys.path.insert(0, {str(HERE)!r}); import test_list_arguments as t; "
            f"t.run_hostile_cases({start})"
        )
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False, cwd=HERE)
        lines = run.stdout.splitlines()
        for line in lines:
            case_id, hostile, plain = json.loads(line)
            outcomes[case_id] = (hostile, plain)
        start += len(lines)
        if start >= len(HOSTILE_CASE_IDS):
            break
        outcomes[HOSTILE_CASE_IDS[start]] = f"the child ended on this case: rc={run.returncode}\n{run.stderr[-2000:]}"
        start += 1
    return outcomes


@pytest.mark.parametrize("case_id", HOSTILE_CASE_IDS)
def test_a_lying_length_changes_nothing(hostile_outcomes, case_id):
    assert case_id in hostile_outcomes, "not run: the child ended too often before this case"
    assert not isinstance(hostile_outcomes[case_id], str), hostile_outcomes[case_id]
    hostile, plain = hostile_outcomes[case_id]
    assert hostile == plain


def test_a_lying_length_gives_the_first_failing_item_s_error(hostile_outcomes):
    outcomes = hostile_outcomes
    for case_id in HOSTILE_CASE_IDS:
        if case_id.endswith(("/first-fails", "/second-fails", "/range")):
            assert not isinstance(outcomes.get(case_id), (str, type(None))), case_id
            hostile = outcomes[case_id][0]
            assert hostile[0] == "raised" and len(hostile[3]) == 1, case_id
            assert hostile[3][0].startswith("while processing '"), case_id
    # The reproductions in full.
    for case_id, error, text, note in [
        ("MessageList/range", "TypeError", "'int' object is not an instance of 'Message'", "messages"),
        ("MessageList.copy/range", "TypeError", "'int' object is not an instance of 'Message'", "messages"),
        ("ToolDeclareJson/2**62/first-fails", "TypeError", "'None' is not an instance of 'ToolSpecJson'",
         "tool_specs"),
        ("StructuredToolCall.args/maxsize/first-fails", "TypeError", "'str' object is not an instance of 'ToolArg'",
         "args"),
        ("EncodedTextTokenSpan/range", "OverflowError", "out of range integral type conversion attempted", "tokens"),
        ("TrainingExample.input_token_spans/range", "TypeError", "'int' object is not an instance of 'TokenSpan'",
         "input_token_spans"),
        ("Tokenizer.decode/range", "OverflowError", "out of range integral type conversion attempted",
         "token_ids"),
    ]:
        assert outcomes[case_id][0] == ["raised", error, text, [f"while processing '{note}'"]], case_id


def test_a_length_that_raises_a_non_ordinary_error_is_raised():
    # An Exception from __len__ only means "no length"; KeyboardInterrupt is not dropped.
    for name, call, good, _, _ in LIST_ARGUMENTS:
        value = LyingSequence([good], KeyboardInterrupt)
        got = outcome(call, value)
        assert got[:2] == ["raised", "KeyboardInterrupt"], name
        assert value.len_calls == 1


def test_the_items_decide_when_the_length_changes_during_the_reads():
    seen = []

    class Shrinking(LyingSequence):
        def __getitem__(self, index):
            seen.append(index)
            self.length = 0  # says it is empty once reading starts
            return super().__getitem__(index)

    value = Shrinking([5, 6, 7], 3)
    assert EncodedTextTokenSpan(value).tokens == [5, 6, 7]
    assert seen == [0, 1, 2, 3]
