"""The names the extension module registers, in registration order, and the groups
their classes announce as `__module__`."""

import pytest
import torch  # noqa: F401

from druvo_renderers import _druvo_renderers as native

# (name, __module__) in registration order; None for the module function.
ALL_NAMES = [
    *[(n, "druvo_renderers.chat") for n in [
        "Text", "ImagePointer", "ModelEndSampling", "Thinking", "ThinkingEffort", "Author", "ToolArg",
        "ToolMetadata", "StructuredToolCall", "InvokeTool", "ToolError", "ToolSpecJson", "ToolDeclareJson",
        "Message", "MessageMetadata", "MessageMetadataProduct", "TrainingMetadata", "MessageList",
        "StreamingMessageHeader", "StreamingContent", "ParseUpdate", "AuthorKind", "MessageChannel",
        "OpenAIMessage", "AudioPointer", "EncodedTextTokenSpan", "PaddingTokenSpan", "DmelTokenSpan",
        "ImageAssetPointerTokenSpan", "TokenSpan", "TrainingExample", "ImageFormat", "AudioFormat"]],
    *[(n, "druvo_renderers.parse_errors") for n in [
        "ParseErrorKind", "StructureParseError", "MissingMessageHeaderError", "UnterminatedStructureError",
        "InternalStateError", "InvalidTokenInDuplexFrameError", "DuplexFrameTooLongError", "ContentParseError",
        "UnterminatedContentError", "JsonSyntaxError", "JsonIncompleteError", "ToolSchemaMissingFieldError",
        "ToolSchemaWrongTypeError", "ToolSchemaInvalidValueError", "Utf8ContentError", "InvalidXmlError",
        "UnknownContentTypeError", "UnknownSelfClosingTagError", "EmptyResponseError", "OtherParseError"]],
    *[(n, "druvo_renderers.tokenizers") for n in [
        "Tokenizer", "O200kBaseChatTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "Nemotron3Tokenizer",
        "HarmonyTokenizer", "GlmTokenizer", "DeepSeekV3Tokenizer", "DeepSeekR1Tokenizer", "DeepSeekV31Tokenizer",
        "DeepSeekV4Tokenizer", "DeepSeekV41Tokenizer", "KimiK2ThinkingTokenizer", "KimiK2BaseTokenizer",
        "KimiK2InstructTokenizer", "KimiK25Tokenizer", "KimiK26Tokenizer"]],
    ("_ParserBase", "druvo_renderers._druvo_renderers"),
    ("_RendererBase", "druvo_renderers._druvo_renderers"),
    ("_DeepSeekParser", "druvo_renderers._druvo_renderers"),
    *[(n, "druvo_renderers.renderers") for n in ["DeepSeekV3", "DeepSeekR1", "DeepSeekV31", "DeepSeekV4",
                                                 "DeepSeekV41"]],
    ("_HarmonyParser", "druvo_renderers._druvo_renderers"),
    ("GptOss", "druvo_renderers.renderers"),
    ("_GlmParser", "druvo_renderers._druvo_renderers"),
    *[(n, "druvo_renderers.renderers") for n in ["Glm52", "Glm53", "Glm53Flash"]],
    ("_KimiParser", "druvo_renderers._druvo_renderers"),
    *[(n, "druvo_renderers.renderers") for n in ["KimiK2", "KimiK25"]],
    ("_Qwen3Parser", "druvo_renderers._druvo_renderers"),
    *[(n, "druvo_renderers.renderers") for n in ["Qwen3", "Qwen35", "Qwen38", "Nemotron3"]],
    ("Renderer", "druvo_renderers.v0"),
    ("Parser", "druvo_renderers.v0"),
    ("ParseError", "druvo_renderers.v0"),
    ("_dmel_to_tensor_container_bytes", None),
]

def test_group_counts():
    assert len(ALL_NAMES) == 96
    groups = {}
    for _, module in ALL_NAMES:
        groups[module] = groups.get(module, 0) + 1
    # The chat group includes the token-span classes and OpenAIMessage.
    assert groups == {
        "druvo_renderers.chat": 33, "druvo_renderers.parse_errors": 20, "druvo_renderers.tokenizers": 17,
        "druvo_renderers._druvo_renderers": 7, "druvo_renderers.renderers": 15, "druvo_renderers.v0": 3,
        None: 1,
    }


def test_all_96_names_registered_in_order():
    assert list(native.__all__) == [name for name, _ in ALL_NAMES]


@pytest.mark.parametrize("name, module", [(n, m) for n, m in ALL_NAMES if m is not None])
def test_every_name_is_its_class(name, module):
    value = getattr(native, name)
    assert value.__module__ == module
    assert value.__name__ == name
