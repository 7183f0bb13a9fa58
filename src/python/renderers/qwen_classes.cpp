// The renderer classes of the im_start / im_end formats in "druvo_renderers.renderers":
// `Qwen3`, `Qwen35`, `Qwen38` and `Nemotron3`. All four build one QwenRenderer, each
// with its own dialect and reply opening; they differ only in the options they take, how
// those map onto the renderer configuration, the family tokenizer they render with and
// whether images are tokenized. Each object keeps its options exactly as given, so that
// `__reduce__` can call the class again with them.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/qwen/image.h"
#include "formats/qwen/renderer.h"
#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/module_support.h"
#include "python/machinery/registry.h"
#include "python/renderers/qwen_classes.h"
#include "python/renderers/renderer_objects.h"
#include "python/renderers/renderer_presets.h"
#include "python/tokenizers/tokenizer_classes.h"

namespace druvo::python {

namespace {

using formats::qwen::QwenProtocol;
using formats::qwen::QwenRenderer;
using formats::qwen::QwenRendererConfig;
using formats::qwen::ThinkingMode;

// The constructor options as given, in the order the objects store them.
struct Qwen3Options {
  // When false, `__new__` picks ThinkingMode::Unsupported no matter how the other three options
  // are set.
  bool support_thinking = true;
  // Accepted only together with support_thinking; it selects ThinkingMode::Disabled, which takes
  // priority over the vision choice.
  bool prefix_empty_thinking = false;
  // Copied into the renderer configuration and also read back by the `strip_thinking_from_history`
  // property.
  bool strip_thinking_from_history = true;
  // Attaches the Qwen vision image tokenizer. When thinking is supported and no empty prefix is
  // asked for, it also switches the mode from ModelDecides to Opened.
  bool vision = false;
};
// Qwen35 has no vision option because its renderer always gets the image tokenizer;
// enable_thinking only toggles between Opened and Disabled.
struct Qwen35Options {
  bool enable_thinking = true;
  bool strip_thinking_from_history = true;
};
struct Qwen38Options {
  // Holds the effort text exactly as it passed validation in `__new__`: "low", "medium" or
  // "xhigh". The effort sentence itself lives in the configuration, not here.
  std::string reasoning_effort;
  bool support_thinking = true;
  // Unlike the other three classes, this default is false. `__new__` and the Qwen38 presets use
  // the same fallback.
  bool strip_thinking_from_history = false;
};
struct Nemotron3Options {
  // Empty when None is given. Otherwise it is "medium" for an ultra object and "low" for a
  // standard one, since `__new__` refuses any other value.
  std::optional<std::string> reasoning_effort;
  // Chooses the Nemotron3Ultra protocol over Nemotron3, and decides which effort suffix a given
  // effort produces.
  bool ultra = false;
  bool support_thinking = true;
  bool strip_thinking_from_history = true;
};

using Qwen3Layer = RendererSubLayer<native_names::kQwen3, Qwen3Options>;
using Qwen35Layer = RendererSubLayer<native_names::kQwen35, Qwen35Options>;
using Qwen38Layer = RendererSubLayer<native_names::kQwen38, Qwen38Options>;
using Nemotron3Layer = RendererSubLayer<native_names::kNemotron3, Nemotron3Options>;

// The reasoning-effort sentences Qwen 3.8 puts at the front of the system prompt, and the
// suffixes Nemotron 3 appends to the last user turn.
constexpr std::string_view kQwen38LowEffort =
    "Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the conclusion "
    "without unnecessary elaboration.";
// Sent only when thinking is supported and the effort is "xhigh"; "medium" sends no sentence at
// all.
constexpr std::string_view kQwen38XhighEffort =
    "Reasoning effort is set to xhigh. Please think carefully through the task, validate key assumptions, "
    "consider plausible alternatives, and prioritize correctness, consistency, and clarity in the final answer.";
// Starts with a blank line so the suffix sits as a separate paragraph after the user's text.
constexpr std::string_view kNemotronLowEffort = "\n\n{reasoning effort: low}";
// Used for an ultra object whose reasoning_effort is "medium". The option value and the word in
// the suffix differ on purpose in the mapping.
constexpr std::string_view kNemotronUltraMediumEffort = "\n\n{reasoning effort: efficient}";

using Args = PyObject* const*;

// Builds the renderer on the family's shared tokenizer (with the Qwen vision image
// tokenizer when `vision`) and makes the object of `subtype` around it and `options`.
template <class Layer>
PyResult<Owned> create_qwen_object(PyTypeObject* subtype, SharedTokenizerKind kind, ClassDef& tokenizer_cls,
                                   QwenRendererConfig config, bool vision, typename Layer::Value options) {
  // Fetches the family tokenizer shared by every renderer of this kind. It yields both the native
  // tokenizer and its Python object.
  auto inner = renderer_tokenizer(kind, tokenizer_cls);
  // Returning here means no renderer is built when the tokenizer can't be obtained.
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The native tokenizer moves into the renderer, while `inner->object` stays behind to be stored
  // on the Python object below.
  auto renderer = std::make_unique<QwenRenderer>(std::move(config), std::move(inner->tokenizer));
  // Attached after construction, so the renderer configuration is the same with or without images.
  if (vision) renderer->with_image_tokenizer(std::make_shared<formats::qwen::QwenVlImageTokenizer>());
  // All four classes pass make_qwen3_parser, so every completion from them is parsed by a
  // `_Qwen3Parser` object.
  return create_renderer_object<Layer>(subtype, std::move(renderer), std::move(inner->object), make_qwen3_parser,
                                       std::move(options));
}

// The one parameter of the presets that take one.
constexpr std::string_view kStripParameter[] = {"strip_thinking_from_history"};

// A preset's `strip_thinking_from_history`, with the preset's own default.
PyResult<bool> preset_strip(const ArgumentSpec& spec, Args args, Py_ssize_t nargs, PyObject* kwnames,
                            bool fallback) {
  // Binds exactly the single `strip_thinking_from_history` parameter that the preset's spec names;
  // any other argument fails here.
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // The fallback differs by family: true for Qwen3 and Qwen35, false for Qwen38.
  return bool_option((*bound)[0], kStripParameter[0], fallback);
}

// --- Qwen3 ------------------------------------------------------------------------------

PyResult<Owned> qwen3_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // This order is also the tuple order of `qwen3_reduce` and `qwen3_preset`. Changing it means
  // changing both, or pickles and presets would rebuild a different object.
  static constexpr std::string_view positional[] = {"strip_thinking_from_history", "support_thinking",
                                                    "prefix_empty_thinking", "vision"};
  static constexpr ArgumentSpec spec{"Qwen3", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<4>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // Each option is converted in turn and the first bad value is returned, so later options are not
  // checked after an error.
  auto strip = bool_option((*bound)[0], positional[0], true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  auto support = bool_option((*bound)[1], positional[1], true);
  if (!support) return std::unexpected(std::move(support.error()));
  auto prefix_empty = bool_option((*bound)[2], positional[2], false);
  if (!prefix_empty) return std::unexpected(std::move(prefix_empty.error()));
  auto vision = bool_option((*bound)[3], positional[3], false);
  if (!vision) return std::unexpected(std::move(vision.error()));
  // The struct's field order (support, prefix, strip, vision) differs from the parameter order,
  // which is why the values are placed by name here.
  const Qwen3Options options{*support, *prefix_empty, *strip, *vision};

  // For example, Qwen3(prefix_empty_thinking=True, support_thinking=False) fails here before any
  // tokenizer is fetched.
  if (options.prefix_empty_thinking && !options.support_thinking) {
    return std::unexpected(PyError::value_error("prefix_empty_thinking requires support_thinking=True"));
  }

  QwenRendererConfig config;
  config.protocol = QwenProtocol::Qwen3;
  // The first match wins. For example, support=True, prefix=False, vision=True gives Opened, and
  // support=False with vision=True still gives Unsupported.
  config.thinking_mode = !options.support_thinking      ? ThinkingMode::Unsupported
                         : options.prefix_empty_thinking ? ThinkingMode::Disabled
                         : options.vision                ? ThinkingMode::Opened
                                                         : ThinkingMode::ModelDecides;
  config.strip_thinking_from_history = options.strip_thinking_from_history;
  // The whole options struct is stored unchanged, so `__reduce__` can return exactly what the
  // caller gave.
  return create_qwen_object<Qwen3Layer>(subtype, SharedTokenizerKind::Qwen3, qwen3_tokenizer_class,
                                        std::move(config), options.vision, options);
}

// Qwen3 presets: cls(strip, support_thinking, prefix_empty_thinking, vision).
template <bool Support, bool PrefixEmpty, bool Vision>
PyResult<Owned> qwen3_preset(const ArgumentSpec& spec, PyObject* cls, Args args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // Only strip comes from the caller. The template fixes the other three values, and the preset
  // goes through the class itself so that `__new__` still validates them.
  auto strip = preset_strip(spec, args, nargs, kwnames, true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  return call_class_positionally(cls, {bool_to_python(*strip).get(), bool_to_python(Support).get(),
                                      bool_to_python(PrefixEmpty).get(), bool_to_python(Vision).get()});
}

// support=True, prefix=False, vision=True resolves to ThinkingMode::Opened with the image
// tokenizer attached.
PyResult<Owned> qwen3_vision(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen3", "vision", kStripParameter, 0, 0};
  return qwen3_preset<true, false, true>(spec, cls, args, nargs, kwnames);
}
// support=False resolves to ThinkingMode::Unsupported, with no image tokenizer.
PyResult<Owned> qwen3_instruct(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen3", "instruct", kStripParameter, 0, 0};
  return qwen3_preset<false, false, false>(spec, cls, args, nargs, kwnames);
}
// Still ThinkingMode::Unsupported, because support_thinking is false; vision only adds the image
// tokenizer.
PyResult<Owned> qwen3_vision_instruct(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen3", "vision_instruct", kStripParameter, 0, 0};
  return qwen3_preset<false, false, true>(spec, cls, args, nargs, kwnames);
}
// support=True with prefix_empty_thinking=True resolves to ThinkingMode::Disabled.
PyResult<Owned> qwen3_disable_thinking(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen3", "disable_thinking", kStripParameter, 0, 0};
  return qwen3_preset<true, true, false>(spec, cls, args, nargs, kwnames);
}

// The arguments follow the `__new__` positional order (strip, support, prefix, vision), so calling
// the class with them rebuilds an object with the same options.
PyResult<Owned> qwen3_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<Qwen3Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const Qwen3Options& o = borrowed->value();
  return reduce_pair(self, {bool_to_python(o.strip_thinking_from_history).get(),
                            bool_to_python(o.support_thinking).get(), bool_to_python(o.prefix_empty_thinking).get(),
                            bool_to_python(o.vision).get()});
}

// Reads the stored option rather than the renderer configuration; the two hold the same value
// because `__new__` copies one into the other.
PyResult<Owned> qwen3_strip(PyObject* self, void*) {
  auto borrowed = borrow_shared<Qwen3Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return bool_to_python(borrowed->value().strip_thinking_from_history);
}

// --- Qwen35 -----------------------------------------------------------------------------

PyResult<Owned> qwen35_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"strip_thinking_from_history", "enable_thinking"};
  static constexpr ArgumentSpec spec{"Qwen35", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto strip = bool_option((*bound)[0], positional[0], true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  auto enable = bool_option((*bound)[1], positional[1], true);
  if (!enable) return std::unexpected(std::move(enable.error()));
  // Field order is enable, then strip, the reverse of the parameter order.
  Qwen35Options options{*enable, *strip};

  QwenRendererConfig config;
  config.protocol = QwenProtocol::Qwen35;
  config.thinking_mode = options.enable_thinking ? ThinkingMode::Opened : ThinkingMode::Disabled;
  config.strip_thinking_from_history = options.strip_thinking_from_history;
  // The vision flag is always true here, so every Qwen35 renderer can tokenize images.
  return create_qwen_object<Qwen35Layer>(subtype, SharedTokenizerKind::Qwen35, qwen35_tokenizer_class,
                                         std::move(config), true, options);
}

// Calls Qwen35(strip, False): Disabled thinking, with the caller's strip value or the default
// true.
PyResult<Owned> qwen35_disable_thinking(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen35", "disable_thinking", kStripParameter, 0, 0};
  auto strip = preset_strip(spec, args, nargs, kwnames, true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  return call_class_positionally(cls, {bool_to_python(*strip).get(), Py_False});
}

// Returns strip first, then enable_thinking, which matches the `__new__` positional order.
PyResult<Owned> qwen35_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<Qwen35Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const Qwen35Options& o = borrowed->value();
  return reduce_pair(self,
                     {bool_to_python(o.strip_thinking_from_history).get(), bool_to_python(o.enable_thinking).get()});
}

PyResult<Owned> qwen35_strip(PyObject* self, void*) {
  auto borrowed = borrow_shared<Qwen35Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return bool_to_python(borrowed->value().strip_thinking_from_history);
}

// --- Qwen38 -----------------------------------------------------------------------------

PyResult<Owned> qwen38_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // reasoning_effort comes first here, unlike the other classes, which put
  // strip_thinking_from_history first.
  static constexpr std::string_view positional[] = {"reasoning_effort", "support_thinking",
                                                    "strip_thinking_from_history"};
  static constexpr ArgumentSpec spec{"Qwen38", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<3>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // A missing argument means "xhigh", the same default the class signature shows.
  auto effort = text_option((*bound)[0], positional[0], "xhigh");
  if (!effort) return std::unexpected(std::move(effort.error()));
  auto support = bool_option((*bound)[1], positional[1], true);
  if (!support) return std::unexpected(std::move(support.error()));
  auto strip = bool_option((*bound)[2], positional[2], false);
  if (!strip) return std::unexpected(std::move(strip.error()));

  // Checked only after every option has converted. For example, "high" is refused, with the given
  // text added to the message.
  if (*effort != "low" && *effort != "medium" && *effort != "xhigh") {
    return std::unexpected(
        refused_option("Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got ", *effort));
  }

  QwenRendererConfig config;
  config.protocol = QwenProtocol::Qwen38;
  // Thinking support maps to Opened or Disabled only; there is no ModelDecides case for Qwen38.
  config.thinking_mode = *support ? ThinkingMode::Opened : ThinkingMode::Disabled;
  config.strip_thinking_from_history = *strip;
  // Only a reply that reasons is told how hard to think; "medium" is the model's own pace.
  if (*support && *effort == "low") config.effort_text = std::string(kQwen38LowEffort);
  // With support=False no effort text is set, so for example Qwen38("low", False) renders like any
  // Disabled Qwen38.
  if (*support && *effort == "xhigh") config.effort_text = std::string(kQwen38XhighEffort);
  // Uses the Qwen35 tokenizer kind and class, and always attaches the image tokenizer.
  return create_qwen_object<Qwen38Layer>(subtype, SharedTokenizerKind::Qwen35, qwen35_tokenizer_class,
                                         std::move(config), true, Qwen38Options{std::move(*effort), *support, *strip});
}

// Like the Qwen3 presets, this goes through the class positionally, so the effort is validated by
// `__new__` again.
template <bool Support>
PyResult<Owned> qwen38_preset(const ArgumentSpec& spec, const char* effort, PyObject* cls, Args args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  auto strip = preset_strip(spec, args, nargs, kwnames, false);
  if (!strip) return std::unexpected(std::move(strip.error()));
  return call_class_positionally(
      cls, {make_str(effort).get(), bool_to_python(Support).get(), bool_to_python(*strip).get()});
}

// Calls Qwen38("low", True, strip), where strip defaults to false.
PyResult<Owned> qwen38_low(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen38", "low", kStripParameter, 0, 0};
  return qwen38_preset<true>(spec, "low", cls, args, nargs, kwnames);
}
PyResult<Owned> qwen38_medium(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen38", "medium", kStripParameter, 0, 0};
  return qwen38_preset<true>(spec, "medium", cls, args, nargs, kwnames);
}
PyResult<Owned> qwen38_xhigh(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen38", "xhigh", kStripParameter, 0, 0};
  return qwen38_preset<true>(spec, "xhigh", cls, args, nargs, kwnames);
}
// "medium" is passed only to fill the slot; with support false, no effort sentence would be added
// anyway.
PyResult<Owned> qwen38_disable_thinking(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"Qwen38", "disable_thinking", kStripParameter, 0, 0};
  return qwen38_preset<false>(spec, "medium", cls, args, nargs, kwnames);
}

// The effort goes back as a str, so the `__new__` validation accepts it again on unpickling.
PyResult<Owned> qwen38_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<Qwen38Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const Qwen38Options& o = borrowed->value();
  return reduce_pair(self, {make_str(o.reasoning_effort).get(), bool_to_python(o.support_thinking).get(),
                            bool_to_python(o.strip_thinking_from_history).get()});
}

// --- Nemotron3 --------------------------------------------------------------------------

PyResult<Owned> nemotron3_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // Nemotron's order is strip, ultra, effort, support; `nemotron3_preset` and `nemotron3_reduce`
  // must keep the same order.
  static constexpr std::string_view positional[] = {"strip_thinking_from_history", "ultra", "reasoning_effort",
                                                    "support_thinking"};
  static constexpr ArgumentSpec spec{"Nemotron3", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<4>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto strip = bool_option((*bound)[0], positional[0], true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  auto ultra = bool_option((*bound)[1], positional[1], false);
  if (!ultra) return std::unexpected(std::move(ultra.error()));
  // None or a missing argument becomes an empty optional, which means no effort suffix at all.
  auto given_effort = optional_text_option((*bound)[2], positional[2]);
  if (!given_effort) return std::unexpected(std::move(given_effort.error()));
  std::optional<std::string> effort = std::move(*given_effort);
  auto support = bool_option((*bound)[3], positional[3], true);
  if (!support) return std::unexpected(std::move(support.error()));

  // For example, ultra=True with reasoning_effort="low" is refused, and ultra=False with "medium"
  // is refused by the next check.
  if (effort && *ultra && *effort != "medium") {
    return std::unexpected(refused_option("Nemotron 3 Ultra reasoning_effort must be 'medium' or None, got ", *effort));
  }
  if (effort && !*ultra && *effort != "low") {
    return std::unexpected(refused_option("standard Nemotron 3 reasoning_effort must be 'low' or None, got ", *effort));
  }

  QwenRendererConfig config;
  // The protocol is chosen by ultra alone; thinking support only sets Opened or Disabled below.
  config.protocol = *ultra ? QwenProtocol::Nemotron3Ultra : QwenProtocol::Nemotron3;
  config.thinking_mode = *support ? ThinkingMode::Opened : ThinkingMode::Disabled;
  config.strip_thinking_from_history = *strip;
  // The suffix depends on the model size only: thinking on or off, the effort stays.
  if (effort) config.effort_text = std::string(*ultra ? kNemotronUltraMediumEffort : kNemotronLowEffort);
  // Nemotron uses its own tokenizer and never attaches the image tokenizer.
  return create_qwen_object<Nemotron3Layer>(subtype, SharedTokenizerKind::Nemotron3, nemotron3_tokenizer_class,
                                            std::move(config), false,
                                            Nemotron3Options{std::move(effort), *ultra, *support, *strip});
}

// Nemotron3 presets: cls(strip, ultra, reasoning_effort, support_thinking).
template <bool Strip, bool Ultra, bool Support>
PyResult<Owned> nemotron3_preset(PyObject* cls, const char* effort) {
  // A null effort means None, so the presets can express "no suffix" through `__new__`.
  Owned effort_object = effort == nullptr ? none_object() : make_str(effort);
  return call_class_positionally(cls, {bool_to_python(Strip).get(), bool_to_python(Ultra).get(), effort_object.get(),
                                      bool_to_python(Support).get()});
}

// Calls Nemotron3(True, False, "low", True): standard size, thinking opened, with the low-effort
// suffix.
PyResult<Owned> nemotron3_low(PyObject* cls, PyObject*) { return nemotron3_preset<true, false, true>(cls, "low"); }
// Calls Nemotron3(True, True, None, True): ultra size with no effort suffix.
PyResult<Owned> nemotron3_ultra(PyObject* cls, PyObject*) { return nemotron3_preset<true, true, true>(cls, nullptr); }
// Calls Nemotron3(True, True, "medium", True), which yields the "efficient" suffix.
PyResult<Owned> nemotron3_ultra_medium(PyObject* cls, PyObject*) {
  return nemotron3_preset<true, true, true>(cls, "medium");
}
PyResult<Owned> nemotron3_disable_thinking(PyObject* cls, PyObject*) {
  return nemotron3_preset<true, false, false>(cls, nullptr);
}
PyResult<Owned> nemotron3_ultra_disable_thinking(PyObject* cls, PyObject*) {
  return nemotron3_preset<true, true, false>(cls, nullptr);
}
// The only presets with strip false are this one and its ultra counterpart; they keep earlier
// reasoning in the rendered history.
PyResult<Owned> nemotron3_preserve_thinking_history(PyObject* cls, PyObject*) {
  return nemotron3_preset<false, false, true>(cls, nullptr);
}
PyResult<Owned> nemotron3_ultra_preserve_thinking_history(PyObject* cls, PyObject*) {
  return nemotron3_preset<false, true, true>(cls, nullptr);
}

// An empty effort goes back as None, so the rebuilt object again has no suffix.
PyResult<Owned> nemotron3_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<Nemotron3Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const Nemotron3Options& o = borrowed->value();
  Owned effort = o.reasoning_effort ? make_str(*o.reasoning_effort) : none_object();
  return reduce_pair(self, {bool_to_python(o.strip_thinking_from_history).get(), bool_to_python(o.ultra).get(),
                            effort.get(), bool_to_python(o.support_thinking).get()});
}

}  // namespace

