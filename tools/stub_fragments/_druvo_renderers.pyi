# Stub text of the parser classes and the module function, which have no type-stub
# records in the extension module. tools/stubgen.py appends it to the generated
# _druvo_renderers.pyi; stubtest checks it against the built module like the rest.
import builtins
import typing

import numpy
import torch
import typing_extensions

from druvo_renderers import chat

@typing_extensions.disjoint_base
class _ParserBase:
    def parse(self, spans: typing.Sequence[chat.TokenSpan]) -> builtins.list[chat.Message]: ...
    def parse_tokens(self, tokens: typing.Sequence[builtins.int]) -> builtins.list[chat.Message]: ...

@typing.final
class _DeepSeekParser(_ParserBase): ...

@typing.final
class _HarmonyParser(_ParserBase): ...

@typing.final
class _GlmParser(_ParserBase): ...

@typing.final
class _KimiParser(_ParserBase): ...

@typing.final
class _Qwen3Parser(_ParserBase): ...

def _dmel_to_tensor_container_bytes(dmel: torch.Tensor | numpy.ndarray[typing.Any, typing.Any]) -> builtins.bytes: ...
