/*
 * Supplies the renderer classes' class-call and pickling helpers: `call_class_positionally` makes
 * a vectorcall with no keyword names, and `reduce_pair` packs the object's type with its options.
 */
#include "python/renderer_presets.h"

namespace druvo::python {

PyResult<Owned> call_class_positionally(PyObject* cls, std::initializer_list<PyObject*> arguments) {
  Owned result = Owned::steal(PyObject_Vectorcall(cls, arguments.begin(), arguments.size(), nullptr));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

Owned reduce_pair(PyObject* self, Owned options) {
  return Owned::steal_or_stop(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), options.get()));
}

}  // namespace druvo::python
