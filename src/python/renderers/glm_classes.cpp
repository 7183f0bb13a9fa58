// `Glm52`, `Glm53` and `Glm53Flash`: the GLM renderer of one model variant each on the
// process-wide GLM tokenizer, with the parser class `_GlmParser`. Each class accepts the
// efforts of its model ("high" and "max" for GLM-5.2, also "low" for GLM-5.3 and its
// Flash variant) and keeps the effort as given and the clear-thinking flag for pickling.
#include "python/renderers/glm_classes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "formats/glm/glm_renderer.h"
#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/module_support.h"
#include "python/machinery/registry.h"
#include "python/parse_errors/parse_errors.h"
#include "python/renderers/renderer_objects.h"
#include "python/renderers/renderer_presets.h"
#include "python/tokenizers/tokenizer_classes.h"

namespace druvo::python {

namespace {

using formats::glm::GlmRenderer;
using formats::glm::GlmVariant;
using Args = PyObject* const*;

// The options as the constructor received them, kept in the class's layer so that `__reduce__` can
// call the class again with the same arguments; reasoning_effort stays as text, not as the
// renderer's index.
struct GlmOptions {
  std::string reasoning_effort;  // as given
  bool clear_thinking = true;
};

using Glm52Layer = RendererSubLayer<native_names::kGlm52, GlmOptions>;
using Glm53Layer = RendererSubLayer<native_names::kGlm53, GlmOptions>;
using Glm53FlashLayer = RendererSubLayer<native_names::kGlm53Flash, GlmOptions>;

// The renderer's effort index of an effort text: GLM-5.2 has two levels, "high" (even)
// and "max" (odd).
PyResult<std::uint32_t> glm52_effort_index(std::string_view effort) {
  // Exact, case-sensitive matches: "low", "High" or any other text is refused with the message
  // below, so `Glm52("low")` raises instead of falling back.
  if (effort == "max") return 1;
  if (effort == "high") return 0;
  return std::unexpected(refused_option("GLM-5.2 reasoning_effort must be 'high' or 'max', got ", effort));
}

// GLM-5.3 and GLM-5.3 Flash: "low" 0, "high" 1, "max" 2.
PyResult<std::uint32_t> glm53_effort_index(std::string_view effort) {
  // Ascending order of the index: `Glm53("high")` gives 1 and `Glm53Flash("max")` gives 2; any
  // other text, case included, is refused.
  if (effort == "low") return 0;
  if (effort == "high") return 1;
  if (effort == "max") return 2;
  return std::unexpected(refused_option("GLM-5.3 reasoning_effort must be 'low', 'high', or 'max', got ", effort));
}

// What distinguishes the three classes.
struct Glm52Kind {
  using Layer = Glm52Layer;
  // Used as the class name of the argument spec, so argument errors name the class the user
  // called.
  static constexpr std::string_view name = "Glm52";
  static constexpr GlmVariant variant = GlmVariant::Glm52;
  static constexpr auto effort_index = &glm52_effort_index;
};
// Shares glm53_effort_index with Glm53FlashKind; the two differ only in name, variant and layer.
struct Glm53Kind {
  using Layer = Glm53Layer;
  static constexpr std::string_view name = "Glm53";
  static constexpr GlmVariant variant = GlmVariant::Glm53;
  static constexpr auto effort_index = &glm53_effort_index;
};
struct Glm53FlashKind {
  using Layer = Glm53FlashLayer;
  static constexpr std::string_view name = "Glm53Flash";
  static constexpr GlmVariant variant = GlmVariant::Glm53Flash;
  static constexpr auto effort_index = &glm53_effort_index;
};

}  // namespace

// constinit makes the definition constant-initialized, so the MethodBlock objects further down can
// reach its registry during dynamic initialization; the "--" line form gives CPython the text
// signature.
constinit ClassDef glm52_class{renderer_class_spec<Glm52Layer>(
    "Glm52", kRenderersModule, "Glm52(reasoning_effort=..., clear_thinking=True)\n--\n\n")};
constinit ClassDef glm53_class{renderer_class_spec<Glm53Layer>(
    "Glm53", kRenderersModule, "Glm53(reasoning_effort=..., clear_thinking=True)\n--\n\n")};
constinit ClassDef glm53_flash_class{renderer_class_spec<Glm53FlashLayer>(
    "Glm53Flash", kRenderersModule, "Glm53Flash(reasoning_effort=..., clear_thinking=True)\n--\n\n")};

namespace {

// Order: bind the arguments, read and check the effort, then fetch the shared tokenizer, build the
// renderer and wrap it, so that an argument error stops before any tokenizer work.
template <class Kind>
PyResult<Owned> glm_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"reasoning_effort", "clear_thinking"};
  static constexpr ArgumentSpec spec{Kind::name, "__new__", positional, 0, 0};
  // Two slots in positional order; a slot the caller left out stays null, which the checks below
  // rely on.
  auto bound = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));

  // An absent effort becomes "max", which every GLM variant accepts, so `Glm52()` and `Glm53()`
  // both build.
  auto effort = text_option((*bound)[0], "reasoning_effort", "max");
  if (!effort) return std::unexpected(std::move(effort.error()));
  // A NumPy boolean scalar counts as a bool here.
  bool clear_thinking = true;
  // Only an argument actually passed is converted; leaving it out keeps clear_thinking true.
  if (PyObject* given = (*bound)[1]) {
    auto flag = convert_argument(given, "clear_thinking", bool_or_numpy_bool_from_python);
    if (!flag) return std::unexpected(std::move(flag.error()));
    clear_thinking = *flag;
  }

  // Checked before the shared tokenizer is fetched: a bad effort never costs a build.
  auto index = Kind::effort_index(*effort);
  if (!index) return std::unexpected(std::move(index.error()));

  // Yields both the native tokenizer, which moves into the renderer, and its Python object, which
  // moves into the renderer object.
  auto inner = renderer_tokenizer(SharedTokenizerKind::Glm, glm_tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Creation can fail; its error is turned into a Python exception by render_error_to_python
  // rather than returned as a render result.
  auto renderer = GlmRenderer::create(std::move(inner->tokenizer), Kind::variant, *index, clear_thinking);
  if (!renderer) return std::unexpected(render_error_to_python(renderer.error()));
  // The stored options keep the effort text, not the index, so `Glm53("low")` pickles as "low".
  return create_renderer_object<typename Kind::Layer>(subtype, std::move(*renderer), std::move(inner->object),
                                                      make_glm_parser, GlmOptions{std::move(*effort), clear_thinking});
}

