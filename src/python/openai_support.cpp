// Python helpers of the OpenAI-shaped conversion: module functions called by name, and
// the line between ordinary exceptions, which a conversion may drop or reword, and the
// ones that must always reach the caller.
#include <fmt/format.h>

#include "python/chat_support.h"
#include "python/openai_convert.h"

namespace druvo::python {

PyResult<Owned> module_attribute(const char* module, const char* name) {
  Owned imported = Owned::steal(PyImport_ImportModule(module));
  if (!imported) return std::unexpected(PyError::fetch());
  Owned value = Owned::steal(PyObject_GetAttrString(imported.get(), name));
  if (!value) return std::unexpected(PyError::fetch());
  return value;
}

namespace {

PyResult<Owned> call_json(const char* function, PyObject* argument) {
  auto callable = module_attribute("json", function);
  if (!callable) return std::unexpected(std::move(callable.error()));
  Owned result = Owned::steal(PyObject_CallOneArg(callable->get(), argument));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

}  // namespace

PyResult<Owned> json_loads(PyObject* text) { return call_json("loads", text); }

PyResult<Owned> json_dumps(PyObject* value) { return call_json("dumps", value); }

PyResult<Owned> ordinary_exception(PyError error) {
  Owned exception = std::move(error).into_exception();
  if (PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception) == 0) {
    return std::unexpected(PyError::from_exception(std::move(exception)));
  }
  return exception;
}

std::string exception_display(PyObject* exception) {
  return fmt::format("{}: {}", type_qualname(exception), object_str(exception));
}

}  // namespace druvo::python
