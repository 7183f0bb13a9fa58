#pragma once
// What the renderer classes' presets and `__reduce__` share: a preset calls its class
// with every constructor argument positionally, and `__reduce__` returns the object's
// own type with the stored constructor options.
#include <Python.h>

#include <initializer_list>

#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// `cls(*arguments)`; whatever the call raises is returned unchanged.
PyResult<Owned> call_class_positionally(PyObject* cls, std::initializer_list<PyObject*> arguments);

// The argument, or `fallback` (borrowed) when the parameter was not passed.
inline PyObject* or_default(PyObject* argument, PyObject* fallback) {
  return argument != nullptr ? argument : fallback;
}

// (type(self), options): the pickling pair of a renderer object; `options` is the tuple
// of its constructor arguments.
Owned reduce_pair(PyObject* self, Owned options);

}  // namespace druvo::python
