/*
 * Builds PyError values and moves them between C++ and the interpreter. The builtin-class
 * factories make lazy errors, whose class a producer supplies only when the error is restored.
 * fetch and from_exception hold normalised exception objects instead. restore makes either state
 * the current Python exception, and into_exception runs restore and then fetch to give a lazy
 * error an object. The helpers below add notes, causes and str() text, and use drop_ordinary_error
 * to clear only Exception subclasses, so KeyboardInterrupt and the fatal-error exception still
 * reach Python.
 */
#include "python/machinery/error.h"

#include <fmt/format.h>

#include <atomic>

#include "base/panic.h"

namespace druvo::python {
namespace {

// The builtin classes are borrowed globals, but a producer must return a new reference, which
// restore then steals.
PyObject* new_ref(PyObject* object) {
  Py_INCREF(object);
  return object;
}

}  // namespace

Owned Owned::steal_or_stop(PyObject* object) {
  if (object == nullptr) {
    // Writing a pending error as unraisable also clears it before the operation stops.
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    panic("PyObject pointer is null");
  }
  return Owned(object);
}

PyError PyError::value_error(std::string message) {
  // The unary plus turns each captureless lambda into the plain function pointer that
  // ExceptionTypeProducer needs. Because the class is looked up only when the error is restored,
  // fatal() itself does not create the fatal-error class.
  return lazy(+[] { return new_ref(PyExc_ValueError); }, std::move(message));
}
PyError PyError::type_error(std::string message) {
  return lazy(+[] { return new_ref(PyExc_TypeError); }, std::move(message));
}
PyError PyError::runtime_error(std::string message) {
  return lazy(+[] { return new_ref(PyExc_RuntimeError); }, std::move(message));
}
PyError PyError::system_error(std::string message) {
  return lazy(+[] { return new_ref(PyExc_SystemError); }, std::move(message));
}
PyError PyError::import_error(std::string message) {
  return lazy(+[] { return new_ref(PyExc_ImportError); }, std::move(message));
}
PyError PyError::attribute_error(std::string message) {
  return lazy(+[] { return new_ref(PyExc_AttributeError); }, std::move(message));
}
PyError PyError::fatal(std::string message) {
  return lazy(+[] { return new_ref(fatal_error_type()); }, std::move(message));
}

PyError PyError::lazy(ExceptionTypeProducer type, std::string message) {
  Lazy lazy;
  lazy.producer = type;
  lazy.message = std::move(message);
  return PyError(std::move(lazy));
}

PyError PyError::lazy(Owned type, Owned argument) {
  Lazy lazy;
  lazy.type = std::move(type);
  lazy.argument = std::move(argument);
  return PyError(std::move(lazy));
}

PyError PyError::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
  // Here the pending error is already one exception object that carries its own traceback.
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) {
    return system_error("attempted to fetch exception but none was set");
  }
  return PyError(Normalised{Owned::steal(exception)});
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    return system_error("attempted to fetch exception but none was set");
  }
  // Normalisation turns a class and argument pair into an instance. The traceback is then attached
  // to the instance, so Normalised can carry everything in one object.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr) {  // normalisation gives a value; keep the class if it does not
    value = new_ref(Py_None);
  } else if (traceback != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyError(Normalised{Owned::steal(value)});
#endif
}

PyError PyError::from_exception(Owned exception) {
  return PyError(Normalised{std::move(exception)});
}

