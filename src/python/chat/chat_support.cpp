/*
 * Converts between Python objects and plain C++ values for the chat classes, and builds the error
 * values those conversions raise. Each conversion from Python returns a PyResult whose error
 * carries the exception fetched from the interpreter. The file-local str_text instead clears its
 * error. The error-message helpers (printable_str, printable_repr, type_qualname) absorb ordinary
 * Exception subclasses and fall back to placeholder text, but hand back anything else, such as
 * KeyboardInterrupt, so it can be raised unchanged.
 */
#include "python/chat/chat_support.h"

#include <fmt/format.h>

#include <limits>

namespace druvo::python {
namespace {

// Shared placeholder of type_qualname, used both when the __qualname__ lookup fails with an
// ordinary error and when it yields something that is not a str.
constexpr const char* kFailedTypeName = "<failed to extract type name>";

// UTF-8 of a str object, or nothing (the error cleared).
std::optional<std::string> str_text(PyObject* text) {
  // A null object or a non-str gives nothing and sets no error, so the possibly empty result of a
  // failed attribute lookup can be passed straight in.
  if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The explicit size keeps embedded NUL characters that a C-string copy would cut off.
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<std::string> printable(PyObject* object, PyObject* (*convert)(PyObject*)) {
  // convert is PyObject_Str or PyObject_Repr; a null result means the call raised, and its
  // exception stays pending for the checks below.
  Owned text = Owned::steal(convert(object));
  if (text) {
    if (auto utf8 = str_text(text.get())) return *utf8;
    // A str that cannot be encoded: keep what can be shown.
    Owned bytes = Owned::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (bytes) {
      return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    }
  }
  // A pending error here came from convert or the encoding. A non-Exception error such as
  // KeyboardInterrupt is fetched and returned so it propagates. An ordinary one is reported
  // through sys.unraisablehook, which also clears it, and a placeholder is built instead.
  if (PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) return std::unexpected(PyError::fetch());
    PyErr_WriteUnraisable(object);
  }
  // The short __name__ is used here, not __qualname__ as in type_qualname.
  Owned name = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) {
    if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
  }
  auto name_text = str_text(name.get());
  if (!name_text) return std::string("<unprintable object>");
  // For example, an object whose __str__ raises ValueError and whose type is named Foo gives
  // '<unprintable Foo object>'.
  return fmt::format("<unprintable {} object>", *name_text);
}

}  // namespace

PyResult<std::string> type_qualname(PyObject* object) {
  // The qualified name shows nesting, so a class Inner defined inside Outer reads 'Outer.Inner'.
  Owned name = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (!name) {
    if (auto dropped = drop_ordinary_error(); !dropped) return std::unexpected(std::move(dropped.error()));
    return std::string(kFailedTypeName);
  }
  auto text = str_text(name.get());
  return text ? *text : std::string(kFailedTypeName);
}

PyResult<Owned> type_name_object(PyObject* object) {
  Owned name = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  // No fallback here: whatever the lookup raised is returned, and a non-str __name__ becomes a
  // TypeError naming str, built through not_an_instance.
  if (!name) return std::unexpected(PyError::fetch());
  if (!PyUnicode_Check(name.get())) return std::unexpected(not_an_instance(name.get(), "str"));
  return name;
}

PyError not_an_instance(PyObject* object, std::string_view class_name) {
  // None gets its own wording, without 'object', and needs no type lookup.
  if (object == Py_None) return PyError::type_error(fmt::format("'None' is not an instance of '{}'", class_name));
  auto name = type_qualname(object);
  // A non-ordinary error from the type-name lookup takes the place of the TypeError, so an
  // interrupt raised by a metaclass is not masked.
  if (!name) return std::move(name.error());
  return PyError::type_error(fmt::format("'{}' object is not an instance of '{}'", *name, class_name));
}

PyError str_for_list_error() { return PyError::type_error("Can't extract `str` to `Vec`"); }

PyError integer_out_of_range() {
  // The unary plus turns the capture-less lambda into a plain function pointer; the lambda returns
  // OverflowError with a new reference, paired with the kIntegerOutOfRange text.
  return PyError::lazy(
      +[] {
        Py_INCREF(PyExc_OverflowError);
        return PyExc_OverflowError;
      },
      kIntegerOutOfRange);
}

PyResult<std::string> printable_str(PyObject* object) { return printable(object, PyObject_Str); }
PyResult<std::string> printable_repr(PyObject* object) { return printable(object, PyObject_Repr); }

