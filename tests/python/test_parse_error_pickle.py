"""Parse errors pickle: the ValueError of a renderer class's parser and the DRUVOv0
`ParseError` come back from a pickle, and from a worker of a process pool set up as
examples/parallel_sft.py sets one up, with their class, text, `kind` and `sampled_tokens`.
(The kind classes' own pickling is tested over every class in test_parse_errors.py.)"""

import pickle
import re
import sys
from pathlib import Path

import pytest
import torch  # noqa: F401

from druvo_renderers import parse_errors as pe
from druvo_renderers.chat import EncodedTextTokenSpan, PaddingTokenSpan, Text, TokenSpan
from druvo_renderers.renderers import DeepSeekV3
from druvo_renderers.tokenizers import O200kBaseChatTokenizer
from druvo_renderers.v0 import ParseError, Renderer
from renderer_support import ids_of, model

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# DeepSeek replies written as text with special tokens as [bare name].
SPECIAL_MARKUP = re.compile(r"\[(User|end_of_sentence|tool_calls?_(?:begin|end)|tool_sep)\]")
CALL_OPEN = "[tool_calls_begin][tool_call_begin]function[tool_sep]get\n```json\n"
CALL_CLOSE = "\n```[tool_call_end][tool_calls_end][end_of_sentence]"


def markup_ids(tokenizer, markup):
    ids = []
    for i, piece in enumerate(SPECIAL_MARKUP.split(markup)):
        ids += [tokenizer.encode_special(piece)] if i % 2 else tokenizer.encode_ordinary(piece)
    return ids


@pytest.fixture(scope="module")
def deepseek():
    return DeepSeekV3()


@pytest.fixture(scope="module")
def v0():
    return Renderer(O200kBaseChatTokenizer())


def v0_reply(renderer, text="ok"):
    """The tokens a model samples to answer `text` in the DRUVOv0 format."""
    spans, _ = renderer.render_for_completion([model(Text(text))])
    return ids_of(spans)


def parse_error(renderer, parse):
    """The error that `parse` raises on a fresh parser of `renderer`."""
    _, parser = renderer.render_for_completion([])
    with pytest.raises(ValueError) as raised:
        parse(renderer, parser)
    return raised.value


def kind_state(kind):
    return (type(kind), repr(kind),
            {a: (type(getattr(kind, a)), getattr(kind, a)) for a in dir(kind) if not a.startswith("_")})


def assert_same_error(got, want):
    assert type(got) is type(want)
    assert got.args == want.args and str(got) == str(want)
    assert kind_state(got.kind) == kind_state(want.kind)
    assert got.sampled_tokens == want.sampled_tokens
    assert all(type(t) is int for t in got.sampled_tokens)


# (label, renderer fixture, exception class, kind class, the failing parse)
CASES = [
    ("wrong argument type", "deepseek", ValueError, pe.ToolSchemaWrongTypeError,
     lambda r, p: p.parse_tokens(markup_ids(r.tokenizer, CALL_OPEN + "[1]" + CALL_CLOSE))),
    ("arguments not JSON", "deepseek", ValueError, pe.JsonSyntaxError,
     lambda r, p: p.parse_tokens(markup_ids(r.tokenizer, CALL_OPEN + "{oops}" + CALL_CLOSE))),
    ("special token in content", "deepseek", ValueError, pe.OtherParseError,
     lambda r, p: p.parse_tokens(markup_ids(r.tokenizer, "a[User]"))),
    ("ends inside the reply", "deepseek", ValueError, pe.UnterminatedContentError,
     lambda r, p: p.parse_tokens(markup_ids(r.tokenizer, "a"))),
    ("v0 ends after the header", "v0", ParseError, pe.UnterminatedStructureError,
     lambda r, p: p.parse_tokens(v0_reply(r)[:1])),
    ("v0 empty response", "v0", ParseError, pe.EmptyResponseError, lambda r, p: p.parse_tokens(r.stop())),
    ("v0 span that is not text", "v0", ParseError, pe.OtherParseError,
     lambda r, p: p.parse([TokenSpan(EncodedTextTokenSpan(v0_reply(r)[:2])), TokenSpan(PaddingTokenSpan(4))])),
]


@pytest.mark.parametrize("label, fixture, error_class, kind_class, parse", CASES, ids=[c[0] for c in CASES])
def test_parse_error_pickles_with_class_text_kind_and_tokens(request, label, fixture, error_class, kind_class,
                                                             parse):
    error = parse_error(request.getfixturevalue(fixture), parse)
    assert type(error) is error_class and type(error.kind) is kind_class
    assert error.sampled_tokens
    for protocol in PROTOCOLS:
        back = pickle.loads(pickle.dumps(error, protocol))
        assert_same_error(back, error)
        assert back.kind is not error.kind
        with pytest.raises(error_class):
            raise back


# --- Across processes -------------------------------------------------------------------


def make_v0_renderer():
    return Renderer(O200kBaseChatTokenizer())


def parse_in_worker(ids, make_renderer=None):
    """Parses `ids` after an empty conversation with a renderer of `make_renderer`, or in a
    worker of the example's pool with the pool's renderer when `make_renderer` is None.
    (A renderer object itself cannot be a task's argument: the pool pickles arguments on
    a thread of its own, and a renderer refuses any thread but the one that made it.)"""
    if make_renderer is None:
        import parallel_sft

        renderer, _ = parallel_sft._worker
    else:
        renderer = make_renderer()
    _, parser = renderer.render_for_completion([])
    return parser.parse_tokens(ids)


@pytest.fixture()
def example_pool_module():
    """examples/parallel_sft.py as a module; its directory stays on the path while the
    pool's workers start, so that they import it too."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import parallel_sft

        yield parallel_sft
    finally:
        sys.path.remove(str(EXAMPLES))


def test_a_worker_s_parse_error_arrives_whole(example_pool_module, deepseek, v0):
    wrong_type = markup_ids(deepseek.tokenizer, CALL_OPEN + "[1]" + CALL_CLOSE)
    truncated = v0_reply(v0)[:1]
    expected = []
    for ids, renderer in [(wrong_type, deepseek), (truncated, v0)]:
        expected.append(parse_error(renderer, lambda _, parser, ids=ids: parser.parse_tokens(ids)))
    # The pool's renderer parses the first sample; the worker makes a DRUVOv0 renderer for
    # the second.
    with example_pool_module.start_pool(deepseek, workers=1) as pool:
        futures = [pool.submit(parse_in_worker, wrong_type), pool.submit(parse_in_worker, truncated, make_v0_renderer)]
        remote = [future.exception(timeout=300) for future in futures]
    assert [type(e.kind) for e in expected] == [pe.ToolSchemaWrongTypeError, pe.UnterminatedStructureError]
    for got, want in zip(remote, expected):
        assert_same_error(got, want)
