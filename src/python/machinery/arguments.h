#pragma once
// The argument binder shared by every function that takes parameters. It binds the
// raw arguments (fast-call array and keyword names, or argument tuple and keyword
// dict) to the parameter slots and reports wrong arguments as TypeError.
#include <Python.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "python/machinery/error.h"

namespace druvo::python {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required = false;
};

// One static description per function that takes parameters.
struct ArgumentSpec {
  std::string_view class_name;     // empty for a module function
  std::string_view function_name;  // e.g. "parse", "__new__"
  std::span<const std::string_view> positional;  // positional-or-keyword (and positional-only) names
  std::size_t positional_only = 0;  // how many leading positional names are positional-only
  std::size_t required_positional = 0;  // how many leading positional names are required
  std::span<const KeywordOnlyParameter> keyword_only = {};

  std::size_t parameter_count() const { return positional.size() + keyword_only.size(); }
  // "Class.function()" or "function()".
  std::string full_name() const;
};

// Fills `slots` (one per parameter: the positional ones, then the keyword-only ones)
// with borrowed references; slots of parameters not passed stay null. `slots` must
// hold exactly spec.parameter_count() null pointers.
PyResult<void> bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> slots);
PyResult<void> bind_tuple_and_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs,
                                   std::span<PyObject*> slots);

// The same, returning the slots; N must be spec.parameter_count().
template <std::size_t N>
PyResult<std::array<PyObject*, N>> bind_fastcall(const ArgumentSpec& spec, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> slots{};
  if (auto bound = bind_fastcall(spec, args, nargs, kwnames, slots); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return slots;
}
template <std::size_t N>
PyResult<std::array<PyObject*, N>> bind_tuple_and_dict(const ArgumentSpec& spec, PyObject* args,
                                                       PyObject* kwargs) {
  std::array<PyObject*, N> slots{};
  if (auto bound = bind_tuple_and_dict(spec, args, kwargs, slots); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return slots;
}

// Writes names as 'a', 'a' and 'b', or 'a', 'b', and 'c'.
std::string quoted_name_list(std::span<const std::string_view> names);

}  // namespace druvo::python
