// The DeepSeek V4-family renderer classes: `DeepSeekV4` renders DeepSeek V4 on the V4
// tokenizer, `DeepSeekV41` renders DeepSeek V4.1 on the V4.1 tokenizer. Both turn their
// reasoning-effort option into the renderer's effort selector and their thinking mode
// into its thinking flag, and keep the options as given in their own layer, so that
// `__reduce__` can call the class again with them.
#include "python/renderers/deepseek_v4_classes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/deepseek/v4_renderer.h"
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

using formats::deepseek::DeepSeekV4EffortKind;
using formats::deepseek::DeepSeekV4Renderer;
using formats::deepseek::DeepSeekV4Version;
using formats::deepseek::V41EffortOther;
using formats::deepseek::V41ReasoningEffort;

// The constructor options of `DeepSeekV4`, as given.
struct PyDeepSeekV4Renderer {
  std::optional<std::string> reasoning_effort;
  std::string reasoning_effort_profile;
  std::string thinking_mode;
};

// The constructor options of `DeepSeekV41`: the effort object itself (None when
// omitted), so that an unpickled renderer is called with the same object.
struct PyDeepSeekV41Renderer {
  Owned reasoning_effort;
  std::string thinking_mode;
};

using DeepSeekV4Layer = RendererSubLayer<native_names::kDeepSeekV4, PyDeepSeekV4Renderer>;
using DeepSeekV41Layer = RendererSubLayer<native_names::kDeepSeekV41, PyDeepSeekV41Renderer>;

}  // namespace

constinit ClassDef deepseek_v4_class{renderer_class_spec<DeepSeekV4Layer>(
    "DeepSeekV4", kRenderersModule,
    "DeepSeekV4(reasoning_effort=None, reasoning_effort_profile=\"official\", thinking_mode=\"thinking\")\n--\n\n")};
constinit ClassDef deepseek_v41_class{renderer_class_spec<DeepSeekV41Layer>(
    "DeepSeekV41", kRenderersModule, "DeepSeekV41(reasoning_effort=None, thinking_mode=\"thinking\")\n--\n\n")};

namespace {

constexpr std::string_view kDefaultProfile = "official";
constexpr std::string_view kDefaultThinkingMode = "thinking";

// The renderer's thinking flag: true for "thinking", false for "chat".
PyResult<bool> thinking_flag(const std::string& mode) {
  if (mode == "thinking") return true;
  if (mode == "chat") return false;
  return std::unexpected(refused_option("thinking_mode must be 'thinking' or 'chat', got ", mode));
}

// --- DeepSeekV4 -----------------------------------------------------------------------------

struct EffortSelector {
  DeepSeekV4EffortKind kind;
  std::uint8_t level;
};

// The effort selector of a profile ("official" or "preview", already checked) and an
// effort; exact, case-sensitive matches. Nothing for an effort the profile does not know.
std::optional<EffortSelector> v4_effort_selector(std::string_view profile, const std::optional<std::string>& effort) {
  if (profile == "preview") {
    if (!effort || *effort == "high") return EffortSelector{DeepSeekV4EffortKind::Preview, 0};
    if (*effort == "max") return EffortSelector{DeepSeekV4EffortKind::Preview, 1};
    return std::nullopt;
  }
  if (!effort || *effort == "low") return EffortSelector{DeepSeekV4EffortKind::Official, 0};
  if (*effort == "high") return EffortSelector{DeepSeekV4EffortKind::Official, 1};
  if (*effort == "max") return EffortSelector{DeepSeekV4EffortKind::Official, 2};
  return std::nullopt;
}

PyResult<Owned> deepseek_v4_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"reasoning_effort", "reasoning_effort_profile", "thinking_mode"};
  static constexpr ArgumentSpec spec{"DeepSeekV4", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<3>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));

  PyDeepSeekV4Renderer stored;
  auto effort = optional_text_option((*bound)[0], positional[0]);
  if (!effort) return std::unexpected(std::move(effort.error()));
  stored.reasoning_effort = std::move(*effort);
  auto profile = text_option((*bound)[1], positional[1], kDefaultProfile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  stored.reasoning_effort_profile = std::move(*profile);
  auto mode = text_option((*bound)[2], positional[2], kDefaultThinkingMode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  stored.thinking_mode = std::move(*mode);

  if (stored.reasoning_effort_profile != "official" && stored.reasoning_effort_profile != "preview") {
    return std::unexpected(refused_option("reasoning_effort_profile must be 'official' or 'preview', got ",
                                          stored.reasoning_effort_profile));
  }
  auto thinking = thinking_flag(stored.thinking_mode);
  if (!thinking) return std::unexpected(std::move(thinking.error()));

  auto inner = renderer_tokenizer(SharedTokenizerKind::DeepSeekV4, deepseek_v4_tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));

  // The effort is checked against the profile only once the tokenizer exists; on a
  // refusal the tokenizer object made above is released with `inner`.
  const auto selector = v4_effort_selector(stored.reasoning_effort_profile, stored.reasoning_effort);
  if (!selector) {
    return std::unexpected(refused_option("unsupported DeepSeek V4 reasoning effort ", *stored.reasoning_effort));
  }
  auto renderer = DeepSeekV4Renderer::new_v4(std::move(inner->tokenizer), *thinking, selector->kind, selector->level);
  return create_renderer_object<DeepSeekV4Layer>(subtype, std::move(renderer), std::move(inner->object),
                                                 make_deepseek_parser, std::move(stored));
}

