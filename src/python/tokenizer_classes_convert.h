#pragma once
// Argument converters of the tokenizer methods (and of every other function that takes
// text, a token id or a list of token ids), and the results they give back to Python.
//
// Each converter returns the converter's own exception on failure; callers add the
// parameter note through convert_argument (python/machinery/error.h).
#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// TypeError "'{type}' object is not an instance of '{expected}'" naming the object's type
// by its qualified name, or "'None' is not an instance of '{expected}'" for None.
PyError not_an_instance_error(PyObject* object, std::string_view expected);

// A `str` (or subclass) as UTF-8 text, valid while `object` lives. Anything else is
// refused with the not-an-instance TypeError naming `str`; a str holding lone
// surrogates raises the interpreter's UnicodeEncodeError.
PyResult<std::string_view> to_text_argument(PyObject* object);

// An unsigned 32-bit integer through the interpreter's index operation: the
// interpreter's TypeError for a non-integer, OverflowError "out of range integral type
// conversion attempted" for a value outside 0 to 4294967295 that fits a signed 64-bit
// integer, and the interpreter's own OverflowError beyond that.
PyResult<std::uint32_t> to_u32_argument(PyObject* object);

// A list of unsigned 32-bit integers from any sequence except a str: TypeError
// "Can't extract `str` to `Vec`" for a str, the not-an-instance TypeError naming
// `Sequence` for an object that is not a sequence, otherwise the first failing item's
// error. The items are read by iteration; the length is a capacity hint only.
PyResult<std::vector<std::uint32_t>> to_u32_list_argument(PyObject* object);

// Results.
Owned u32_list_to_python(std::span<const std::uint32_t> ids);
Owned u32_to_python(std::uint32_t id);
Owned bytes_to_python(std::string_view bytes);

}  // namespace druvo::python
