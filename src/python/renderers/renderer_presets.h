#pragma once
// What the renderer classes share beyond `_RendererBase`: the conversion of their
// constructor options, the tokenizer object each renderer is built on, the presets
// (which call their class with every constructor argument positionally) and
// `__reduce__` (the object's own type with the stored constructor options).
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "python/machinery/class_object.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"
#include "python/tokenizers/tokenizer_classes.h"

namespace druvo::python {

// --- Constructor options ------------------------------------------------------------------
// `argument` is a bound argument (null when it was not passed); a conversion error gets
// the parameter's note.

// A `bool` option, or `fallback` when not passed.
PyResult<bool> bool_option(PyObject* argument, std::string_view parameter, bool fallback);
// A `str` option, or `fallback` when not passed.
PyResult<std::string> text_option(PyObject* argument, std::string_view parameter, std::string_view fallback);
// A `str` or None option; nothing when not passed or None.
PyResult<std::optional<std::string>> optional_text_option(PyObject* argument, std::string_view parameter);

// The ValueError of an option value a class refuses: `text` followed by the value in
// its quoted debug form.
PyError refused_option(std::string_view text, std::string_view value);

// --- The renderer's tokenizer -------------------------------------------------------------

// A tokenizer object of `cls` on the process-wide tokenizer of `kind` (built on first
// use), with a second handle to the same tokenizer for the renderer.
PyResult<InnerTokenizer> renderer_tokenizer(SharedTokenizerKind kind, ClassDef& cls);

// --- Presets and pickling -----------------------------------------------------------------

// `cls(*arguments)`; whatever the call raises is returned unchanged.
PyResult<Owned> call_class_positionally(PyObject* cls, std::initializer_list<PyObject*> arguments);

// The argument, or `fallback` (borrowed) when the parameter was not passed.
inline PyObject* or_default(PyObject* argument, PyObject* fallback) {
  return argument != nullptr ? argument : fallback;
}

// (type(self), options): the pickling pair of a renderer object; `options` are its
// constructor arguments, in parameter order.
Owned reduce_pair(PyObject* self, std::initializer_list<PyObject*> options);

inline constexpr const char* kReduceDoc = "__reduce__($self)\n--\n\n";

}  // namespace druvo::python
