// `GptOss`: the Harmony renderer on the process-wide Harmony tokenizer, with its parser
// class `_HarmonyParser`. The object keeps its constructor options (the effort's own
// name, the date, the identity) so that pickling restores exactly the same renderer, the
// date included, whatever day it is unpickled.
#include "python/renderers/harmony_classes.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/harmony/renderer.h"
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

using formats::harmony::GptOssRenderer;
using formats::harmony::HarmonyReasoningEffort;
using Args = PyObject* const*;

// current_date always holds a concrete date, today's if none was given, so an unpickled renderer
// keeps the date of the original; reasoning_effort is the parsed effort's canonical name.
struct GptOssOptions {
  std::string reasoning_effort;  // "low", "medium" or "high"
  std::string current_date;
  std::optional<std::string> model_identity;
};

using GptOssLayer = RendererSubLayer<native_names::kGptOss, GptOssOptions>;

}  // namespace

constinit ClassDef gpt_oss_class{renderer_class_spec<GptOssLayer>(
    "GptOss", kRenderersModule, "GptOss(reasoning_effort=\"low\", current_date=None, model_identity=None)\n--\n\n")};

namespace {

// Today's local date as "%Y-%m-%d", asked of the interpreter's `datetime` module.
PyResult<std::string> today_text() {
  // The `datetime.datetime` class; `now()` below gives local time with no time zone.
  auto datetime = module_attribute("datetime", "datetime");
  if (!datetime) return std::unexpected(std::move(datetime.error()));
  // A null result means Python raised, and the pending exception is taken by PyError::fetch.
  Owned now = Owned::steal(PyObject_CallMethod(datetime->get(), "now", nullptr));
  if (!now) return std::unexpected(PyError::fetch());
  // The format gives a zero-padded year, month and day joined by hyphens.
  Owned text = Owned::steal(PyObject_CallMethod(now.get(), "strftime", "s", "%Y-%m-%d"));
  if (!text) return std::unexpected(PyError::fetch());
  return text_from_python(text.get());
}

// Order: bind and read all three options, resolve the date, check effort and date, then fetch the
// shared tokenizer and build the renderer.
PyResult<Owned> gpt_oss_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"reasoning_effort", "current_date", "model_identity"};
  static constexpr ArgumentSpec spec{"GptOss", "__new__", positional, 0, 0};
  auto bound = bind_tuple_and_dict<3>(spec, args, kwargs);
  if (!bound) return std::unexpected(std::move(bound.error()));

  // An absent effort becomes "low".
  auto effort_text = text_option((*bound)[0], "reasoning_effort", "low");
  if (!effort_text) return std::unexpected(std::move(effort_text.error()));
  // Both optional texts come back as an empty optional when not given; model_identity stays empty
  // and is passed to the renderer as such.
  auto given_date = optional_text_option((*bound)[1], "current_date");
  if (!given_date) return std::unexpected(std::move(given_date.error()));
  auto identity = optional_text_option((*bound)[2], "model_identity");
  if (!identity) return std::unexpected(std::move(identity.error()));

  std::string date;
  // A given date is used unchanged, and the check below still applies to it; only an absent date
  // asks `datetime`.
  if (*given_date) {
    date = std::move(**given_date);
  } else {
    auto today = today_text();
    if (!today) return std::unexpected(std::move(today.error()));
    date = std::move(*today);
  }

  // The options are checked before the shared tokenizer is fetched, so that a bad option
  // never costs a vocabulary build.
  auto effort = formats::harmony::parse_harmony_reasoning_effort(*effort_text);
  if (!effort) return std::unexpected(render_error_to_python(effort.error()));
  // The resolved date is checked, including today's, before any tokenizer work.
  if (auto checked = formats::harmony::check_harmony_current_date(date); !checked) {
    return std::unexpected(render_error_to_python(checked.error()));
  }

  auto inner = renderer_tokenizer(SharedTokenizerKind::Harmony, harmony_tokenizer_class);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Must come before the next line, which moves date and identity into the stored options.
  auto renderer = std::make_unique<GptOssRenderer>(std::move(inner->tokenizer), *effort, date, *identity);
  GptOssOptions options{std::string(formats::harmony::as_str(*effort)), std::move(date), std::move(*identity)};
  return create_renderer_object<GptOssLayer>(subtype, std::move(renderer), std::move(inner->object),
                                             make_harmony_parser, std::move(options));
}

// The presets `low`, `medium` and `high`: cls(effort, current_date, model_identity).
template <HarmonyReasoningEffort Effort>
PyResult<Owned> gpt_oss_preset(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both default to None, so `GptOss.medium()` is `GptOss("medium", None, None)` and the
  // constructor fills in today's date.
  static constexpr std::string_view positional[] = {"current_date", "model_identity"};
  // The effort's own name is the method name in the spec, so argument errors name `low`, `medium`
  // or `high`.
  static constexpr ArgumentSpec spec{"GptOss", formats::harmony::as_str(Effort), positional, 0, 0};
  auto bound = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  Owned effort = make_str(formats::harmony::as_str(Effort));
  return call_class_positionally(cls,
                                 {effort.get(), or_default((*bound)[0], Py_None), or_default((*bound)[1], Py_None)});
}

// The stored date is always passed back, so unpickling never asks for today's date.
PyResult<Owned> gpt_oss_reduce(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<GptOssLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  const GptOssOptions& options = borrowed->value();
  Owned effort = make_str(options.reasoning_effort);
  Owned date = make_str(options.current_date);
  // An absent identity is passed back as None, which the constructor reads as absent again.
  Owned identity = options.model_identity ? make_str(*options.model_identity) : Owned::borrow(Py_None);
  return reduce_pair(self, {effort.get(), date.get(), identity.get()});
}

const ItemDef gpt_oss_items[] = {
    fastcall_method<gpt_oss_preset<HarmonyReasoningEffort::Low>>(
        "low", "low($cls, current_date=None, model_identity=None)\n--\n\n", METH_CLASS),
    fastcall_method<gpt_oss_preset<HarmonyReasoningEffort::Medium>>(
        "medium", "medium($cls, current_date=None, model_identity=None)\n--\n\n", METH_CLASS),
    fastcall_method<gpt_oss_preset<HarmonyReasoningEffort::High>>(
        "high", "high($cls, current_date=None, model_identity=None)\n--\n\n", METH_CLASS),
    noargs_method<gpt_oss_reduce>("__reduce__", kReduceDoc),
};
// tp_new is the only slot; presets and unpickling all go through gpt_oss_new.
const SlotDef gpt_oss_slots[] = {entry_slot<gpt_oss_new>(Py_tp_new)};
const ClassItems gpt_oss_block{gpt_oss_items, gpt_oss_slots};
MethodBlock gpt_oss_registration{gpt_oss_class.registry, gpt_oss_block};

}  // namespace

// Adds the one class.
PyResult<void> add_gpt_oss_class(PyObject* module) { return add_class(module, gpt_oss_class); }

}  // namespace druvo::python