// The presets `low` and `high`: cls(effort, clear_thinking).
template <class Kind, bool Low>
PyResult<Owned> glm_effort_preset(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // Also the method name in the argument spec, so errors read as coming from `low` or `high`.
  static constexpr std::string_view effort = Low ? "low" : "high";
  static constexpr std::string_view positional[] = {"clear_thinking"};
  static constexpr ArgumentSpec spec{Kind::name, effort, positional, 0, 0};
  // One optional argument; an absent one becomes True, so `Glm53.low()` is `Glm53("low", True)`.
  // Glm52 registers no `low`, since its effort check would refuse it.
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  Owned effort_text = make_str(effort);
  return call_class_positionally(cls, {effort_text.get(), or_default((*bound)[0], Py_True)});
}

// One preset for all three classes: cls("max", False), keeping every turn's reasoning.
PyResult<Owned> glm_preserve_thinking_history(PyObject* cls, PyObject*) {
  // "max" is accepted by both effort checks, so the same function serves all three classes; only
  // clear_thinking changes, to False.
  Owned effort = make_str("max");
  return call_class_positionally(cls, {effort.get(), Py_False});
}

template <class Layer>
PyResult<Owned> glm_reduce(PyObject* self, PyObject*) {
  // Reaches the options stored by glm_new; failure here is returned as the Python error.
  auto borrowed = borrow_shared<Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const GlmOptions& options = borrowed->value();
  Owned effort = make_str(options.reasoning_effort);
  // Arguments in constructor order, effort then clear_thinking: `Glm53("low", False)` reduces with
  // ("low", False).
  return reduce_pair(self, {effort.get(), bool_to_python(options.clear_thinking).get()});
}

constexpr const char* kLowDoc = "low($cls, clear_thinking=True)\n--\n\n";
constexpr const char* kHighDoc = "high($cls, clear_thinking=True)\n--\n\n";
constexpr const char* kPreserveDoc = "preserve_thinking_history($cls)\n--\n\n";

// Glm52's table has no `low` entry, matching its two-level effort.
const ItemDef glm52_items[] = {
    fastcall_method<glm_effort_preset<Glm52Kind, false>>("high", kHighDoc, METH_CLASS),
    noargs_method<glm_preserve_thinking_history>("preserve_thinking_history", kPreserveDoc, METH_CLASS),
    noargs_method<glm_reduce<Glm52Layer>>("__reduce__", kReduceDoc),
};
// The only slot is tp_new, so all option handling happens in glm_new.
const SlotDef glm52_slots[] = {entry_slot<glm_new<Glm52Kind>>(Py_tp_new)};
const ClassItems glm52_block{glm52_items, glm52_slots};
// Ties this class's methods and slots to glm52_class's registry through its construction; nothing
// refers to it by name.
MethodBlock glm52_registration{glm52_class.registry, glm52_block};

const ItemDef glm53_items[] = {
    fastcall_method<glm_effort_preset<Glm53Kind, false>>("high", kHighDoc, METH_CLASS),
    noargs_method<glm_preserve_thinking_history>("preserve_thinking_history", kPreserveDoc, METH_CLASS),
    fastcall_method<glm_effort_preset<Glm53Kind, true>>("low", kLowDoc, METH_CLASS),
    noargs_method<glm_reduce<Glm53Layer>>("__reduce__", kReduceDoc),
};
const SlotDef glm53_slots[] = {entry_slot<glm_new<Glm53Kind>>(Py_tp_new)};
const ClassItems glm53_block{glm53_items, glm53_slots};
MethodBlock glm53_registration{glm53_class.registry, glm53_block};

const ItemDef glm53_flash_items[] = {
    fastcall_method<glm_effort_preset<Glm53FlashKind, true>>("low", kLowDoc, METH_CLASS),
    fastcall_method<glm_effort_preset<Glm53FlashKind, false>>("high", kHighDoc, METH_CLASS),
    noargs_method<glm_preserve_thinking_history>("preserve_thinking_history", kPreserveDoc, METH_CLASS),
    noargs_method<glm_reduce<Glm53FlashLayer>>("__reduce__", kReduceDoc),
};
const SlotDef glm53_flash_slots[] = {entry_slot<glm_new<Glm53FlashKind>>(Py_tp_new)};
const ClassItems glm53_flash_block{glm53_flash_items, glm53_flash_slots};
MethodBlock glm53_flash_registration{glm53_flash_class.registry, glm53_flash_block};

}  // namespace

// The classes are added in the order listed.
PyResult<void> add_glm_classes(PyObject* module) {
  return add_classes(module, {&glm52_class, &glm53_class, &glm53_flash_class});
}

}  // namespace druvo::python
