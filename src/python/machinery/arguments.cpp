/*
 * Binds a call's raw arguments to a function's parameter slots and builds the TypeError texts for
 * wrong calls. Both entry points make a Binder over the caller's slots, give it the positional
 * arguments first, then each keyword in turn, then call finish to check what is still missing; the
 * first failure stops the binding. Slots receive borrowed references and stay null for parameters
 * that were not passed.
 */
#include "python/machinery/arguments.h"

#include <fmt/format.h>

#include <vector>

#include "base/panic.h"

namespace druvo::python {
namespace {

// The UTF-8 text of a keyword name, or nothing when the name is not a str (or cannot
// be encoded).
bool keyword_text(PyObject* name, std::string_view& out) {
  if (!PyUnicode_Check(name)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  // An encoding failure (such as a lone surrogate) is cleared, so the name is reported as an
  // unexpected keyword instead of the call failing with the encoding error.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

class Binder {
 public:
  // Slots are indexed directly by layout (positional names, then keyword-only names), so the span
  // must be exactly that long.
  Binder(const ArgumentSpec& spec, std::span<PyObject*> slots) : spec_(spec), slots_(slots) {
    if (slots.size() != spec.parameter_count()) panic("argument slots do not match the parameters");
  }

  PyResult<void> positional(PyObject* const* args, std::size_t count) {
    const std::size_t max = spec_.positional.size();
    if (count > max) {
      const char* verb = count == 1 ? "was" : "were";
      // Example: with max 2, required 2 and count 3 the text is "f() takes 2 positional arguments
      // but 3 were given"; with required 1 it reads "takes from 1 to 2".
      if (spec_.required_positional == max) {
        return std::unexpected(
            PyError::type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                            spec_.full_name(), max, count, verb)));
      }
      return std::unexpected(PyError::type_error(
          fmt::format("{} takes from {} to {} positional arguments but {} {} given", spec_.full_name(),
                      spec_.required_positional, max, count, verb)));
    }
    // Positional arguments fill the first slots in order; a keyword naming one of these slots
    // later hits the multiple-values error in fill.
    for (std::size_t i = 0; i < count; ++i) slots_[i] = args[i];
    passed_positional_ = count;
    return {};
  }

  PyResult<void> keyword(PyObject* name, PyObject* value) {
    std::string_view text;
    if (keyword_text(name, text)) {
      for (std::size_t i = 0; i < spec_.positional.size(); ++i) {
        if (spec_.positional[i] != text) continue;
        // A positional-only name passed as a keyword is collected rather than failed at once, so
        // finish can name all of them together; its value is not stored.
        if (i < spec_.positional_only) {
          positional_only_passed_.push_back(spec_.positional[i]);
          return {};
        }
        return fill(i, text, value);
      }
      for (std::size_t i = 0; i < spec_.keyword_only.size(); ++i) {
        if (spec_.keyword_only[i].name != text) continue;
        return fill(spec_.positional.size() + i, text, value);
      }
    }
    auto shown = object_str(name);
    if (!shown) return std::unexpected(std::move(shown.error()));
    return std::unexpected(PyError::type_error(
        fmt::format("{} got an unexpected keyword argument '{}'", spec_.full_name(), *shown)));
  }

  PyResult<void> finish() {
    if (!positional_only_passed_.empty()) {
      return std::unexpected(PyError::type_error(
          fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                      spec_.full_name(), quoted_name_list(positional_only_passed_))));
    }
    std::vector<std::string_view> missing;
    // Only required positional slots past those filled positionally can be empty; e.g. with
    // required 3, two passed and the third not given by keyword, one missing argument is reported.
    for (std::size_t i = passed_positional_; i < spec_.required_positional; ++i) {
      if (slots_[i] == nullptr) missing.push_back(spec_.positional[i]);
    }
    // Missing positional arguments are reported before keyword-only ones, so one error never names
    // both kinds.
    if (!missing.empty()) return std::unexpected(missing_error("positional", missing));
    for (std::size_t i = 0; i < spec_.keyword_only.size(); ++i) {
      if (spec_.keyword_only[i].required && slots_[spec_.positional.size() + i] == nullptr) {
        missing.push_back(spec_.keyword_only[i].name);
      }
    }
    if (!missing.empty()) return std::unexpected(missing_error("keyword", missing));
    return {};
  }

 private:
  PyResult<void> fill(std::size_t slot, std::string_view name, PyObject* value) {
    if (slots_[slot] != nullptr) {
      return std::unexpected(PyError::type_error(
          fmt::format("{} got multiple values for argument '{}'", spec_.full_name(), name)));
    }
    slots_[slot] = value;
    return {};
  }

  PyError missing_error(std::string_view kind, const std::vector<std::string_view>& names) const {
    return PyError::type_error(fmt::format("{} missing {} required {} {}: {}", spec_.full_name(),
                                           names.size(), kind,
                                           names.size() == 1 ? "argument" : "arguments",
                                           quoted_name_list(names)));
  }

  const ArgumentSpec& spec_;
  std::span<PyObject*> slots_;
  std::size_t passed_positional_ = 0;
  std::vector<std::string_view> positional_only_passed_;
};

}  // namespace

std::string ArgumentSpec::full_name() const {
  if (class_name.empty()) return fmt::format("{}()", function_name);
  return fmt::format("{}.{}()", class_name, function_name);
}

// Example: ['a', 'b'] gives 'a' and 'b'; ['a', 'b', 'c'] gives 'a', 'b', and 'c'; an empty list
// gives an empty string.
std::string quoted_name_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

PyResult<void> bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> slots) {
  Binder binder(spec, slots);
  // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag that nargs may carry.
  const auto count = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (auto bound = binder.positional(args, count); !bound) return bound;
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      // In the vectorcall convention the keyword values follow the positional ones in args, in the
      // order of kwnames.
      PyObject* value = args[count + static_cast<std::size_t>(i)];
      auto bound = binder.keyword(PyTuple_GET_ITEM(kwnames, i), value);
      if (!bound) return bound;
    }
  }
  return binder.finish();
}

PyResult<void> bind_tuple_and_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs,
                                   std::span<PyObject*> slots) {
  Binder binder(spec, slots);
  const Py_ssize_t count = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  // A null args is treated as no positional arguments; otherwise the tuple's item array is read
  // directly.
  PyObject* const* items = args != nullptr ? PySequence_Fast_ITEMS(args) : nullptr;
  if (auto bound = binder.positional(items, static_cast<std::size_t>(count)); !bound) return bound;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // Keywords bind in dict order, so with several bad keywords the first in that order is the one
    // reported.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (auto bound = binder.keyword(name, value); !bound) return bound;
    }
  }
  return binder.finish();
}

}  // namespace druvo::python