void PyError::restore() && {
  if (auto* normalised = std::get_if<Normalised>(&state_)) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(normalised->exception.release());
#else
    PyObject* exception = normalised->exception.release();
    // PyErr_Restore steals all three references, so the class gets a new one here, and the new
    // reference from GetTraceback is handed over as is.
    PyObject* traceback = PyExceptionInstance_Check(exception) ? PyException_GetTraceback(exception)
                                                                : nullptr;
    PyErr_Restore(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception, traceback);
#endif
    return;
  }
  Lazy& lazy = std::get<Lazy>(state_);
  // A class object given to lazy(Owned, Owned) takes precedence over the producer; a producer that
  // returns null stops the operation through steal_or_stop.
  Owned type = lazy.type ? std::move(lazy.type) : Owned::steal_or_stop(lazy.producer());
  Owned argument = lazy.argument ? std::move(lazy.argument) : make_str(lazy.message);
  // For example, lazy() given a str object as its type leaves TypeError pending instead of raising
  // the str.
  if (PyExceptionClass_Check(type.get())) {
    PyErr_SetObject(type.get(), argument.get());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

Owned PyError::into_exception() && {
  if (auto* normalised = std::get_if<Normalised>(&state_)) return std::move(normalised->exception);
  // A lazy error has no object yet, so it is raised and fetched straight back in normalised form.
  std::move(*this).restore();
  PyError fetched = fetch();
  return std::move(std::get<Normalised>(fetched.state_).exception);
}

PyObject* fatal_error_type() {
  static std::atomic<PyObject*> made{nullptr};
  PyObject* type = made.load(std::memory_order_acquire);
  if (type != nullptr) return type;
  type = PyErr_NewExceptionWithDoc(
      "druvo_renderers.PanicException",
      "Raised when native code of druvo_renderers stops on a violated internal invariant.\n\n"
      "It derives from BaseException only, so `except Exception` does not catch it.",
      PyExc_BaseException, nullptr);
  if (type == nullptr) {
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
    panic("Failed to initialize new exception type.");
  }
  PyObject* expected = nullptr;
  if (!made.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);  // another thread made it first while the lock was released
    return expected;
  }
  return type;
}

PyError with_parameter_note(PyError error, std::string_view parameter) {
  Owned exception = std::move(error).into_exception();
  Owned note = make_str(fmt::format("while processing '{}'", parameter));
  // The exception's own add_note method is called, and its new-reference result is dropped on
  // success.
  PyObject* result = PyObject_CallMethod(exception.get(), "add_note", "O", note.get());
  if (result == nullptr) {
    // No note, then; but a KeyboardInterrupt (or other BaseException) that the
    // exception's own add_note raised is what the caller gets.
    if (auto dropped = drop_ordinary_error(); !dropped) return std::move(dropped.error());
  } else {
    Py_DECREF(result);
  }
  return PyError::from_exception(std::move(exception));
}

PyError chained_error(PyObject* type, std::string message, PyError cause) {
  Owned cause_exception = std::move(cause).into_exception();
  Owned text = make_str(message);
  // The class is called with the message as its only argument; if that call fails, its error is
  // returned and the cause is dropped.
  Owned exception = Owned::steal(PyObject_CallOneArg(type, text.get()));
  if (!exception) return PyError::fetch();
  // PyException_SetCause steals the reference, hence the release().
  PyException_SetCause(exception.get(), cause_exception.release());
  return PyError::from_exception(std::move(exception));
}

Owned make_str(std::string_view text) {
  // The replace handler substitutes U+FFFD for invalid bytes, so malformed text does not fail the
  // decode.
  return Owned::steal_or_stop(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyResult<void> drop_ordinary_error() {
  // With no error pending this match is false, so the caller gets fetch's SystemError.
  if (PyErr_ExceptionMatches(PyExc_Exception) != 0) {
    PyErr_Clear();
    return {};
  }
  return std::unexpected(PyError::fetch());
}

PyResult<std::string> object_str(PyObject* object) {
  constexpr const char* kUnprintable = "<unprintable object>";
  Owned text = Owned::steal(PyObject_Str(object));
  if (!text) {
    // For example, a __str__ that raises ValueError gives the replacement text, while one that
    // raises KeyboardInterrupt is returned as the error.
    if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
    return kUnprintable;
  }
  Py_ssize_t size = 0;
  // This fails for a str that holds lone surrogates, which UTF-8 cannot carry.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
  // backslashreplace writes such characters as backslash escapes, so this encoding usually
  // succeeds.
  Owned bytes = Owned::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!bytes) {
    if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
    return kUnprintable;
  }
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace druvo::python
