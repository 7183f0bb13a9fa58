"""examples/parallel_sft.py: the shards cover the JSON Lines file at line starts, the
pool's workers write what one process writes, the files hold the training examples that
the renderer gives for each conversation, and the example's own comparison sees a change
in any of its arrays."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch  # noqa: F401

from druvo_renderers.chat import MessageList
from druvo_renderers.renderers import Qwen3

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
EXAMPLE = EXAMPLES / "parallel_sft.py"
CONVERSATIONS = 300


@pytest.fixture(scope="module")
def example():
    """examples/parallel_sft.py as a module; its directory stays on the path while the
    tests run, so that workers started from a fork server import it too."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import parallel_sft

        yield parallel_sft
    finally:
        sys.path.remove(str(EXAMPLES))


@pytest.fixture(scope="module")
def renderer():
    return Qwen3()


@pytest.fixture(scope="module")
def data_set(example, tmp_path_factory):
    path = tmp_path_factory.mktemp("data") / "conversations.jsonl"
    example.write_jsonl(path, map(example.demo_conversation, range(CONVERSATIONS)))
    return path


def line_starts(data):
    return {0} | {i + 1 for i, byte in enumerate(data) if byte == ord("\n")}


@pytest.mark.parametrize("lines, count, expected_shards", [
    ([b"x" * 40] * 300, 3, 3),
    ([b"x" * 40] * 300, 1, 1),
    ([b"x" * (1 + i % 17) for i in range(300)], 7, 7),
    ([b"a", b"b", b"c", b"d", b"e"], 8, 5),  # more shards asked for than there are lines
    ([b"a", b"x" * 1000, b"b", b"c"], 4, 3),  # one line longer than several shards
])
@pytest.mark.parametrize("last_newline", [True, False])
def test_shards_cover_the_file_at_line_starts(example, tmp_path, lines, count, expected_shards, last_newline):
    data = b"\n".join(lines) + (b"\n" if last_newline else b"")
    path = tmp_path / "lines.jsonl"
    path.write_bytes(data)
    shards = example.plan_shards(path, count)
    assert len(shards) == expected_shards
    assert len({s.name for s in shards}) == len(shards)
    assert shards[0].start == 0 and shards[-1].end == len(data)
    starts = line_starts(data)
    for shard, following in zip(shards, shards[1:]):
        assert shard.end == following.start
    for shard in shards:
        assert shard.path == str(path) and shard.start < shard.end and shard.start in starts
    # Every line lies in exactly one shard, whole.
    read_back = [line for s in shards for line in data[s.start:s.end].splitlines()]
    assert read_back == lines


def direct_examples(renderer, conversations):
    """Per conversation, its training examples as (token ids, loss weights as float32)
    from the renderer itself."""
    out = []
    for conversation in conversations:
        examples = []
        for example in renderer.render_for_sft(MessageList.from_oss_messages(conversation)):
            ids = [t for span in example.input_token_spans for t in span.span.int_tokens]
            weights = np.asarray(example.per_token_loss_weight_unshifted, np.float32).tolist()
            examples.append((ids, weights))
        out.append(examples)
    return out


def shard_examples(folder):
    """Per conversation, its training examples as read back from a shard's files."""
    arrays = {name: np.load(Path(folder) / f"{name}.npy") for name in
              ("tokens", "weights", "example_offsets", "conversation_offsets")}
    assert arrays["tokens"].dtype == np.uint32 and arrays["weights"].dtype == np.float32
    assert arrays["example_offsets"].dtype == np.int64 and arrays["conversation_offsets"].dtype == np.int64
    ends = arrays["example_offsets"]
    assert ends[0] == 0 and ends[-1] == len(arrays["tokens"]) == len(arrays["weights"])
    assert arrays["conversation_offsets"][-1] == len(ends) - 1
    out = []
    for first, last in zip(arrays["conversation_offsets"], arrays["conversation_offsets"][1:]):
        out.append([(arrays["tokens"][a:b].tolist(), arrays["weights"][a:b].tolist())
                    for a, b in zip(ends[first:last], ends[first + 1:last + 1])])
    return out


@pytest.mark.parametrize("start_method", ["fork", "forkserver"])
def test_the_pool_writes_what_one_process_writes(example, renderer, data_set, tmp_path, start_method):
    shards = example.plan_shards(data_set, 3)
    assert len(shards) == 3
    one = example.render_shards(renderer, MessageList.from_oss_messages, shards, tmp_path / "one")
    with example.start_pool(renderer, workers=2, start_method=start_method) as pool:
        many = example.render_shards_in_parallel(pool, shards, tmp_path / "pool")
    assert [o.name for o in many] == [s.name for s in shards]
    assert [o.folder for o in many] == [str(tmp_path / "pool" / s.name) for s in shards]
    for ours, theirs in zip(many, one):
        for name in ("tokens", "weights", "example_offsets", "conversation_offsets"):
            assert np.array_equal(np.load(Path(ours.folder) / f"{name}.npy"),
                                  np.load(Path(theirs.folder) / f"{name}.npy")), (ours.name, name)
    assert example.same_outputs(many, one)

    # The files, in shard order, hold the renderer's own examples of each line.
    conversations = [json.loads(line) for line in data_set.read_text().splitlines()]
    expected = direct_examples(renderer, conversations)
    got = [c for o in many for c in shard_examples(o.folder)]
    assert got == expected
    assert [o.conversations for o in many] == [len(shard_examples(o.folder)) for o in many]
    assert sum(o.conversations for o in many) == CONVERSATIONS
    assert sum(o.examples for o in many) == sum(len(c) for c in expected)
    assert sum(o.tokens for o in many) == sum(len(ids) for c in expected for ids, _ in c)
    # Some conversations give more than one example.
    assert max(len(c) for c in expected) > 1


@pytest.mark.parametrize("name, change", [
    ("tokens", lambda a: a.__setitem__(len(a) // 2, a[len(a) // 2] + 1)),
    ("weights", lambda a: a.__setitem__(-1, a[-1] + 0.5)),
    ("example_offsets", lambda a: a.__setitem__(1, a[1] + 1)),
    ("conversation_offsets", lambda a: a.__setitem__(1, a[1] + 1)),
])
def test_the_comparison_sees_a_changed_array(example, renderer, data_set, tmp_path, name, change):
    shards = example.plan_shards(data_set, 2)
    one = example.render_shards(renderer, MessageList.from_oss_messages, shards, tmp_path / "one")
    shutil.copytree(tmp_path / "one", tmp_path / "other")
    other = [o._replace(folder=str(tmp_path / "other" / o.name)) for o in one]
    assert example.same_outputs(other, one)
    path = Path(other[-1].folder) / f"{name}.npy"
    values = np.load(path)
    change(values)
    np.save(path, values)
    assert not example.same_outputs(other, one)


def test_the_example_runs_and_ends_with_its_ratio():
    out = subprocess.run([sys.executable, str(EXAMPLE), "--conversations", str(CONVERSATIONS), "--workers", "2",
                          "--shards-per-worker", "2"],
                         capture_output=True, text=True, timeout=300, check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.strip().splitlines()
    assert lines[0].startswith(f"{CONVERSATIONS} conversations, ") and lines[0].endswith(" in 4 shards")
    assert lines[-1].startswith("one process: ") and " 2 workers: " in lines[-1]
    float(lines[-1].rsplit(" ", 1)[1].removesuffix("x"))
