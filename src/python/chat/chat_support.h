#pragma once
// Conversions shared by the chat value classes of "druvo_renderers.chat": the
// type-check error, text, integer, float and boolean arguments, the Ellipsis mark of
// `copy`, the string-for-list refusal, and the Python objects made from plain values.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

inline constexpr const char* kChatModule = "druvo_renderers.chat";

// The `__qualname__` of the object's type, or "<failed to extract type name>" when it
// is not a str or its lookup fails with an ordinary error; any other error of the
// lookup (a KeyboardInterrupt from a metaclass, say) is returned.
PyResult<std::string> type_qualname(PyObject* object);

// The `__name__` of the object's type as a str object (new reference); the lookup's
// own error when it cannot be read or is not a str.
PyResult<Owned> type_name_object(PyObject* object);

// TypeError "'{type}' object is not an instance of '{class}'", or "'None' is not an
// instance of '{class}'" when the object is None; the error of the type-name lookup
// instead when that is not an ordinary one (type_qualname).
PyError not_an_instance(PyObject* object, std::string_view class_name);

// TypeError "Can't extract `str` to `Vec`" for a `str` given where a list is expected;
// every list argument and list field refuses a `str` with this one text.
PyError str_for_list_error();

// The one text of the out-of-range integer conversions.
inline constexpr const char* kIntegerOutOfRange = "out of range integral type conversion attempted";
PyError integer_out_of_range();

inline bool is_ellipsis(PyObject* object) { return object == Py_Ellipsis; }

// str() / repr() of an object for an error message; when the call fails with an
// ordinary error, that error is written as unraisable and "<unprintable {type} object>"
// stands in; any other error is returned.
PyResult<std::string> printable_str(PyObject* object);
PyResult<std::string> printable_repr(PyObject* object);

// --- From Python ---------------------------------------------------------------------

// A `str` (or subclass) as UTF-8 text; TypeError naming `str` otherwise, and the
// interpreter's UnicodeEncodeError for text that has no UTF-8 form.
PyResult<std::string> text_from_python(PyObject* object);
// None gives nothing; anything else as text_from_python.
PyResult<std::optional<std::string>> optional_text_from_python(PyObject* object);

// Through the interpreter's `PyLong_AsLong`, then checked into 0 .. 4294967295.
PyResult<std::uint32_t> u32_from_python(PyObject* object);
// Through `PyNumber_Index` and `PyLong_AsUnsignedLongLong`.
PyResult<std::uint64_t> u64_from_python(PyObject* object);
// An exact float directly, anything else through `PyFloat_AsDouble`.
PyResult<double> f64_from_python(PyObject* object);
// A `bool` only.
PyResult<bool> bool_from_python(PyObject* object);
// A `bool`, or a NumPy boolean scalar taken by its truth value.
PyResult<bool> bool_or_numpy_bool_from_python(PyObject* object);

// --- To Python -----------------------------------------------------------------------

Owned text_to_python(std::string_view text);
Owned none_object();
Owned bool_to_python(bool value);
Owned u64_to_python(std::uint64_t value);
Owned f64_to_python(double value);

// Imports `module` and returns its attribute `name`.
PyResult<Owned> module_attribute(const char* module, const char* name);

// The exception object of an ordinary error (an instance of Exception), for a caller
// that drops or rewords it; any other error (KeyboardInterrupt, SystemExit, the
// fatal-error exception) comes back as the error, to be raised unchanged.
PyResult<Owned> ordinary_exception(PyError error);

// Imports "druvo_renderers.chat" and returns `{class_name}.{attribute}` from it.
PyResult<Owned> chat_module_attribute(std::string_view class_name, const char* attribute);

}  // namespace druvo::python
