/*
 * Converts a renderer's stop condition to a Python value by visiting its variant. Each of the
 * three named alternatives maps to one Python type, and every other alternative becomes None.
 */
#include "python/renderers/stop_condition.h"

#include <type_traits>
#include <variant>

#include "python/tokenizers/tokenizer_classes_convert.h"

namespace druvo::python {

PyResult<Owned> stop_condition_to_python(const render::StopCondition& stop) {
  using render::StopCondition;
  return std::visit(
      [](const auto& v) -> PyResult<Owned> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, StopCondition::TokenIds>) {
          return u32_list_to_python(v.ids);
        } else if constexpr (std::is_same_v<V, StopCondition::Text>) {
          return make_str(v.text);
        } else if constexpr (std::is_same_v<V, StopCondition::Texts>) {
          Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(v.texts.size())));
          for (std::size_t i = 0; i < v.texts.size(); ++i) {
            // The list was made with exactly texts.size() slots, so every slot is filled; release
            // hands each new str to the list, which steals it.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(v.texts[i]).release());
          }
          return list;
        } else {
          return Owned::borrow(Py_None);
        }
      },
      stop.value);
}

}  // namespace druvo::python
