// Python helpers of the OpenAI-shaped conversion: the json module's functions and the
// display text of an exception a conversion rewords.
#include <fmt/format.h>

#include "python/chat/chat_support.h"
#include "python/openai/openai_convert.h"

namespace druvo::python {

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

PyResult<std::string> exception_display(PyObject* exception) {
  auto type = type_qualname(exception);
  if (!type) return std::unexpected(std::move(type.error()));
  auto text = object_str(exception);
  if (!text) return std::unexpected(std::move(text.error()));
  return fmt::format("{}: {}", *type, *text);
}

}  // namespace druvo::python
