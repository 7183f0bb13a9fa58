# Type stubs of druvo_renderers.v0.
# Written by tools/stubgen.py from the type-stub records of the extension module. Do not
# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.

import builtins
import collections.abc
import typing

import typing_extensions

from druvo_renderers import _druvo_renderers, chat, parse_errors, tokenizers

__all__ = [
    "Renderer",
    "Parser",
    "ParseError",
]


@typing.final
class Renderer(_druvo_renderers._RendererBase):
    def __new__(cls, tokenizer: tokenizers.Tokenizer) -> typing_extensions.Self: ...
    def render_for_completion_with_effort(
        self,
        messages: collections.abc.Sequence[chat.Message] | collections.abc.Sequence[chat.OpenAIMessage] | chat.MessageList,
        effort: builtins.float,
    ) -> tuple[list[chat.TokenSpan], Parser]:
        """Render an inference prompt with a system-authored `ThinkingEffort` message
        (`effort` a float in `[0, 1]`) inserted before the first non-system message;
        the messages must not already contain a `ThinkingEffort`."""


@typing.final
class Parser(_druvo_renderers._ParserBase): ...


class ParseError(builtins.ValueError):
    kind: parse_errors.ParseErrorKind
    sampled_tokens: builtins.list[builtins.int]
