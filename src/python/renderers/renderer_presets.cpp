/*
 * Holds the helpers the renderer classes share. Each option converter returns its fallback when
 * the bound argument is null and otherwise runs convert_argument under the parameter's name. The
 * renderer's tokenizer comes from the process-wide shared tokenizer, and presets and `__reduce__`
 * build their calls and pickling pairs from plain argument lists.
 */
#include "python/renderers/renderer_presets.h"

#include <utility>

#include "base/debug_text.h"
#include "python/chat/chat_support.h"

namespace druvo::python {

PyResult<bool> bool_option(PyObject* argument, std::string_view parameter, bool fallback) {
  if (argument == nullptr) return fallback;
  return convert_argument(argument, parameter, bool_from_python);
}

PyResult<std::string> text_option(PyObject* argument, std::string_view parameter, std::string_view fallback) {
  if (argument == nullptr) return std::string(fallback);
  return convert_argument(argument, parameter, text_from_python);
}

PyResult<std::optional<std::string>> optional_text_option(PyObject* argument, std::string_view parameter) {
  if (argument == nullptr) return std::nullopt;
  return convert_argument(argument, parameter, optional_text_from_python);
}

PyError refused_option(std::string_view text, std::string_view value) {
  std::string message(text);
  base::append_debug_quoted(message, value);
  return PyError::value_error(std::move(message));
}

PyResult<InnerTokenizer> renderer_tokenizer(SharedTokenizerKind kind, ClassDef& cls) {
  auto shared = shared_tokenizer(kind);
  // A failure to get the shared tokenizer is passed on unchanged, and no tokenizer object of `cls`
  // is made.
  if (!shared) return std::unexpected(std::move(shared.error()));
  return extract_inner_tokenizer(cls, std::move(*shared));
}

PyResult<Owned> call_class_positionally(PyObject* cls, std::initializer_list<PyObject*> arguments) {
  // Passes the arguments with no keyword names; a null result means the call raised, and that
  // exception is fetched into the returned error.
  Owned result = Owned::steal(PyObject_Vectorcall(cls, arguments.begin(), arguments.size(), nullptr));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

Owned reduce_pair(PyObject* self, std::initializer_list<PyObject*> options) {
  Owned arguments = Owned::steal_or_stop(PyTuple_New(static_cast<Py_ssize_t>(options.size())));
  Py_ssize_t at = 0;
  // PyTuple_SET_ITEM steals a reference, so each option gets a new one and the caller's references
  // stay its own.
  for (PyObject* option : options) PyTuple_SET_ITEM(arguments.get(), at++, Py_NewRef(option));
  // PyTuple_Pack takes its own references, so `arguments` can drop its reference when it goes out
  // of scope.
  return Owned::steal_or_stop(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get()));
}

}  // namespace druvo::python
