# Type stubs of druvo_renderers._druvo_renderers.
# Written by tools/stubgen.py from the type-stub records of the extension module. Do not
# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.

import builtins
import collections.abc
import typing

import numpy
import torch
import typing_extensions

from druvo_renderers import _druvo_renderers, chat, tokenizers

from druvo_renderers.chat import ImageFormat as ImageFormat
from druvo_renderers.chat import AudioFormat as AudioFormat
from druvo_renderers.chat import MessageChannel as MessageChannel
from druvo_renderers.chat import AuthorKind as AuthorKind
from druvo_renderers.chat import Text as Text
from druvo_renderers.chat import Thinking as Thinking
from druvo_renderers.chat import ToolError as ToolError
from druvo_renderers.chat import ImagePointer as ImagePointer
from druvo_renderers.chat import ModelEndSampling as ModelEndSampling
from druvo_renderers.chat import ThinkingEffort as ThinkingEffort
from druvo_renderers.chat import InvokeTool as InvokeTool
from druvo_renderers.chat import StructuredToolCall as StructuredToolCall
from druvo_renderers.chat import ToolArg as ToolArg
from druvo_renderers.chat import ToolMetadata as ToolMetadata
from druvo_renderers.chat import ToolDeclareJson as ToolDeclareJson
from druvo_renderers.chat import ToolSpecJson as ToolSpecJson
from druvo_renderers.chat import Author as Author
from druvo_renderers.chat import Message as Message
from druvo_renderers.chat import MessageList as MessageList
from druvo_renderers.chat import MessageMetadata as MessageMetadata
from druvo_renderers.chat import MessageMetadataProduct as MessageMetadataProduct
from druvo_renderers.chat import TrainingMetadata as TrainingMetadata
from druvo_renderers.chat import ParseUpdate as ParseUpdate
from druvo_renderers.chat import StreamingContent as StreamingContent
from druvo_renderers.chat import StreamingMessageHeader as StreamingMessageHeader
from druvo_renderers.chat import EncodedTextTokenSpan as EncodedTextTokenSpan
from druvo_renderers.chat import ImageAssetPointerTokenSpan as ImageAssetPointerTokenSpan
from druvo_renderers.chat import DmelTokenSpan as DmelTokenSpan
from druvo_renderers.chat import PaddingTokenSpan as PaddingTokenSpan
from druvo_renderers.chat import TokenSpan as TokenSpan
from druvo_renderers.chat import TrainingExample as TrainingExample
from druvo_renderers.chat import AudioPointer as AudioPointer
from druvo_renderers.chat import OpenAIMessage as OpenAIMessage
from druvo_renderers.parse_errors import ParseErrorKind as ParseErrorKind
from druvo_renderers.parse_errors import StructureParseError as StructureParseError
from druvo_renderers.parse_errors import MissingMessageHeaderError as MissingMessageHeaderError
from druvo_renderers.parse_errors import UnterminatedStructureError as UnterminatedStructureError
from druvo_renderers.parse_errors import InternalStateError as InternalStateError
from druvo_renderers.parse_errors import InvalidTokenInDuplexFrameError as InvalidTokenInDuplexFrameError
from druvo_renderers.parse_errors import DuplexFrameTooLongError as DuplexFrameTooLongError
from druvo_renderers.parse_errors import ContentParseError as ContentParseError
from druvo_renderers.parse_errors import UnterminatedContentError as UnterminatedContentError
from druvo_renderers.parse_errors import JsonSyntaxError as JsonSyntaxError
from druvo_renderers.parse_errors import JsonIncompleteError as JsonIncompleteError
from druvo_renderers.parse_errors import ToolSchemaMissingFieldError as ToolSchemaMissingFieldError
from druvo_renderers.parse_errors import ToolSchemaWrongTypeError as ToolSchemaWrongTypeError
from druvo_renderers.parse_errors import ToolSchemaInvalidValueError as ToolSchemaInvalidValueError
from druvo_renderers.parse_errors import Utf8ContentError as Utf8ContentError
from druvo_renderers.parse_errors import InvalidXmlError as InvalidXmlError
from druvo_renderers.parse_errors import UnknownContentTypeError as UnknownContentTypeError
from druvo_renderers.parse_errors import UnknownSelfClosingTagError as UnknownSelfClosingTagError
from druvo_renderers.parse_errors import EmptyResponseError as EmptyResponseError
from druvo_renderers.parse_errors import OtherParseError as OtherParseError
from druvo_renderers.tokenizers import Tokenizer as Tokenizer
from druvo_renderers.tokenizers import O200kBaseChatTokenizer as O200kBaseChatTokenizer
from druvo_renderers.tokenizers import Qwen3Tokenizer as Qwen3Tokenizer
from druvo_renderers.tokenizers import Qwen35Tokenizer as Qwen35Tokenizer
from druvo_renderers.tokenizers import Nemotron3Tokenizer as Nemotron3Tokenizer
from druvo_renderers.tokenizers import HarmonyTokenizer as HarmonyTokenizer
from druvo_renderers.tokenizers import GlmTokenizer as GlmTokenizer
from druvo_renderers.tokenizers import DeepSeekV3Tokenizer as DeepSeekV3Tokenizer
from druvo_renderers.tokenizers import DeepSeekR1Tokenizer as DeepSeekR1Tokenizer
from druvo_renderers.tokenizers import DeepSeekV31Tokenizer as DeepSeekV31Tokenizer
from druvo_renderers.tokenizers import DeepSeekV4Tokenizer as DeepSeekV4Tokenizer
from druvo_renderers.tokenizers import DeepSeekV41Tokenizer as DeepSeekV41Tokenizer
from druvo_renderers.tokenizers import KimiK2ThinkingTokenizer as KimiK2ThinkingTokenizer
from druvo_renderers.tokenizers import KimiK2BaseTokenizer as KimiK2BaseTokenizer
from druvo_renderers.tokenizers import KimiK2InstructTokenizer as KimiK2InstructTokenizer
from druvo_renderers.tokenizers import KimiK25Tokenizer as KimiK25Tokenizer
from druvo_renderers.tokenizers import KimiK26Tokenizer as KimiK26Tokenizer
from druvo_renderers.renderers import KimiK2 as KimiK2
from druvo_renderers.renderers import KimiK25 as KimiK25
from druvo_renderers.renderers import GptOss as GptOss
from druvo_renderers.renderers import Qwen3 as Qwen3
from druvo_renderers.renderers import Qwen35 as Qwen35
from druvo_renderers.renderers import Qwen38 as Qwen38
from druvo_renderers.renderers import Nemotron3 as Nemotron3
from druvo_renderers.renderers import Glm52 as Glm52
from druvo_renderers.renderers import Glm53 as Glm53
from druvo_renderers.renderers import Glm53Flash as Glm53Flash
from druvo_renderers.renderers import DeepSeekV3 as DeepSeekV3
from druvo_renderers.renderers import DeepSeekR1 as DeepSeekR1
from druvo_renderers.renderers import DeepSeekV31 as DeepSeekV31
from druvo_renderers.renderers import DeepSeekV4 as DeepSeekV4
from druvo_renderers.renderers import DeepSeekV41 as DeepSeekV41
from druvo_renderers.v0 import Renderer as Renderer
from druvo_renderers.v0 import Parser as Parser
from druvo_renderers.v0 import ParseError as ParseError

