// The Kimi renderer classes: `KimiK2` renders Kimi K2 on the K2 Thinking tokenizer,
// `KimiK25` renders Kimi K2.5 on the K2.5 tokenizer with the Navit image encoder. Both
// keep their constructor options in their own layer, so that `__reduce__` can call the
// class again with them; the presets call the class with every option positionally.
#include "python/renderers/kimi_classes.h"

#include <memory>
#include <string_view>
#include <utility>

#include "formats/kimi/renderer.h"
#include "media/image_tokenizers.h"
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

// The constructor options of each class, as given.
struct PyKimiRenderer {
  // Defaults match the constructor's defaults, both True.
  bool strip_thinking_from_history = true;
};
// Both flags go to the renderer and back out through `__reduce__` in this order.
struct PyKimiK25Renderer {
  bool support_thinking = true;
  bool strip_thinking_from_history = true;
};

using KimiK2Layer = RendererSubLayer<native_names::kKimiK2, PyKimiRenderer>;
using KimiK25Layer = RendererSubLayer<native_names::kKimiK25, PyKimiK25Renderer>;

}  // namespace

constinit ClassDef kimi_k2_class{renderer_class_spec<KimiK2Layer>(
    "KimiK2", kRenderersModule, "KimiK2(strip_thinking_from_history=True)\n--\n\n")};
constinit ClassDef kimi_k25_class{renderer_class_spec<KimiK25Layer>(
    "KimiK25", kRenderersModule, "KimiK25(support_thinking=True, strip_thinking_from_history=True)\n--\n\n")};

namespace {

// --- KimiK2 -------------------------------------------------------------------------------

PyResult<Owned> kimi_k2_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // The name in positional is reused as the option name in conversion errors.
  static constexpr std::string_view positional[] = {"strip_thinking_from_history"};
  static constexpr ArgumentSpec spec{"KimiK2", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<1>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // An absent argument becomes True.
  auto strip = bool_option((*bound)[0], positional[0], true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  // Built once and used twice: its flag configures the renderer, and a copy is stored in the layer
  // for `__reduce__`.
  const PyKimiRenderer stored{*strip};

  // KimiK2 is built on the K2 Thinking tokenizer kind, not a separate K2 one.
  auto inner = renderer_tokenizer(SharedTokenizerKind::KimiK2Thinking, kimi_k2_thinking_tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto renderer =
      std::make_unique<formats::kimi::KimiK2Renderer>(std::move(inner->tokenizer), stored.strip_thinking_from_history);
  // The Kimi parser factory is shared by both classes.
  return create_renderer_object<KimiK2Layer>(subtype, std::move(renderer), std::move(inner->object), make_kimi_parser,
                                             stored);
}

// Reads the stored options and reduces with the single flag, so `KimiK2(False)` pickles as
// (False,).
PyResult<Owned> kimi_k2_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<KimiK2Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const PyKimiRenderer& options = borrowed->value();
  return reduce_pair(self, {bool_to_python(options.strip_thinking_from_history).get()});
}

// `cls(False)`.
PyResult<Owned> kimi_k2_preserve_thinking_history(PyObject* cls, PyObject*) {
  // Only strip_thinking_from_history is set, to False.
  return call_class_positionally(cls, {Py_False});
}

const ItemDef kimi_k2_items[] = {
    noargs_method<kimi_k2_reduce>("__reduce__", kReduceDoc),
    noargs_method<kimi_k2_preserve_thinking_history>("preserve_thinking_history",
                                                     "preserve_thinking_history($cls)\n--\n\n", METH_CLASS),
};
const SlotDef kimi_k2_slots[] = {entry_slot<kimi_k2_new>(Py_tp_new)};
const ClassItems kimi_k2_block{kimi_k2_items, kimi_k2_slots};
MethodBlock kimi_k2_registration{kimi_k2_class.registry, kimi_k2_block};

// --- KimiK25 ------------------------------------------------------------------------------

PyResult<Owned> kimi_k25_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // Positional order support_thinking then strip_thinking_from_history, which the presets and
  // `__reduce__` follow.
  static constexpr std::string_view positional[] = {"support_thinking", "strip_thinking_from_history"};
  static constexpr ArgumentSpec spec{"KimiK25", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // Each flag defaults to True when absent; the first conversion error is returned before the
  // second flag is read.
  auto support = bool_option((*bound)[0], positional[0], true);
  if (!support) return std::unexpected(std::move(support.error()));
  auto strip = bool_option((*bound)[1], positional[1], true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  const PyKimiK25Renderer stored{*support, *strip};

  // Fetched only after both flags converted.
  auto inner = renderer_tokenizer(SharedTokenizerKind::KimiK25, kimi_k25_tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Each renderer gets its own image encoder in the default configuration.
  auto renderer = std::make_unique<formats::kimi::KimiK25Renderer>(
      std::move(inner->tokenizer), stored.support_thinking, stored.strip_thinking_from_history);
  // Attached before the renderer is wrapped, so the object never exists without an image encoder.
  renderer->with_image_tokenizer(std::make_shared<media::NavitImageTokenizer>());
  return create_renderer_object<KimiK25Layer>(subtype, std::move(renderer), std::move(inner->object),
                                              make_kimi_parser, stored);
}

// Passes both flags back in constructor order: `KimiK25(True, False)` reduces with (True, False).
PyResult<Owned> kimi_k25_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<KimiK25Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const PyKimiK25Renderer& options = borrowed->value();
  return reduce_pair(self, {bool_to_python(options.support_thinking).get(),
                            bool_to_python(options.strip_thinking_from_history).get()});
}

// `cls(False, True)`.
PyResult<Owned> kimi_k25_disable_thinking(PyObject* cls, PyObject*) {
  // Thinking off while stripping stays at its default.
  return call_class_positionally(cls, {Py_False, Py_True});
}

// `cls(True, False)`.
PyResult<Owned> kimi_k25_preserve_thinking_history(PyObject* cls, PyObject*) {
  // Thinking stays on; only stripping is turned off.
  return call_class_positionally(cls, {Py_True, Py_False});
}

// `disable_thinking` exists only on KimiK25; KimiK2 has no support_thinking option.
const ItemDef kimi_k25_items[] = {
    noargs_method<kimi_k25_reduce>("__reduce__", kReduceDoc),
    noargs_method<kimi_k25_disable_thinking>("disable_thinking", "disable_thinking($cls)\n--\n\n", METH_CLASS),
    noargs_method<kimi_k25_preserve_thinking_history>("preserve_thinking_history",
                                                      "preserve_thinking_history($cls)\n--\n\n", METH_CLASS),
};
// As with KimiK2, tp_new is the only slot.
const SlotDef kimi_k25_slots[] = {entry_slot<kimi_k25_new>(Py_tp_new)};
const ClassItems kimi_k25_block{kimi_k25_items, kimi_k25_slots};
// Ties the KimiK25 methods and slot to kimi_k25_class's registry.
MethodBlock kimi_k25_registration{kimi_k25_class.registry, kimi_k25_block};

}  // namespace

}  // namespace druvo::python
