"""druvo_renderers demo: a short chat through the tokenizer of every model family.

For each tokenizer class, one user turn and one model turn are written as a list of
pieces: special tokens by their bare names and plain text. The special tokens are
encoded with `encode_special`, the text with `encode_ordinary`; the script prints the
token ids and the text that `decode` gives back for them, and checks that every piece of
plain text survives the round trip.

    python3 examples/demo.py
"""

import sys
import warnings

import torch  # noqa: F401  (import torch first: the package binds libtorch from it)

import druvo_renderers.tokenizers as tokenizers

USER_TEXT = "What is the capital of Japan? 日本の首都は？"
MODEL_TEXT = "The capital of Japan is Tokyo (東京)."


def chat(*pieces):
    return list(pieces)


def S(name):
    """A special token, by its bare name."""
    return ("special", name)


# Each family's chat markup around the same two turns.
QWEN_CHAT = chat(
    S("im_start"), "user\n" + USER_TEXT, S("im_end"), "\n",
    S("im_start"), "assistant\n", S("<think>"), "\n\n", S("</think>"), "\n\n" + MODEL_TEXT, S("im_end"),
)
DEEPSEEK_CHAT = chat(
    S("begin_of_sentence"), S("User"), USER_TEXT, S("Assistant"), MODEL_TEXT, S("end_of_sentence"),
)
KIMI_CHAT = chat(
    S("im_user"), "user", S("im_middle"), USER_TEXT, S("im_end"),
    S("im_assistant"), "assistant", S("im_middle"), MODEL_TEXT, S("im_end"),
)
CHATS = {
    "O200kBaseChatTokenizer": chat(
        S("message_user"), S("content_text"), USER_TEXT, S("end_message"),
        S("message_model"), S("content_text"), MODEL_TEXT, S("end_message"),
    ),
    "HarmonyTokenizer": chat(
        S("start"), "user", S("message"), USER_TEXT, S("end"),
        S("start"), "assistant", S("channel"), "final", S("message"), MODEL_TEXT, S("return"),
    ),
    "Qwen3Tokenizer": QWEN_CHAT,
    "Qwen35Tokenizer": QWEN_CHAT,
    "Nemotron3Tokenizer": QWEN_CHAT,
    "GlmTokenizer": chat(
        S("[gMASK]"), S("<sop>"), S("user"), "\n" + USER_TEXT,
        S("assistant"), "\n", S("<think>"), S("</think>"), "\n" + MODEL_TEXT, S("endoftext"),
    ),
    "DeepSeekV3Tokenizer": DEEPSEEK_CHAT,
    "DeepSeekR1Tokenizer": DEEPSEEK_CHAT,
    "DeepSeekV31Tokenizer": DEEPSEEK_CHAT,
    "DeepSeekV4Tokenizer": DEEPSEEK_CHAT,
    "DeepSeekV41Tokenizer": DEEPSEEK_CHAT,
    "KimiK2ThinkingTokenizer": KIMI_CHAT,
    "KimiK2BaseTokenizer": KIMI_CHAT,
    "KimiK2InstructTokenizer": KIMI_CHAT,
    "KimiK25Tokenizer": KIMI_CHAT,
    "KimiK26Tokenizer": KIMI_CHAT,
}


def encode_chat(tok, pieces):
    ids = []
    for piece in pieces:
        if isinstance(piece, tuple):
            ids.append(tok.encode_special(piece[1]))
        else:
            ids.extend(tok.encode_ordinary(piece))
    return ids


def demo_one(name, pieces):
    print(f"== {name}")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        tok = getattr(tokenizers, name)()
    for w in seen:
        print(f"   note: {w.message}")
    ids = encode_chat(tok, pieces)
    text = tok.decode(ids)
    specials = sum(1 for i in ids if tok.is_special_token(i))
    print(f"   {len(ids)} ids ({specials} special): {ids}")
    print(f"   round trip: {text!r}")
    for piece in pieces:
        if isinstance(piece, str) and piece not in text:
            raise AssertionError(f"{piece!r} did not survive the round trip")


def main():
    failed = []
    for name in tokenizers.__all__:
        if name == "Tokenizer":
            continue
        try:
            demo_one(name, CHATS[name])
        except Exception as error:  # noqa: BLE001 - report every family, then fail
            print(f"   FAILED: {type(error).__name__}: {error}")
            failed.append(name)
    print()
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    print(f"all {len(CHATS)} tokenizers encoded and decoded the chat")
    return 0


if __name__ == "__main__":
    sys.exit(main())
