/*
 * Adds classes, functions and objects to a module while it executes, keeping its __all__ list in
 * step with each name added. Every add goes through module_add_object, which creates __all__ on
 * first use, appends the name and then sets the attribute. run_module_exec runs a module body
 * inside the entry machinery, after checking that the module object is valid and that the main
 * interpreter is running it. InternedName caches one interned str per process for these helpers.
 */
#include "python/machinery/module_support.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "python/machinery/entry.h"

namespace druvo::python {
namespace {

InternedName g_all_name("__all__");
InternedName g_name_name("__name__");

PyError not_an_instance(PyObject* object, const char* expected) {
  return PyError::type_error(fmt::format("'{}' object is not an instance of '{}'",
                                         Py_TYPE(object)->tp_name, expected));
}

// Class objects, the fatal-error class and interned names are process-wide objects of
// the main interpreter, so only the main interpreter may execute the module. Tying the
// module to the main interpreter (rather than to whichever interpreter imported first)
// means that a sub-interpreter that tries first is refused and the main interpreter can
// still import afterwards.
PyResult<void> require_main_interpreter(PyObject* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return {};
  const char* name = PyModule_GetName(module);
  // A failed name lookup passes its own pending error through.
  if (name == nullptr) return std::unexpected(PyError::fetch());
  return std::unexpected(PyError::import_error(fmt::format(
      "{} can be imported only in the main interpreter: its class objects are process-wide and "
      "cannot be shared between interpreters",
      name)));
}

}  // namespace

PyObject* InternedName::get() {
  PyObject* object = object_.load(std::memory_order_acquire);
  if (object != nullptr) return object;
  Owned made = Owned::steal_or_stop(PyUnicode_InternFromString(text_));
  PyObject* expected = nullptr;
  // When two threads race, the losing string is released as its Owned goes out of scope, and the
  // winner's string is returned.
  if (object_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return made.release();  // kept for the rest of the process
  }
  return expected;
}

PyResult<void> module_add_object(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all_name = g_all_name.get();
  Owned all = Owned::steal(PyObject_GetAttr(module, all_name));
  if (all) {
    // An existing __all__ that is not a list gives TypeError; for example, a tuple gives "'tuple'
    // object is not an instance of 'list'".
    if (!PyList_Check(all.get())) return std::unexpected(not_an_instance(all.get(), "list"));
  } else {
    // Only a missing attribute starts a new list; any other lookup error is returned.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(PyError::fetch());
    PyErr_Clear();
    all = Owned::steal_or_stop(PyList_New(0));
    if (PyObject_SetAttr(module, all_name, all.get()) < 0) return std::unexpected(PyError::fetch());
  }
  if (PyList_Append(all.get(), name) < 0) panic("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name, value) < 0) return std::unexpected(PyError::fetch());
  return {};
}

PyResult<void> add_class(PyObject* module, ClassDef& cls) {
  // The class object is built on first use, and a failed build is returned as an error rather than
  // stopping the operation.
  auto type = type_object(cls);
  if (!type) return std::unexpected(std::move(type.error()));
  Owned name = make_str(cls.spec.name);
  return module_add_object(module, name.get(), reinterpret_cast<PyObject*>(*type));
}

PyResult<void> add_classes(PyObject* module, std::initializer_list<ClassDef*> classes) {
  for (ClassDef* cls : classes) {
    // Classes are added in order and the first failure ends the loop; classes added before it stay
    // in the module.
    if (auto added = add_class(module, *cls); !added) return added;
  }
  return {};
}

PyResult<void> module_add(PyObject* module, std::string_view name, Owned value) {
  Owned text = make_str(name);
  return module_add_object(module, text.get(), value.get());
}

PyResult<void> add_class_by_name(PyObject* module, ClassDef& cls) {
  // Unlike add_class, a failed build here stops the operation through type_object_or_stop.
  PyObject* type = reinterpret_cast<PyObject*>(type_object_or_stop(cls));
  return module_add(module, cls.spec.name, Owned::borrow(type));
}

PyResult<void> add_function(PyObject* module, PyMethodDef& method) {
  Owned module_name = Owned::steal(PyModule_GetNameObject(module));
  if (!module_name) return std::unexpected(PyError::fetch());
  // The module is bound as the function's self and its name object as the function's module. The
  // local name reference is dropped once the function exists.
  Owned function = Owned::steal(PyCMethod_New(&method, module, module_name.get(), nullptr));
  module_name.reset();
  if (!function) return std::unexpected(PyError::fetch());
  // The name is read back from the function's __name__, so the module attribute and the __all__
  // entry match what the function reports.
  Owned name = Owned::steal(PyObject_GetAttr(function.get(), g_name_name.get()));
  if (!name) return std::unexpected(PyError::fetch());
  if (!PyUnicode_Check(name.get())) return std::unexpected(not_an_instance(name.get(), "str"));
  return module_add_object(module, name.get(), function.get());
}

PyResult<void> add_functions(PyObject* module, std::span<PyMethodDef> methods) {
  for (PyMethodDef& method : methods) {
    if (auto added = add_function(module, method); !added) return added;
  }
  return {};
}

int run_module_exec(PyObject* module, ModuleBody body) noexcept {
  // The entry wrapper takes the lock guard and maps the result to the 0 or -1 that an exec slot
  // returns.
  return run_entry<PyResult<void>>([&]() -> PyResult<void> {
    // A null module passes on the pending error, or fetch's SystemError when no error is pending.
    if (module == nullptr) return std::unexpected(PyError::fetch());
    if (!PyModule_Check(module)) return std::unexpected(not_an_instance(module, PyModule_Type.tp_name));
    if (auto main = require_main_interpreter(module); !main) return main;
    return body(module);
  });
}

}  // namespace druvo::python
