#pragma once
// Renderer and parser objects. Every renderer class derives from `_RendererBase`,
// whose one layer holds a PyRenderer: the boxed renderer of one chat format, the
// tokenizer object it renders with, the error mapper of its parsers and the factory
// that makes them. Every parser class derives from `_ParserBase`, whose layer holds a
// PyParser: a ChatParser prepared for one conversation and the error mapper. The
// subclasses only name the format; renderer classes add their constructor, presets and
// `__reduce__`.
#include <Python.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "chat/chat_parser.h"
#include "chat/message.h"
#include "chat/parse.h"
#include "chat/token_span.h"
#include "python/machinery/class_object.h"
#include "python/machinery/error.h"
#include "python/machinery/objects.h"
#include "python/machinery/owned.h"
#include "python/renderers/objects_native_names.h"
#include "render/chat_renderer.h"

namespace druvo::python {

// Turns a parse failure into the exception a parser raises (not yet raised).
using ParseErrorMapper = PyError (*)(chat::ParseError error);
// Makes a new parser object of one parser class around a prepared ChatParser.
using ParserFactory = PyResult<Owned> (*)(chat::ChatParser state, ParseErrorMapper mapper);

struct PyRenderer {
  std::unique_ptr<render::ChatRenderer> renderer;
  Owned tokenizer;  // a Tokenizer object on the renderer's own tokenizer
  ParseErrorMapper error_mapper = nullptr;
  ParserFactory parser_factory = nullptr;
};

struct PyParser {
  chat::ChatParser state;
  ParseErrorMapper error_mapper = nullptr;
};

struct RendererLayer {
  using Base = void;
  using Value = PyRenderer;
  static constexpr Threading threading = Threading::CreatingThread;
  static constexpr const char* native_name = native_names::kRenderer;
};

struct ParserLayer {
  using Base = void;
  using Value = PyParser;
  static constexpr Threading threading = Threading::CreatingThread;
  static constexpr const char* native_name = native_names::kParser;
};

inline constexpr const char* kPrivateModule = "druvo_renderers._druvo_renderers";
inline constexpr const char* kRenderersModule = "druvo_renderers.renderers";

extern ClassDef renderer_base_class;  // _RendererBase
extern ClassDef parser_base_class;    // _ParserBase

// The format parser classes (no constructor; made by the renderers' factories).
extern ClassDef qwen3_parser_class;     // _Qwen3Parser
extern ClassDef harmony_parser_class;   // _HarmonyParser
extern ClassDef kimi_parser_class;      // _KimiParser
extern ClassDef glm_parser_class;       // _GlmParser
extern ClassDef deepseek_parser_class;  // _DeepSeekParser

// The layers of the parser subclasses.
#define DRUVO_PARSER_SUBLAYER(Name, native)                     \
  struct Name {                                                 \
    using Base = ParserLayer;                                   \
    using Value = NoValue;                                      \
    static constexpr const char* native_name = native_names::native; \
  };
DRUVO_PARSER_SUBLAYER(Qwen3ParserLayer, kQwen3Parser)
DRUVO_PARSER_SUBLAYER(HarmonyParserLayer, kHarmonyParser)
DRUVO_PARSER_SUBLAYER(KimiParserLayer, kKimiParser)
DRUVO_PARSER_SUBLAYER(GlmParserLayer, kGlmParser)
DRUVO_PARSER_SUBLAYER(DeepSeekParserLayer, kDeepSeekParser)
DRUVO_PARSER_SUBLAYER(V0ParserLayer, kV0Parser)
#undef DRUVO_PARSER_SUBLAYER

// The layer of a renderer class: beyond the root's PyRenderer it holds `Options`, the
// constructor options as given (what `__reduce__` repeats). `Native` names the layer in
// the foreign-thread texts.
template <const char* const& Native, class Options = NoValue>
struct RendererSubLayer {
  using Base = RendererLayer;
  using Value = Options;
  static constexpr const char* native_name = Native;
};

// The ClassSpec of a renderer class: base `_RendererBase`, not subclassable.
template <class Layer>
constexpr ClassSpec renderer_class_spec(const char* name, const char* module, const char* doc) {
  return layered_class_spec<Layer>(name, module, &renderer_base_class, doc, false, nullptr);
}

// A new parser object of `Layer`'s class (`cls`) around the state and mapper.
template <class Layer>
PyResult<Owned> make_parser_object(ClassDef& cls, chat::ChatParser state, ParseErrorMapper mapper) {
  return create_class_object<Layer>(cls, {PyParser{std::move(state), mapper}, NoValue{}});
}

// The parser factories of the five format parser classes.
PyResult<Owned> make_qwen3_parser(chat::ChatParser state, ParseErrorMapper mapper);
PyResult<Owned> make_harmony_parser(chat::ChatParser state, ParseErrorMapper mapper);
PyResult<Owned> make_kimi_parser(chat::ChatParser state, ParseErrorMapper mapper);
PyResult<Owned> make_glm_parser(chat::ChatParser state, ParseErrorMapper mapper);
PyResult<Owned> make_deepseek_parser(chat::ChatParser state, ParseErrorMapper mapper);

// The record of a new renderer object.
PyRenderer make_py_renderer(std::unique_ptr<render::ChatRenderer> renderer, Owned tokenizer,
                            ParseErrorMapper mapper, ParserFactory factory);

// A new object of `subtype` (a renderer class) around `record` and the class's options.
template <class Layer>
PyResult<Owned> create_renderer_object(PyTypeObject* subtype, PyRenderer record, typename Layer::Value options = {}) {
  return create_object_of_subtype<Layer>(subtype, {std::move(record), std::move(options)});
}

// The error mapper of every format but DRUVOv0: a ValueError with the failure's
// message, carrying `kind` and `sampled_tokens`.
PyError map_parse_error(chat::ParseError error);
// Sets `kind` (a new parse-error kind object) and `sampled_tokens` on `exception`.
PyResult<void> set_parse_error_attributes(PyObject* exception, chat::ParseError error);

// A new object of `subtype` (a renderer class of any format but DRUVOv0) around
// `renderer`, the tokenizer object it renders with and the class's options; its parsers
// come from `factory` and raise through map_parse_error.
template <class Layer>
PyResult<Owned> create_renderer_object(PyTypeObject* subtype, std::unique_ptr<render::ChatRenderer> renderer,
                                       Owned tokenizer, ParserFactory factory, typename Layer::Value options = {}) {
  return create_renderer_object<Layer>(
      subtype, make_py_renderer(std::move(renderer), std::move(tokenizer), map_parse_error, factory),
      std::move(options));
}

// The completion core shared by `render_for_completion` and the DRUVOv0
// `render_for_completion_with_effort`: the tool-call check, the prompt spans (through
// `render` with the messages), then a parser object prepared for the conversation.
struct Completion {
  std::vector<chat::TokenSpan> spans;
  Owned parser;
};
using PromptRender = render::RenderResult<std::vector<chat::TokenSpan>> (*)(const render::ChatRenderer& renderer,
                                                                         std::span<const chat::Message> messages,
                                                                         double effort);
PyResult<Completion> render_completion(const PyRenderer& record, std::span<const chat::Message> messages,
                                       PromptRender render, double effort);
// The Python pair (list of TokenSpan, parser object).
PyResult<Owned> make_completion_result(Completion completion);

// Registration steps 7 and 8 (added by name), and the format parser classes, added
// by name at the head of their family's step.
PyResult<void> add_parser_base(PyObject* module);
PyResult<void> add_renderer_base(PyObject* module);

}  // namespace druvo::python
