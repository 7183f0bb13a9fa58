"""DeepSeek V4 and V4.1 encoding with special tokens against the `tokenizers` package.

The published DeepSeek V4 tokenizer definition is loaded by the `tokenizers` package and
compared, id for id, with the module's own DeepSeek V4 tokenizer's
`encode_with_special_tokens` (run through the `druvo_tokenizer_encode` executable of the
C++ build, since the Python tokenizer classes offer no such method) over mixed text full
of V4 special spellings. V4.1 differs from V4 at the nine ids that its special-token
metadata names: it is compared with the same definition carrying V4.1's spellings at those
ids, and the nine ids are checked one by one, also through the Python classes.
"""

import gzip
import json
import random
from pathlib import Path

import pytest
import torch  # noqa: F401

import druvo_renderers.tokenizers as T
from test_deepseek_crosscheck import (
    CODE,
    CONTROLS,
    SCRIPTS,
    SPACES,
    WORDS,
    assert_same_ids,
    druvo_ids,
    find_encoder,
    find_reference,
)

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = Path("shared/peers/deepseek_v4.tokenizer.json.gz")
METADATA = ROOT / "data" / "vocab" / "deepseek_special_tokens.json"
# Spellings that look like V4 markup but are ordinary text.
LOOKALIKES = ["<think", "</think", "｜DSML", "DSML｜", "<｜User", "｜>", "<｜DSML｜tool_calls>", "< think>"]


def special_lists():
    meta = json.loads(METADATA.read_text(encoding="utf-8"))
    v4 = {t["id"]: t["content"] for t in meta["v4"]}
    v41 = {t["id"]: t["content"] for t in meta["v41"]}
    return v4, v41


def v4_text(size, spellings, seed):
    rng = random.Random(seed)
    markup = ["<｜DSML｜", "｜DSML｜", "<think>", "</think>", "<｜User｜>", "<｜Assistant｜>", "<｜end▁of▁sentence｜>"]
    parts, total = [], 0
    while total < size:
        r = rng.random()
        if r < 0.35:
            piece = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 10)))
        elif r < 0.45:
            piece = rng.choice(SCRIPTS)
        elif r < 0.55:
            piece = rng.choice(CODE)
        elif r < 0.63:
            piece = rng.choice(SPACES)
        elif r < 0.75:
            piece = rng.choice(markup) + rng.choice(["tool_calls>", "invoke name=\"f\">", " calls>", "", "\n"])
        elif r < 0.92:
            piece = rng.choice(spellings)
        elif r < 0.97:
            piece = rng.choice(LOOKALIKES)
        else:
            piece = rng.choice(CONTROLS)
        parts.append(piece)
        total += len(piece.encode("utf-8"))
    return "".join(parts)


@pytest.fixture(scope="module")
def peers():
    tokenizers = pytest.importorskip("tokenizers")
    reference = find_reference(REFERENCE)
    if reference is None:
        pytest.skip(f"{REFERENCE} not found above {ROOT}")
    if find_encoder() is None:
        pytest.skip("druvo_tokenizer_encode is not built (run `make test`)")
    definition = json.loads(gzip.decompress(reference.read_bytes()).decode("utf-8"))
    v4, v41 = special_lists()
    changed = sorted(i for i in v4 if v4[i] != v41.get(i))
    assert len(changed) == 9 and set(v4) == set(v41)
    patched = json.loads(json.dumps(definition))
    for token in patched["added_tokens"]:
        if token["id"] in changed:
            token["content"] = v41[token["id"]]
    return {
        "v4": tokenizers.Tokenizer.from_str(json.dumps(definition)),
        "v41": tokenizers.Tokenizer.from_str(json.dumps(patched)),
        "spellings": (v4, v41),
        "changed": changed,
    }


def compare(peer, name, text, tmp_path):
    expected = peer.encode(text, add_special_tokens=False).ids
    got = druvo_ids(find_encoder(), name, text, tmp_path)
    assert_same_ids(got, expected, peer, name)
    return got


@pytest.mark.parametrize("name", ["v4", "v41"])
def test_mixed_text_with_special_spellings(peers, name, tmp_path):
    v4, v41 = peers["spellings"]
    # Both variants' spellings: each is ordinary text wherever the variant lacks it.
    spellings = sorted(set(v4.values()) | set(v41.values()))
    text = v4_text(1 << 20, spellings, seed=4 if name == "v4" else 41)
    got = compare(peers[name], f"deepseek_{name}", text, tmp_path)
    assert sum(1 for i in got if i < 3 or i >= 128000) > 2000


def test_the_nine_ids_where_v41_differs(peers, tmp_path):
    v4, v41 = peers["spellings"]
    changed = peers["changed"]
    assert 128799 in changed and v41[128799] == "<｜System｜>"
    ours = {"v4": T.DeepSeekV4Tokenizer(), "v41": T.DeepSeekV41Tokenizer()}
    for token_id in changed:
        old, new = v4[token_id], v41[token_id]
        # Each variant gives the id to its own spelling only; the other spelling is text.
        assert compare(peers["v4"], "deepseek_v4", old, tmp_path) == [token_id]
        assert compare(peers["v41"], "deepseek_v41", new, tmp_path) == [token_id]
        assert token_id not in compare(peers["v4"], "deepseek_v4", new, tmp_path)
        assert token_id not in compare(peers["v41"], "deepseek_v41", old, tmp_path)
        # The Python classes agree: the spelling decodes from the id and names it.
        assert ours["v4"].decode([token_id]) == old
        assert ours["v41"].decode([token_id]) == new
        assert ours["v4"].encode_special(old) == token_id
        assert ours["v41"].encode_special(new) == token_id
        assert ours["v41"].is_special_token(token_id) and ours["v4"].is_special_token(token_id)
    assert ours["v41"].encode_special("System") == 128799
    with pytest.raises(ValueError):
        ours["v4"].encode_special("System")


def test_v4_markup_specials_through_the_classes(peers):
    for cls in (T.DeepSeekV4Tokenizer, T.DeepSeekV41Tokenizer):
        ours = cls()
        for spelling in ["｜DSML｜", "<think>", "</think>", "<｜User｜>", "<｜Assistant｜>", "<｜end▁of▁sentence｜>"]:
            assert ours.encode_special(spelling) == peers["v4"].token_to_id(spelling), spelling
        # Ordinary encoding leaves the spellings as text, as the peer does for plain text.
        text = "call <｜DSML｜tool_calls> and <think>"
        ids = ours.encode_ordinary(text)
        assert not any(ours.is_special_token(i) for i in ids)
        assert ours.decode(ids) == text
