# Type stubs of druvo_renderers.tokenizers.
# Written by tools/stubgen.py from the type-stub records of the extension module. Do not
# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.

import builtins
import typing

import typing_extensions

from druvo_renderers import tokenizers

__all__ = [
    "Tokenizer",
    "O200kBaseChatTokenizer",
    "Qwen3Tokenizer",
    "Qwen35Tokenizer",
    "Nemotron3Tokenizer",
    "HarmonyTokenizer",
    "GlmTokenizer",
    "DeepSeekV3Tokenizer",
    "DeepSeekR1Tokenizer",
    "DeepSeekV31Tokenizer",
    "DeepSeekV4Tokenizer",
    "DeepSeekV41Tokenizer",
    "KimiK2ThinkingTokenizer",
    "KimiK2BaseTokenizer",
    "KimiK2InstructTokenizer",
    "KimiK25Tokenizer",
    "KimiK26Tokenizer",
]


@typing_extensions.disjoint_base
class Tokenizer:
    """Python tokenizer: text <-> token ids, plus special-token helpers.

    `subclass` lets each wheel expose a named subclass that supplies the encoder."""
    @property
    def all_special_tokens(self) -> builtins.list[builtins.str]:
        """Special tokens wrapped as literal text (e.g. `"<|message_user|>"`)."""
    @property
    def eos_token(self) -> builtins.str: ...
    @property
    def bos_token(self) -> builtins.str: ...
    def encode_ordinary(self, text: builtins.str) -> builtins.list[builtins.int]:
        """Text -> token ids (ordinary): special-token text is encoded literally and no BOS/EOS is
        added. Matches `tiktoken.encode_ordinary`. Use `encode_special` for a control token."""
    def decode(self, token_ids: typing.Sequence[builtins.int]) -> builtins.str:
        """Token ids -> text, lossy: bytes that aren't valid UTF-8 (e.g. a prefix splitting a
        multi-byte char) become `U+FFFD`, never raising. Matches `tiktoken.decode`."""
    def decode_strict(self, token_ids: typing.Sequence[builtins.int]) -> builtins.str:
        """Like `decode`, but raises `ValueError` on invalid/incomplete UTF-8."""
    def decode_bytes(self, token_ids: typing.Sequence[builtins.int]) -> builtins.bytes:
        """Token ids -> raw bytes, no UTF-8 handling. Matches `tiktoken.decode_bytes`."""
    def encode_special(self, name: builtins.str) -> builtins.int:
        """One control token by its bare name (e.g. `"message_user"`). Raises if not a special."""
    def decode_special(self, token_id: builtins.int) -> typing.Optional[builtins.str]:
        """Special token id -> bare name, or `None` if not a special token."""
    def is_special_token(self, token_id: builtins.int) -> builtins.bool: ...
    def special_tokens(self) -> builtins.list[builtins.str]:
        """Bare special-token names (e.g. `"message_user"`)."""


@typing.final
class O200kBaseChatTokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.O200kBaseChatTokenizer: ...


@typing.final
class Qwen3Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.Qwen3Tokenizer: ...


@typing.final
class Qwen35Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.Qwen35Tokenizer: ...


@typing.final
class Nemotron3Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.Nemotron3Tokenizer: ...


@typing.final
class HarmonyTokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.HarmonyTokenizer: ...


@typing.final
class GlmTokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.GlmTokenizer: ...


@typing.final
class DeepSeekV3Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.DeepSeekV3Tokenizer: ...


@typing.final
class DeepSeekR1Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.DeepSeekR1Tokenizer: ...


@typing.final
class DeepSeekV31Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.DeepSeekV31Tokenizer: ...


@typing.final
class DeepSeekV4Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.DeepSeekV4Tokenizer: ...


@typing.final
class DeepSeekV41Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.DeepSeekV41Tokenizer: ...


@typing.final
class KimiK2ThinkingTokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.KimiK2ThinkingTokenizer: ...


@typing.final
class KimiK2BaseTokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.KimiK2BaseTokenizer: ...


@typing.final
class KimiK2InstructTokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.KimiK2InstructTokenizer: ...


@typing.final
class KimiK25Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.KimiK25Tokenizer: ...


@typing.final
class KimiK26Tokenizer(tokenizers.Tokenizer):
    def __new__(cls) -> tokenizers.KimiK26Tokenizer: ...
