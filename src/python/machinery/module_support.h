#pragma once
// Filling an extension module: the add core (name into `__all__`, then the
// attribute), the add operations built on it, and the execution-slot core.
#include <Python.h>

#include <atomic>
#include <initializer_list>
#include <span>
#include <string_view>

#include "python/machinery/class_object.h"
#include "python/machinery/error.h"

namespace druvo::python {

// A str interned once per process (module attribute names such as "__all__").
class InternedName {
 public:
  explicit constexpr InternedName(const char* text) : text_(text) {}
  // Borrowed; stops with "PyObject pointer is null" when the string cannot be made.
  PyObject* get();

 private:
  const char* text_;
  std::atomic<PyObject*> object_{nullptr};
};

// The add core: appends `name` (a str) to the module's `__all__` (creating the list when
// the attribute is missing), then sets the attribute `name` to `value`. A name reaches
// `__all__` before the attribute exists.
PyResult<void> module_add_object(PyObject* module, PyObject* name, PyObject* value);

// Adds a class under its Python name; an error building it is returned unchanged.
PyResult<void> add_class(PyObject* module, ClassDef& cls);
// Adds each class in order; the first failure ends the group.
PyResult<void> add_classes(PyObject* module, std::initializer_list<ClassDef*> classes);
// Adds `value` under `name`, taking over the caller's reference.
PyResult<void> module_add(PyObject* module, std::string_view name, Owned value);
// Adds a class by name: a class that cannot be built stops the operation (see
// type_object_failed) instead of returning the error.
PyResult<void> add_class_by_name(PyObject* module, ClassDef& cls);
// The static method record of a module function: fast call with keywords, marked static
// (flags 0xa2), its doc beginning with its text signature.
template <FastcallBody Body>
PyMethodDef module_function(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Body>)),
                     METH_FASTCALL | METH_STATIC | METH_KEYWORDS, doc};
}

// Makes a function object from a static method record (the module as its owner, the
// module's name as its __module__) and adds it under its __name__.
PyResult<void> add_function(PyObject* module, PyMethodDef& method);
// Adds each function in order; the first failure ends the group.
PyResult<void> add_functions(PyObject* module, std::span<PyMethodDef> methods);

using ModuleBody = PyResult<void> (*)(PyObject* module);

// The core of a Py_mod_exec slot: guards as an entry wrapper does, checks the argument,
// refuses (ImportError) every interpreter but the main one, runs `body` and returns 0,
// or -1 with the exception set.
int run_module_exec(PyObject* module, ModuleBody body) noexcept;

}  // namespace druvo::python
