#pragma once
// PyError: an error on its way to Python. Errors made inside the system are lazy (an
// exception class and a message text, turned into an exception object only when
// restored); errors taken from the interpreter are normalised exception objects.
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "python/machinery/owned.h"

namespace druvo::python {

// Returns a new reference to an exception class, or null with a Python error pending.
using ExceptionTypeProducer = PyObject* (*)();

class PyError {
 public:
  // Lazy errors of the builtin classes.
  static PyError value_error(std::string message);
  static PyError type_error(std::string message);
  static PyError runtime_error(std::string message);
  static PyError system_error(std::string message);
  static PyError import_error(std::string message);
  static PyError attribute_error(std::string message);
  // The fatal-error exception (see fatal_error_type) with the stop's message.
  static PyError fatal(std::string message);
  // A lazy error whose class comes from a producer, called when the error is raised.
  static PyError lazy(ExceptionTypeProducer type, std::string message);
  // A lazy error with a known class object (or any object: a class that does not
  // derive from BaseException raises TypeError when restored) and an argument object.
  static PyError lazy(Owned type, Owned argument);
  // Takes the pending Python error; when none is pending, SystemError "attempted to
  // fetch exception but none was set".
  static PyError fetch();
  // An already made exception object.
  static PyError from_exception(Owned exception);

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;

  // Makes this error the current Python exception.
  void restore() &&;
  // The exception object (made now for a lazy error); never null.
  Owned into_exception() &&;

  bool is_lazy() const noexcept { return std::holds_alternative<Lazy>(state_); }

 private:
  struct Lazy {
    ExceptionTypeProducer producer = nullptr;  // used when `type` is empty
    Owned type;
    std::string message;  // used when `argument` is empty
    Owned argument;
  };
  struct Normalised {
    Owned exception;  // carries its own traceback
  };

  explicit PyError(Lazy lazy) : state_(std::move(lazy)) {}
  explicit PyError(Normalised normalised) : state_(std::move(normalised)) {}

  std::variant<Lazy, Normalised> state_;
};

template <class T>
using PyResult = std::expected<T, PyError>;

// The exception class through which a stopped operation reaches Python: derived from
// BaseException only, so that `except Exception` does not catch it. Created once per
// process on first use; returns a borrowed reference. When it cannot be created the
// operation stops with "Failed to initialize new exception type.".
PyObject* fatal_error_type();

// Adds the note "while processing '{parameter}'" to a converter's error. The error
// becomes a normalised exception; when adding the note fails with an ordinary error
// (an interpreter without `add_note`), that failure is discarded and the exception is
// kept without the note; any other error of `add_note` is returned instead.
PyError with_parameter_note(PyError error, std::string_view parameter);

// Converts one bound argument; on failure the error gets the parameter's note.
template <class Converter>
auto convert_argument(PyObject* argument, std::string_view parameter, Converter&& convert)
    -> decltype(convert(argument)) {
  auto result = convert(argument);
  if (!result.has_value()) {
    return std::unexpected(with_parameter_note(std::move(result.error()), parameter));
  }
  return result;
}

// An exception of class `type` (a builtin class, borrowed) with `message`, whose
// __cause__ is `cause`.
PyError chained_error(PyObject* type, std::string message, PyError cause);

// A new str from UTF-8 text (invalid bytes replaced); stops on failure like
// Owned::steal_or_stop.
Owned make_str(std::string_view text);

// Takes the pending error for a caller whose documented behaviour ignores a failed
// lookup or conversion. Only an ordinary error (an instance of Exception) is dropped;
// any other (KeyboardInterrupt, SystemExit, GeneratorExit, the fatal-error exception)
// is returned, to reach Python unchanged.
PyResult<void> drop_ordinary_error();

// UTF-8 text of str(object) for a message. An ordinary failure of str() or of the
// encoding falls back to a replacement text; any other error is returned.
PyResult<std::string> object_str(PyObject* object);

}  // namespace druvo::python
