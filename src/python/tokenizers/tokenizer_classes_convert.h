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

#include "python/chat/id_objects.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// A `str` (or subclass) as UTF-8 text in place, valid while `object` lives. Anything
// else is refused with the type-check TypeError naming `str` (not_an_instance,
// python/chat/chat_support.h); a str holding lone surrogates raises the interpreter's
// UnicodeEncodeError. The str keeps its UTF-8 form afterwards, as after
// PyUnicode_AsUTF8AndSize; a compact str makes it here in one pass over its characters.
PyResult<std::string_view> to_text_argument(PyObject* object);

// A list of unsigned 32-bit integers from any sequence except a str: TypeError
// "Can't extract `str` to `Vec`" for a str, the type-check TypeError naming `Sequence`
// for an object that is not a sequence, otherwise the first failing item's error (each
// item converted as u32_from_python does, python/chat/chat_support.h). This is the list
// conversion of python/chat/sequence_argument.h: the items decide, the length is a bounded
// capacity hint only.
PyResult<std::vector<std::uint32_t>> to_u32_list_argument(PyObject* object);

// Results (token ids: python/chat/id_objects.h).
Owned bytes_to_python(std::string_view bytes);

}  // namespace druvo::python
