// The extension module's entry point: a multi-phase module definition whose single
// execution slot fills the module.
#include <Python.h>

#include <string>

#include <fmt/format.h>

#include "torch/binding.h"

namespace druvo::python {
namespace {

int module_exec(PyObject* module) {
  if (module == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return -1;
  }
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(module)->tp_name,
                 PyModule_Type.tp_name);
    return -1;
  }
  // Step 1: bind libtorch's stable C interface from the library `import torch` loaded.
  if (auto bound = druvo::torch::bind_libtorch(); !bound) {
    std::string text = fmt::format(
        "druvo_renderers: could not bind libtorch's stable ABI ({}). Ensure `torch` is importable.",
        bound.error().to_text());
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_druvo_renderers",
    "druvo_renderers._druvo_renderers - Native extension module for public chat types",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace druvo::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__druvo_renderers() {
  return PyModuleDef_Init(&druvo::python::module_def);
}