__all__ = [
    "ImageFormat",
    "AudioFormat",
    "MessageChannel",
    "AuthorKind",
    "Text",
    "Thinking",
    "ToolError",
    "ImagePointer",
    "ModelEndSampling",
    "ThinkingEffort",
    "InvokeTool",
    "StructuredToolCall",
    "ToolArg",
    "ToolMetadata",
    "ToolDeclareJson",
    "ToolSpecJson",
    "Author",
    "Message",
    "MessageList",
    "MessageMetadata",
    "MessageMetadataProduct",
    "TrainingMetadata",
    "ParseUpdate",
    "StreamingContent",
    "StreamingMessageHeader",
    "EncodedTextTokenSpan",
    "ImageAssetPointerTokenSpan",
    "DmelTokenSpan",
    "PaddingTokenSpan",
    "TokenSpan",
    "TrainingExample",
    "AudioPointer",
    "OpenAIMessage",
    "ParseErrorKind",
    "StructureParseError",
    "MissingMessageHeaderError",
    "UnterminatedStructureError",
    "InternalStateError",
    "InvalidTokenInDuplexFrameError",
    "DuplexFrameTooLongError",
    "ContentParseError",
    "UnterminatedContentError",
    "JsonSyntaxError",
    "JsonIncompleteError",
    "ToolSchemaMissingFieldError",
    "ToolSchemaWrongTypeError",
    "ToolSchemaInvalidValueError",
    "Utf8ContentError",
    "InvalidXmlError",
    "UnknownContentTypeError",
    "UnknownSelfClosingTagError",
    "EmptyResponseError",
    "OtherParseError",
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
    "_RendererBase",
    "_ParserBase",
    "_DeepSeekParser",
    "_HarmonyParser",
    "_GlmParser",
    "_KimiParser",
    "_Qwen3Parser",
    "_dmel_to_tensor_container_bytes",
    "KimiK2",
    "KimiK25",
    "GptOss",
    "Qwen3",
    "Qwen35",
    "Qwen38",
    "Nemotron3",
    "Glm52",
    "Glm53",
    "Glm53Flash",
    "DeepSeekV3",
    "DeepSeekR1",
    "DeepSeekV31",
    "DeepSeekV4",
    "DeepSeekV41",
    "Renderer",
    "Parser",
    "ParseError",
]


@typing_extensions.disjoint_base
class _RendererBase:
    """Private Python base that owns the common renderer surface.

    Every public model renderer subclasses this type directly. Model variants therefore share
    implementation without claiming that one public model is a subtype of another."""
    @property
    def tokenizer(self) -> tokenizers.Tokenizer: ...
    def render_for_completion(
        self,
        messages: collections.abc.Sequence[chat.Message] | collections.abc.Sequence[chat.OpenAIMessage] | chat.MessageList,
    ) -> tuple[list[chat.TokenSpan], _druvo_renderers._ParserBase]: ...
    def render_for_sft(
        self,
        messages: collections.abc.Sequence[chat.Message] | collections.abc.Sequence[chat.OpenAIMessage] | chat.MessageList,
    ) -> builtins.list[chat.TrainingExample]: ...
    def stop(self) -> list[int] | list[str] | str | None: ...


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
