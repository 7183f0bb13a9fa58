/*
 * Maps a Status to a Python exception: the canonical code's exception name chooses a builtin
 * class, and the status text becomes the message.
 */
#include "python/machinery/status_error.h"

#include <string_view>

namespace druvo::python {
namespace {

// The builtin exception classes a status can raise, by name.
PyObject* builtin_exception(std::string_view name) {
  struct Entry {
    std::string_view name;
    PyObject* type;
  };
  const Entry table[] = {
      {"ValueError", PyExc_ValueError},
      {"TimeoutError", PyExc_TimeoutError},
      {"FileNotFoundError", PyExc_FileNotFoundError},
      {"FileExistsError", PyExc_FileExistsError},
      {"PermissionError", PyExc_PermissionError},
      {"NotImplementedError", PyExc_NotImplementedError},
      {"ConnectionError", PyExc_ConnectionError},
      {"RuntimeError", PyExc_RuntimeError},
  };
  for (const Entry& entry : table) {
    if (entry.name == name) return entry.type;
  }
  // Any name missing from the table falls back to RuntimeError.
  return PyExc_RuntimeError;
}

}  // namespace

PyError status_to_python_error(const base::Status& status) {
  PyObject* type = builtin_exception(base::python_exception_name(status.canonical()));
  // The builtin type is borrowed, so the error gets its own reference to it.
  return PyError::lazy(Owned::borrow(type), make_str(status.to_text()));
}

}  // namespace druvo::python
