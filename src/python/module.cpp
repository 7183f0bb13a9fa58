// The extension module's entry point: a multi-phase module definition whose single
// execution slot fills the module, group by group, in a fixed order.
#include <Python.h>

#include <fmt/format.h>

#include "python/machinery/class_object.h"
#include "python/machinery/module_support.h"
#include "python/chat/chat_classes.h"
#include "python/chat/chat_enums.h"
#include "python/chat/chat_registration.h"
#include "python/chat/id_objects.h"
#include "python/openai/openai_message.h"
#include "python/parse_errors/parse_errors.h"
#include "python/renderers/deepseek_classes.h"
#include "python/renderers/deepseek_v4_classes.h"
#include "python/renderers/glm_classes.h"
#include "python/renderers/harmony_classes.h"
#include "python/renderers/kimi_classes.h"
#include "python/renderers/qwen_classes.h"
#include "python/renderers/renderer_objects.h"
#include "python/renderers/v0_classes.h"
#include "python/spans/dmel_function.h"
#include "python/spans/span_classes.h"
#include "python/stubs/stub_access.h"
#include "python/tokenizers/tokenizer_classes.h"
#include "torch/binding.h"

namespace druvo::python {
namespace {

// 1. Bind libtorch's stable C interface from the library `import torch` made resident
// (at once when this process bound it already).
PyResult<void> bind_tensor_runtime(PyObject* /*module*/) {
  auto bound = torch::bind_libtorch();
  if (bound) return {};
  return std::unexpected(PyError::runtime_error(fmt::format(
      "druvo_renderers: could not bind libtorch's stable ABI ({}). Ensure `torch` is importable.",
      bound.error().to_text())));
}

// 2. Chat value classes, in this order: Text, ImagePointer, ModelEndSampling, Thinking,
// ThinkingEffort, Author, ToolArg, ToolMetadata, StructuredToolCall, InvokeTool,
// ToolError, ToolSpecJson, ToolDeclareJson, Message, MessageMetadata,
// MessageMetadataProduct, TrainingMetadata, MessageList, StreamingMessageHeader,
// StreamingContent, ParseUpdate, AuthorKind, MessageChannel.
PyResult<void> add_chat_value_classes(PyObject* module) { return add_chat_classes(module); }

// 3. OpenAIMessage.
PyResult<void> add_openai_message_class(PyObject* module) { return add_classes(module, {&openai_message_class}); }

// 4. Token-span classes: AudioPointer, EncodedTextTokenSpan, PaddingTokenSpan,
// DmelTokenSpan, ImageAssetPointerTokenSpan, TokenSpan, TrainingExample, ImageFormat,
// AudioFormat.
PyResult<void> add_token_span_classes(PyObject* module) {
  return add_classes(module, {&audio_pointer_class, &encoded_text_token_span_class, &padding_token_span_class,
                              &dmel_token_span_class, &image_asset_pointer_token_span_class, &token_span_class,
                              &training_example_class, &image_format_class, &audio_format_class});
}

// 5. Parse-error classes, bases first: ParseErrorKind, StructureParseError,
// MissingMessageHeaderError, UnterminatedStructureError, InternalStateError,
// InvalidTokenInDuplexFrameError, DuplexFrameTooLongError, ContentParseError,
// UnterminatedContentError, JsonSyntaxError, JsonIncompleteError,
// ToolSchemaMissingFieldError, ToolSchemaWrongTypeError, ToolSchemaInvalidValueError,
// Utf8ContentError, InvalidXmlError, UnknownContentTypeError,
// UnknownSelfClosingTagError, EmptyResponseError, OtherParseError.
PyResult<void> add_parse_error_classes(PyObject* module) { return register_parse_error_classes(module); }

// 6. Tokenizer classes: Tokenizer, O200kBaseChatTokenizer, Qwen3Tokenizer,
// Qwen35Tokenizer, Nemotron3Tokenizer, HarmonyTokenizer, GlmTokenizer,
// DeepSeekV3Tokenizer, DeepSeekR1Tokenizer, DeepSeekV31Tokenizer, DeepSeekV4Tokenizer,
// DeepSeekV41Tokenizer, KimiK2ThinkingTokenizer, KimiK2BaseTokenizer,
// KimiK2InstructTokenizer, KimiK25Tokenizer, KimiK26Tokenizer.
PyResult<void> add_tokenizer_classes(PyObject* module) { return register_tokenizer_classes(module); }

// 7. _ParserBase, added by name.
PyResult<void> add_parser_base_class(PyObject* module) { return add_parser_base(module); }

// 8. _RendererBase, added by name.
PyResult<void> add_renderer_base_class(PyObject* module) { return add_renderer_base(module); }

// 9. DeepSeek: _DeepSeekParser (by name), DeepSeekV3, DeepSeekR1, DeepSeekV31,
// DeepSeekV4, DeepSeekV41.
PyResult<void> add_deepseek_group(PyObject* module) {
  if (auto added = add_class_by_name(module, deepseek_parser_class); !added) return added;
  return add_classes(module, {&deepseek_v3_class, &deepseek_r1_class, &deepseek_v31_class, &deepseek_v4_class,
                              &deepseek_v41_class});
}

// 10. GPT-OSS: _HarmonyParser (by name), GptOss.
PyResult<void> add_gpt_oss_group(PyObject* module) {
  if (auto added = add_class_by_name(module, harmony_parser_class); !added) return added;
  return add_gpt_oss_class(module);
}

// 11. GLM: _GlmParser (by name), Glm52, Glm53, Glm53Flash.
PyResult<void> add_glm_group(PyObject* module) {
  if (auto added = add_class_by_name(module, glm_parser_class); !added) return added;
  return add_glm_classes(module);
}

// 12. Kimi: _KimiParser (by name), KimiK2, KimiK25.
PyResult<void> add_kimi_group(PyObject* module) {
  if (auto added = add_class_by_name(module, kimi_parser_class); !added) return added;
  return add_classes(module, {&kimi_k2_class, &kimi_k25_class});
}

// 13. Qwen: _Qwen3Parser (by name), Qwen3, Qwen35, Qwen38, Nemotron3.
PyResult<void> add_qwen_group(PyObject* module) { return add_qwen_classes(module); }

// 14. DRUVOv0: Renderer, then Parser (by name), then the exception class ParseError
// (by name).
PyResult<void> add_v0_group(PyObject* module) { return add_v0_classes(module); }

// 15. The module function _dmel_to_tensor_container_bytes.
PyResult<void> add_module_functions(PyObject* module) { return add_dmel_function(module); }

// 16. The private capsule through which the stub generator reads the type-stub records
// (not a class, not in __all__).
PyResult<void> add_stub_registry_capsule(PyObject* module) {
  if (stubs::add_stub_registry(module) < 0) return std::unexpected(PyError::fetch());
  return {};
}

// The module body: the first failing step ends it, and its error is returned unchanged
// (what was already added stays).
PyResult<void> init_module(PyObject* module) {
  constexpr ModuleBody steps[] = {
      bind_tensor_runtime,     add_chat_value_classes, add_openai_message_class,
      add_token_span_classes,  add_parse_error_classes, add_tokenizer_classes,
      add_parser_base_class,   add_renderer_base_class, add_deepseek_group,
      add_gpt_oss_group,       add_glm_group,           add_kimi_group,
      add_qwen_group,          add_v0_group,            add_module_functions,
      add_stub_registry_capsule,
  };
  for (ModuleBody step : steps) {
    if (auto done = step(module); !done) return done;
  }
  return {};
}

int module_exec(PyObject* module) { return run_module_exec(module, init_module); }

// The module's teardown gives back the int objects of token ids (python/chat/id_objects.h).
void module_free(void*) { release_id_objects(); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_druvo_renderers",
    "druvo_renderers._druvo_renderers - Native extension module for public chat types",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    module_free,
};

}  // namespace
}  // namespace druvo::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__druvo_renderers() {
  return PyModuleDef_Init(&druvo::python::module_def);
}