PyResult<std::string> text_from_python(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(not_an_instance(object, "str"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  // Text with a lone surrogate has no UTF-8 form; unlike in str_text, that UnicodeEncodeError is
  // fetched and returned.
  if (utf8 == nullptr) return std::unexpected(PyError::fetch());
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<std::optional<std::string>> optional_text_from_python(PyObject* object) {
  if (object == Py_None) return std::optional<std::string>();
  auto text = text_from_python(object);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

PyResult<std::uint32_t> u32_from_python(PyObject* object) {
  const long value = PyLong_AsLong(object);
  // -1 is both a legal value and the error marker, so failure is told apart only by a pending
  // error.
  if (value == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  // -1 passes the check above with no error set but is caught here, and 4294967296 exceeds the
  // uint32 maximum; both give the OverflowError of integer_out_of_range.
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(integer_out_of_range());
  }
  return static_cast<std::uint32_t>(value);
}

PyResult<std::uint64_t> u64_from_python(PyObject* object) {
  // PyNumber_Index refuses floats and other non-integers with TypeError, so 1.5 is rejected rather
  // than truncated.
  Owned index = Owned::steal(PyNumber_Index(object));
  if (!index) return std::unexpected(PyError::fetch());
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 18446744073709551615 is a legal result equal to the error marker, so the pending-error check
  // decides; a negative int raises OverflowError in PyLong_AsUnsignedLongLong.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return std::unexpected(PyError::fetch());
  }
  return static_cast<std::uint64_t>(value);
}

PyResult<double> f64_from_python(PyObject* object) {
  // Exact floats are read without a call; subclasses and other objects go through
  // PyFloat_AsDouble, which may call __float__.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
  return value;
}

PyResult<bool> bool_from_python(PyObject* object) {
  // Only True and False qualify; an int such as 1 is refused with a TypeError naming bool.
  if (PyBool_Check(object)) return object == Py_True;
  return std::unexpected(not_an_instance(object, "bool"));
}

namespace {

// The text of attribute `name` of `type` when it is a str. A missing attribute (an
// AttributeError) or one that is not a str gives nothing; any other error of the lookup
// (a KeyboardInterrupt in a metaclass's __getattr__, say) is returned to be raised, so
// no later call into the interpreter runs with it pending.
PyResult<std::optional<std::string>> type_attribute_text(PyObject* type, const char* name) {
  Owned value = Owned::steal(PyObject_GetAttrString(type, name));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) return std::unexpected(PyError::fetch());
    PyErr_Clear();
    return std::optional<std::string>();
  }
  return str_text(value.get());
}

}  // namespace

PyResult<bool> bool_or_numpy_bool_from_python(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  auto module_text = type_attribute_text(type, "__module__");
  if (!module_text) return std::unexpected(std::move(module_text.error()));
  auto name_text = type_attribute_text(type, "__name__");
  if (!name_text) return std::unexpected(std::move(name_text.error()));
  // Both attributes must be str, since a non-str leaves the optional empty and fails the
  // comparison; either type name is accepted.
  if (*module_text == "numpy" && *name_text && (**name_text == "bool_" || **name_text == "bool")) {
    const int truth = PyObject_IsTrue(object);
    // PyObject_IsTrue returns -1 when the scalar's truth test raises.
    if (truth < 0) return std::unexpected(PyError::fetch());
    return truth == 1;
  }
  return std::unexpected(not_an_instance(object, "bool"));
}

Owned text_to_python(std::string_view text) { return make_str(text); }

Owned none_object() { return Owned::borrow(Py_None); }

Owned bool_to_python(bool value) { return Owned::borrow(value ? Py_True : Py_False); }

Owned u64_to_python(std::uint64_t value) {
  return Owned::steal_or_stop(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

Owned f64_to_python(double value) { return Owned::steal_or_stop(PyFloat_FromDouble(value)); }

PyResult<Owned> module_attribute(const char* module, const char* name) {
  // The import is repeated on each call; an already imported module is answered from sys.modules.
  Owned imported = Owned::steal(PyImport_ImportModule(module));
  if (!imported) return std::unexpected(PyError::fetch());
  Owned value = Owned::steal(PyObject_GetAttrString(imported.get(), name));
  if (!value) return std::unexpected(PyError::fetch());
  return value;
}

PyResult<Owned> ordinary_exception(PyError error) {
  Owned exception = std::move(error).into_exception();
  if (PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception) == 0) {
    return std::unexpected(PyError::from_exception(std::move(exception)));
  }
  return exception;
}

PyResult<Owned> chat_module_attribute(std::string_view class_name, const char* attribute) {
  Owned module = Owned::steal(PyImport_ImportModule(kChatModule));
  if (!module) return std::unexpected(PyError::fetch());
  // class_name is a string_view with no terminating NUL, so it becomes a str object for
  // PyObject_GetAttr, while attribute uses the C-string form.
  Owned name = make_str(class_name);
  Owned cls = Owned::steal(PyObject_GetAttr(module.get(), name.get()));
  if (!cls) return std::unexpected(PyError::fetch());
  Owned value = Owned::steal(PyObject_GetAttrString(cls.get(), attribute));
  if (!value) return std::unexpected(PyError::fetch());
  return value;
}

}  // namespace druvo::python
