// The DeepSeek V3-family renderer classes: `DeepSeekV3`, `DeepSeekR1` and `DeepSeekV31`
// build the one V3-family renderer with their own variant, each on the shared tokenizer
// of its model. `DeepSeekV31` keeps its `thinking` option in its own layer, so that
// `__reduce__` can call the class again with it; the other two have no options.
#include "python/renderers/deepseek_classes.h"

#include <memory>
#include <string_view>
#include <utility>

#include "formats/deepseek/renderer.h"
#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/objects.h"
#include "python/machinery/registry.h"
#include "python/renderers/renderer_objects.h"
#include "python/renderers/renderer_presets.h"
#include "python/tokenizers/tokenizer_classes.h"

namespace druvo::python {

namespace {

using formats::deepseek::DeepSeekRenderer;
using formats::deepseek::DeepSeekVariant;

// The constructor option of `DeepSeekV31`, as given.
struct PyDeepSeekV31Renderer {
  // False when the argument is omitted; `__reduce__` reads this value back to repeat the
  // constructor call.
  bool thinking = false;
};

using DeepSeekV3Layer = RendererSubLayer<native_names::kDeepSeekV3>;
using DeepSeekR1Layer = RendererSubLayer<native_names::kDeepSeekR1>;
using DeepSeekV31Layer = RendererSubLayer<native_names::kDeepSeekV31, PyDeepSeekV31Renderer>;

}  // namespace

// constinit forces constant initialization, so each class definition is complete before the
// dynamically initialized MethodBlock objects below refer to its registry; the doc string uses the
// name(args) / "--" / blank-line form that CPython reads as __text_signature__.
constinit ClassDef deepseek_v3_class{
    renderer_class_spec<DeepSeekV3Layer>("DeepSeekV3", kRenderersModule, "DeepSeekV3()\n--\n\n")};
constinit ClassDef deepseek_r1_class{
    renderer_class_spec<DeepSeekR1Layer>("DeepSeekR1", kRenderersModule, "DeepSeekR1()\n--\n\n")};
constinit ClassDef deepseek_v31_class{renderer_class_spec<DeepSeekV31Layer>(
    "DeepSeekV31", kRenderersModule, "DeepSeekV31(thinking=False)\n--\n\n")};

namespace {

// A new object of `subtype` holding the V3-family renderer of `variant`, built on the
// shared tokenizer of `kind` and kept with a tokenizer object of `tokenizer_class`.
template <class Layer>
PyResult<Owned> make_v3_family_renderer(PyTypeObject* subtype, SharedTokenizerKind kind, ClassDef& tokenizer_class,
                                        DeepSeekVariant variant, typename Layer::Value options = {}) {
  // Supplies both the native tokenizer and its Python tokenizer object; if either cannot be
  // obtained, the error is passed through unchanged.
  auto inner = renderer_tokenizer(kind, tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The renderer takes the native tokenizer, and the tokenizer object is kept beside it in the new
  // Python object.
  auto renderer = std::make_unique<DeepSeekRenderer>(std::move(inner->tokenizer), variant);
  // For DeepSeekV3 and DeepSeekR1 the options are the default value of their option-free layers.
  return create_renderer_object<Layer>(subtype, std::move(renderer), std::move(inner->object), make_deepseek_parser,
                                       std::move(options));
}

// --- DeepSeekV3 and DeepSeekR1: no options ------------------------------------------------

template <class Layer>
PyResult<Owned> reduce_without_options(PyObject* self, PyObject*) {
  // When `self` cannot be borrowed as a `Layer`, that error is returned in place of a pickling
  // pair.
  auto borrowed = borrow_shared<Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return reduce_pair(self, {});
}

PyResult<Owned> deepseek_v3_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr ArgumentSpec spec{"DeepSeekV3", "__new__", {}, 0, 0};
  // The bound values are discarded; the binding only serves to refuse arguments the signature does
  // not accept.
  if (auto bound = bind_tuple_and_dict<0>(spec, args, kwargs); !bound) return std::unexpected(std::move(bound.error()));
  return make_v3_family_renderer<DeepSeekV3Layer>(subtype, SharedTokenizerKind::DeepSeekV3,
                                                  deepseek_v3_tokenizer_class, DeepSeekVariant::V3);
}

const ItemDef deepseek_v3_items[] = {
    noargs_method<reduce_without_options<DeepSeekV3Layer>>("__reduce__", kReduceDoc),
};
// `__new__` does all of the construction work.
const SlotDef deepseek_v3_slots[] = {entry_slot<deepseek_v3_new>(Py_tp_new)};
const ClassItems deepseek_v3_block{deepseek_v3_items, deepseek_v3_slots};
// A namespace-scope object whose construction, during static initialization, attaches these items
// and slots to the class's registry.
MethodBlock deepseek_v3_registration{deepseek_v3_class.registry, deepseek_v3_block};

PyResult<Owned> deepseek_r1_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr ArgumentSpec spec{"DeepSeekR1", "__new__", {}, 0, 0};
  if (auto bound = bind_tuple_and_dict<0>(spec, args, kwargs); !bound) return std::unexpected(std::move(bound.error()));
  return make_v3_family_renderer<DeepSeekR1Layer>(subtype, SharedTokenizerKind::DeepSeekR1,
                                                  deepseek_r1_tokenizer_class, DeepSeekVariant::R1);
}

const ItemDef deepseek_r1_items[] = {
    noargs_method<reduce_without_options<DeepSeekR1Layer>>("__reduce__", kReduceDoc),
};
const SlotDef deepseek_r1_slots[] = {entry_slot<deepseek_r1_new>(Py_tp_new)};
const ClassItems deepseek_r1_block{deepseek_r1_items, deepseek_r1_slots};
MethodBlock deepseek_r1_registration{deepseek_r1_class.registry, deepseek_r1_block};

// --- DeepSeekV31 ----------------------------------------------------------------------------

PyResult<Owned> deepseek_v31_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"thinking"};
  static constexpr ArgumentSpec spec{"DeepSeekV31", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // An omitted `thinking` reads as false.
  auto thinking = bool_option((*bound)[0], positional[0], false);
  if (!thinking) return std::unexpected(std::move(thinking.error()));
  // The option is stored exactly as given, so `__reduce__` can reproduce the same call.
  const PyDeepSeekV31Renderer stored{*thinking};
  // For example, DeepSeekV31(True) and DeepSeekV31.thinking() both select V31Thinking, while
  // DeepSeekV31() selects V31NonThinking.
  const DeepSeekVariant variant = stored.thinking ? DeepSeekVariant::V31Thinking : DeepSeekVariant::V31NonThinking;
  return make_v3_family_renderer<DeepSeekV31Layer>(subtype, SharedTokenizerKind::DeepSeekV31,
                                                   deepseek_v31_tokenizer_class, variant, stored);
}

PyResult<Owned> deepseek_v31_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<DeepSeekV31Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // The options carry only the stored flag, so unpickling calls the class again with that same
  // thinking value.
  return reduce_pair(self, {bool_to_python(borrowed->value().thinking).get()});
}

// `cls(True)`.
PyResult<Owned> deepseek_v31_thinking(PyObject* cls, PyObject*) { return call_class_positionally(cls, {Py_True}); }

const ItemDef deepseek_v31_items[] = {
    noargs_method<deepseek_v31_reduce>("__reduce__", kReduceDoc),
    noargs_method<deepseek_v31_thinking>("thinking", "thinking($cls)\n--\n\n", METH_CLASS),
};
const SlotDef deepseek_v31_slots[] = {entry_slot<deepseek_v31_new>(Py_tp_new)};
const ClassItems deepseek_v31_block{deepseek_v31_items, deepseek_v31_slots};
// Registered the same way as the two classes above.
MethodBlock deepseek_v31_registration{deepseek_v31_class.registry, deepseek_v31_block};

}  // namespace

}  // namespace druvo::python