PyResult<Owned> deepseek_v4_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<DeepSeekV4Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const PyDeepSeekV4Renderer& options = borrowed->value();
  Owned effort = options.reasoning_effort ? text_to_python(*options.reasoning_effort) : none_object();
  Owned profile = text_to_python(options.reasoning_effort_profile);
  Owned mode = text_to_python(options.thinking_mode);
  return reduce_pair(self, {effort.get(), profile.get(), mode.get()});
}

// `cls(None, "official", "chat")`.
PyResult<Owned> deepseek_v4_chat(PyObject* cls, PyObject*) {
  Owned profile = text_to_python(kDefaultProfile);
  Owned mode = text_to_python("chat");
  return call_class_positionally(cls, {Py_None, profile.get(), mode.get()});
}

const ItemDef deepseek_v4_items[] = {
    noargs_method<deepseek_v4_reduce>("__reduce__", kReduceDoc),
    noargs_method<deepseek_v4_chat>("chat", "chat($cls)\n--\n\n", METH_CLASS),
};
const SlotDef deepseek_v4_slots[] = {entry_slot<deepseek_v4_new>(Py_tp_new)};
const ClassItems deepseek_v4_block{deepseek_v4_items, deepseek_v4_slots};
MethodBlock deepseek_v4_registration{deepseek_v4_class.registry, deepseek_v4_block};

// --- DeepSeekV41 ----------------------------------------------------------------------------

// The effort object as the effort rule reads it: None is absent, a `str` is its text, an
// object with an integer form in 0 .. 4294967295 is that integer; everything else (a text
// without a UTF-8 form, a float, a negative or too large integer, any other object) is a
// value the rule refuses, so the conversion's own error is dropped. An error that is not
// an Exception (KeyboardInterrupt from a user's __index__, say) is never dropped.
PyResult<V41ReasoningEffort> v41_effort_argument(PyObject* effort) {
  if (effort == Py_None) return std::monostate{};
  if (PyUnicode_Check(effort)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(effort, &size); utf8 != nullptr) {
      return std::string_view(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return V41EffortOther{};
  }
  auto number = u32_from_python(effort);
  if (!number) {
    if (auto dropped = ordinary_exception(std::move(number.error())); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return V41EffortOther{};
  }
  return static_cast<std::int64_t>(*number);
}

PyResult<Owned> deepseek_v41_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"reasoning_effort", "thinking_mode"};
  static constexpr ArgumentSpec spec{"DeepSeekV41", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));

  PyDeepSeekV41Renderer stored;
  stored.reasoning_effort = Owned::borrow(or_default((*bound)[0], Py_None));
  auto mode = text_option((*bound)[1], positional[1], kDefaultThinkingMode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  stored.thinking_mode = std::move(*mode);

  auto thinking = thinking_flag(stored.thinking_mode);
  if (!thinking) return std::unexpected(std::move(thinking.error()));
  auto effort = v41_effort_argument(stored.reasoning_effort.get());
  if (!effort) return std::unexpected(std::move(effort.error()));
  auto level = formats::deepseek::parse_v41_reasoning_effort(*effort);
  if (!level) return std::unexpected(PyError::value_error(std::move(level.error())));

  auto inner = renderer_tokenizer(SharedTokenizerKind::DeepSeekV41, deepseek_v41_tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));

  auto renderer = DeepSeekV4Renderer::create(std::move(inner->tokenizer), DeepSeekV4Version::V41, *thinking,
                                             DeepSeekV4EffortKind::Numeric, *level);
  return create_renderer_object<DeepSeekV41Layer>(subtype, std::move(renderer), std::move(inner->object),
                                                  make_deepseek_parser, std::move(stored));
}

PyResult<Owned> deepseek_v41_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<DeepSeekV41Layer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const PyDeepSeekV41Renderer& options = borrowed->value();
  Owned mode = text_to_python(options.thinking_mode);
  return reduce_pair(self, {options.reasoning_effort.get(), mode.get()});
}

// `cls(None, "chat")`.
PyResult<Owned> deepseek_v41_chat(PyObject* cls, PyObject*) {
  Owned mode = text_to_python("chat");
  return call_class_positionally(cls, {Py_None, mode.get()});
}

const ItemDef deepseek_v41_items[] = {
    noargs_method<deepseek_v41_reduce>("__reduce__", kReduceDoc),
    noargs_method<deepseek_v41_chat>("chat", "chat($cls)\n--\n\n", METH_CLASS),
};
const SlotDef deepseek_v41_slots[] = {entry_slot<deepseek_v41_new>(Py_tp_new)};
const ClassItems deepseek_v41_block{deepseek_v41_items, deepseek_v41_slots};
MethodBlock deepseek_v41_registration{deepseek_v41_class.registry, deepseek_v41_block};

}  // namespace

}  // namespace druvo::python