// The text before "\n--\n\n" follows CPython's text-signature convention. The defaults it shows
// must be kept in step with the fallbacks in `qwen3_new` by hand.
constinit ClassDef qwen3_class{renderer_class_spec<Qwen3Layer>(
    "Qwen3", kRenderersModule,
    "Qwen3(strip_thinking_from_history=True, support_thinking=True, prefix_empty_thinking=False, "
    "vision=False)\n--\n\n")};
constinit ClassDef qwen35_class{renderer_class_spec<Qwen35Layer>(
    "Qwen35", kRenderersModule, "Qwen35(strip_thinking_from_history=True, enable_thinking=True)\n--\n\n")};
constinit ClassDef qwen38_class{renderer_class_spec<Qwen38Layer>(
    "Qwen38", kRenderersModule,
    "Qwen38(reasoning_effort=\"xhigh\", support_thinking=True, strip_thinking_from_history=False)\n--\n\n")};
constinit ClassDef nemotron3_class{renderer_class_spec<Nemotron3Layer>(
    "Nemotron3", kRenderersModule,
    "Nemotron3(strip_thinking_from_history=True, ultra=False, reasoning_effort=None, "
    "support_thinking=True)\n--\n\n")};

namespace {

// Every preset is a class method, so subclasses of Qwen3 build instances of the subclass through
// `cls`.
const ItemDef qwen3_items[] = {
    fastcall_method<qwen3_vision>("vision", "vision($cls, strip_thinking_from_history=True)\n--\n\n", METH_CLASS),
    fastcall_method<qwen3_instruct>("instruct", "instruct($cls, strip_thinking_from_history=True)\n--\n\n",
                                    METH_CLASS),
    fastcall_method<qwen3_vision_instruct>(
        "vision_instruct", "vision_instruct($cls, strip_thinking_from_history=True)\n--\n\n", METH_CLASS),
    fastcall_method<qwen3_disable_thinking>(
        "disable_thinking", "disable_thinking($cls, strip_thinking_from_history=True)\n--\n\n", METH_CLASS),
    noargs_method<qwen3_reduce>("__reduce__", kReduceDoc),
    property_getter<qwen3_strip>("strip_thinking_from_history", nullptr),
};
// Construction goes through tp_new with tuple and dict arguments, which is how
// `call_class_positionally` and unpickling reach `qwen3_new`.
const SlotDef qwen3_slots[] = {entry_slot<qwen3_new>(Py_tp_new)};
const ClassItems qwen3_block{qwen3_items, qwen3_slots};
// Links these items and the tp_new slot to the registry of `qwen3_class`.
MethodBlock qwen3_registration{qwen3_class.registry, qwen3_block};

const ItemDef qwen35_items[] = {
    fastcall_method<qwen35_disable_thinking>(
        "disable_thinking", "disable_thinking($cls, strip_thinking_from_history=True)\n--\n\n", METH_CLASS),
    noargs_method<qwen35_reduce>("__reduce__", kReduceDoc),
    property_getter<qwen35_strip>("strip_thinking_from_history", nullptr),
};
const SlotDef qwen35_slots[] = {entry_slot<qwen35_new>(Py_tp_new)};
const ClassItems qwen35_block{qwen35_items, qwen35_slots};
MethodBlock qwen35_registration{qwen35_class.registry, qwen35_block};

const ItemDef qwen38_items[] = {
    fastcall_method<qwen38_low>("low", "low($cls, strip_thinking_from_history=False)\n--\n\n", METH_CLASS),
    fastcall_method<qwen38_medium>("medium", "medium($cls, strip_thinking_from_history=False)\n--\n\n", METH_CLASS),
    fastcall_method<qwen38_xhigh>("xhigh", "xhigh($cls, strip_thinking_from_history=False)\n--\n\n", METH_CLASS),
    fastcall_method<qwen38_disable_thinking>(
        "disable_thinking", "disable_thinking($cls, strip_thinking_from_history=False)\n--\n\n", METH_CLASS),
    noargs_method<qwen38_reduce>("__reduce__", kReduceDoc),
};
const SlotDef qwen38_slots[] = {entry_slot<qwen38_new>(Py_tp_new)};
const ClassItems qwen38_block{qwen38_items, qwen38_slots};
MethodBlock qwen38_registration{qwen38_class.registry, qwen38_block};

const ItemDef nemotron3_items[] = {
    noargs_method<nemotron3_low>("low", "low($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_ultra>("ultra", "ultra($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_ultra_medium>("ultra_medium", "ultra_medium($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_disable_thinking>("disable_thinking", "disable_thinking($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_ultra_disable_thinking>("ultra_disable_thinking",
                                                    "ultra_disable_thinking($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_preserve_thinking_history>(
        "preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_ultra_preserve_thinking_history>(
        "ultra_preserve_thinking_history", "ultra_preserve_thinking_history($cls)\n--\n\n", METH_CLASS),
    noargs_method<nemotron3_reduce>("__reduce__", kReduceDoc),
};
const SlotDef nemotron3_slots[] = {entry_slot<nemotron3_new>(Py_tp_new)};
const ClassItems nemotron3_block{nemotron3_items, nemotron3_slots};
MethodBlock nemotron3_registration{nemotron3_class.registry, nemotron3_block};

}  // namespace

// The parser class is added before the renderers, and an error there returns without adding any
// renderer class.
PyResult<void> add_qwen_classes(PyObject* module) {
  if (auto added = add_class_by_name(module, qwen3_parser_class); !added) return added;
  return add_classes(module, {&qwen3_class, &qwen35_class, &qwen38_class, &nemotron3_class});
}

}  // namespace druvo::python
