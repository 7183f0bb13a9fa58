// Probes of what renderers hand to Python that no shipped format reaches: every kind of
// stop condition, converted as `stop()` converts it.
#include "python/testing/renderer_probes.h"

#include <string>
#include <string_view>
#include <vector>

#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/module_support.h"
#include "python/renderers/stop_condition.h"
#include "python/tokenizers/tokenizer_classes_convert.h"

namespace druvo::python::testing {
namespace {

// stop_condition(kind, value): kind "ids" (value a list of int), "text" (a str),
// "texts" (a list of str) or "none" (value ignored).
PyResult<Owned> stop_condition(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"kind", "value"};
  static constexpr ArgumentSpec spec{"", "stop_condition", positional, 0, 2};
  auto bound = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto kind = text_from_python((*bound)[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  PyObject* value = (*bound)[1];
  render::StopCondition stop;
  if (*kind == "ids") {
    auto ids = to_u32_list_argument(value);
    if (!ids) return std::unexpected(std::move(ids.error()));
    stop = render::StopCondition::token_ids(std::move(*ids));
  } else if (*kind == "text") {
    auto text = text_from_python(value);
    if (!text) return std::unexpected(std::move(text.error()));
    stop.value = render::StopCondition::Text{std::move(*text)};
  } else if (*kind == "texts") {
    std::vector<std::string> texts;
    Owned items = Owned::steal(PySequence_Fast(value, "texts must be a sequence"));
    if (!items) return std::unexpected(PyError::fetch());
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      auto text = text_from_python(PySequence_Fast_GET_ITEM(items.get(), i));
      if (!text) return std::unexpected(std::move(text.error()));
      texts.push_back(std::move(*text));
    }
    stop.value = render::StopCondition::Texts{std::move(texts)};
  }
  return stop_condition_to_python(stop);
}

PyMethodDef functions[] = {
    module_function<stop_condition>("stop_condition", "stop_condition(kind, value)\n--\n\n"),
};

}  // namespace

PyResult<void> add_renderer_probes(PyObject* module) {
  return add_functions(module, functions);
}

}  // namespace druvo::python::testing
