# Type stubs of druvo_renderers.
# Written by tools/stubgen.py from the type-stub records of the extension module. Do not
# edit: change the records (src/python/stubs/) or tools/stub_fragments/ and run `make stubs`.

from druvo_renderers._druvo_renderers import ImageFormat as ImageFormat
from druvo_renderers._druvo_renderers import AudioFormat as AudioFormat
from druvo_renderers._druvo_renderers import MessageChannel as MessageChannel
from druvo_renderers._druvo_renderers import AuthorKind as AuthorKind
from druvo_renderers._druvo_renderers import Text as Text
from druvo_renderers._druvo_renderers import Thinking as Thinking
from druvo_renderers._druvo_renderers import ToolError as ToolError
from druvo_renderers._druvo_renderers import ImagePointer as ImagePointer
from druvo_renderers._druvo_renderers import ModelEndSampling as ModelEndSampling
from druvo_renderers._druvo_renderers import ThinkingEffort as ThinkingEffort
from druvo_renderers._druvo_renderers import InvokeTool as InvokeTool
from druvo_renderers._druvo_renderers import StructuredToolCall as StructuredToolCall
from druvo_renderers._druvo_renderers import ToolArg as ToolArg
from druvo_renderers._druvo_renderers import ToolMetadata as ToolMetadata
from druvo_renderers._druvo_renderers import ToolDeclareJson as ToolDeclareJson
from druvo_renderers._druvo_renderers import ToolSpecJson as ToolSpecJson
from druvo_renderers._druvo_renderers import Author as Author
from druvo_renderers._druvo_renderers import Message as Message
from druvo_renderers._druvo_renderers import MessageList as MessageList
from druvo_renderers._druvo_renderers import MessageMetadata as MessageMetadata
from druvo_renderers._druvo_renderers import MessageMetadataProduct as MessageMetadataProduct
from druvo_renderers._druvo_renderers import TrainingMetadata as TrainingMetadata
from druvo_renderers._druvo_renderers import ParseUpdate as ParseUpdate
from druvo_renderers._druvo_renderers import StreamingContent as StreamingContent
from druvo_renderers._druvo_renderers import StreamingMessageHeader as StreamingMessageHeader
from druvo_renderers._druvo_renderers import EncodedTextTokenSpan as EncodedTextTokenSpan
from druvo_renderers._druvo_renderers import ImageAssetPointerTokenSpan as ImageAssetPointerTokenSpan
from druvo_renderers._druvo_renderers import DmelTokenSpan as DmelTokenSpan
from druvo_renderers._druvo_renderers import PaddingTokenSpan as PaddingTokenSpan
from druvo_renderers._druvo_renderers import TokenSpan as TokenSpan
from druvo_renderers._druvo_renderers import TrainingExample as TrainingExample
from druvo_renderers._druvo_renderers import AudioPointer as AudioPointer
from druvo_renderers._druvo_renderers import OpenAIMessage as OpenAIMessage
from druvo_renderers._druvo_renderers import ParseErrorKind as ParseErrorKind
from druvo_renderers._druvo_renderers import StructureParseError as StructureParseError
from druvo_renderers._druvo_renderers import MissingMessageHeaderError as MissingMessageHeaderError
from druvo_renderers._druvo_renderers import UnterminatedStructureError as UnterminatedStructureError
from druvo_renderers._druvo_renderers import InternalStateError as InternalStateError
from druvo_renderers._druvo_renderers import InvalidTokenInDuplexFrameError as InvalidTokenInDuplexFrameError
from druvo_renderers._druvo_renderers import DuplexFrameTooLongError as DuplexFrameTooLongError
from druvo_renderers._druvo_renderers import ContentParseError as ContentParseError
from druvo_renderers._druvo_renderers import UnterminatedContentError as UnterminatedContentError
from druvo_renderers._druvo_renderers import JsonSyntaxError as JsonSyntaxError
from druvo_renderers._druvo_renderers import JsonIncompleteError as JsonIncompleteError
from druvo_renderers._druvo_renderers import ToolSchemaMissingFieldError as ToolSchemaMissingFieldError
from druvo_renderers._druvo_renderers import ToolSchemaWrongTypeError as ToolSchemaWrongTypeError
from druvo_renderers._druvo_renderers import ToolSchemaInvalidValueError as ToolSchemaInvalidValueError
from druvo_renderers._druvo_renderers import Utf8ContentError as Utf8ContentError
from druvo_renderers._druvo_renderers import InvalidXmlError as InvalidXmlError
from druvo_renderers._druvo_renderers import UnknownContentTypeError as UnknownContentTypeError
from druvo_renderers._druvo_renderers import UnknownSelfClosingTagError as UnknownSelfClosingTagError
from druvo_renderers._druvo_renderers import EmptyResponseError as EmptyResponseError
from druvo_renderers._druvo_renderers import OtherParseError as OtherParseError
from druvo_renderers._druvo_renderers import Tokenizer as Tokenizer
from druvo_renderers._druvo_renderers import O200kBaseChatTokenizer as O200kBaseChatTokenizer
from druvo_renderers._druvo_renderers import Qwen3Tokenizer as Qwen3Tokenizer
from druvo_renderers._druvo_renderers import Qwen35Tokenizer as Qwen35Tokenizer
from druvo_renderers._druvo_renderers import Nemotron3Tokenizer as Nemotron3Tokenizer
from druvo_renderers._druvo_renderers import HarmonyTokenizer as HarmonyTokenizer
from druvo_renderers._druvo_renderers import GlmTokenizer as GlmTokenizer
from druvo_renderers._druvo_renderers import DeepSeekV3Tokenizer as DeepSeekV3Tokenizer
from druvo_renderers._druvo_renderers import DeepSeekR1Tokenizer as DeepSeekR1Tokenizer
from druvo_renderers._druvo_renderers import DeepSeekV31Tokenizer as DeepSeekV31Tokenizer
from druvo_renderers._druvo_renderers import DeepSeekV4Tokenizer as DeepSeekV4Tokenizer
from druvo_renderers._druvo_renderers import DeepSeekV41Tokenizer as DeepSeekV41Tokenizer
from druvo_renderers._druvo_renderers import KimiK2ThinkingTokenizer as KimiK2ThinkingTokenizer
from druvo_renderers._druvo_renderers import KimiK2BaseTokenizer as KimiK2BaseTokenizer
from druvo_renderers._druvo_renderers import KimiK2InstructTokenizer as KimiK2InstructTokenizer
from druvo_renderers._druvo_renderers import KimiK25Tokenizer as KimiK25Tokenizer
from druvo_renderers._druvo_renderers import KimiK26Tokenizer as KimiK26Tokenizer
from druvo_renderers._druvo_renderers import _RendererBase as _RendererBase
from druvo_renderers._druvo_renderers import _ParserBase as _ParserBase
from druvo_renderers._druvo_renderers import _DeepSeekParser as _DeepSeekParser
from druvo_renderers._druvo_renderers import _HarmonyParser as _HarmonyParser
from druvo_renderers._druvo_renderers import _GlmParser as _GlmParser
from druvo_renderers._druvo_renderers import _KimiParser as _KimiParser
from druvo_renderers._druvo_renderers import _Qwen3Parser as _Qwen3Parser
from druvo_renderers._druvo_renderers import _dmel_to_tensor_container_bytes as _dmel_to_tensor_container_bytes
from druvo_renderers._druvo_renderers import KimiK2 as KimiK2
from druvo_renderers._druvo_renderers import KimiK25 as KimiK25
from druvo_renderers._druvo_renderers import GptOss as GptOss
from druvo_renderers._druvo_renderers import Qwen3 as Qwen3
from druvo_renderers._druvo_renderers import Qwen35 as Qwen35
from druvo_renderers._druvo_renderers import Qwen38 as Qwen38
from druvo_renderers._druvo_renderers import Nemotron3 as Nemotron3
from druvo_renderers._druvo_renderers import Glm52 as Glm52
from druvo_renderers._druvo_renderers import Glm53 as Glm53
from druvo_renderers._druvo_renderers import Glm53Flash as Glm53Flash
from druvo_renderers._druvo_renderers import DeepSeekV3 as DeepSeekV3
from druvo_renderers._druvo_renderers import DeepSeekR1 as DeepSeekR1
from druvo_renderers._druvo_renderers import DeepSeekV31 as DeepSeekV31
from druvo_renderers._druvo_renderers import DeepSeekV4 as DeepSeekV4
from druvo_renderers._druvo_renderers import DeepSeekV41 as DeepSeekV41
from druvo_renderers._druvo_renderers import Renderer as Renderer
from druvo_renderers._druvo_renderers import Parser as Parser
from druvo_renderers._druvo_renderers import ParseError as ParseError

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
