// `_dmel_to_tensor_container_bytes(dmel)`: the tensor is read with the interpreter lock
// held, then written and released without it, so that other Python threads run while
// a large tensor is copied.
#include "python/spans/dmel_function.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/machinery/arguments.h"
#include "python/machinery/lock.h"
#include "python/machinery/module_support.h"
#include "python/spans/span_tensor.h"
#include "torch/container.h"

namespace druvo::python {
namespace {

using Args = PyObject* const*;

PyResult<Owned> dmel_to_tensor_container_bytes(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"dmel"};
  static constexpr ArgumentSpec spec{"", "_dmel_to_tensor_container_bytes", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // The argument stays referenced by the caller's frame for the whole call, and it is
  // not touched while the lock is released.
  auto tensor = extract_tensor((*binding)[0]);
  if (!tensor) return std::unexpected(std::move(tensor.error()));

  base::StatusOr<std::string> written = std::string();
  {
    UnlockedScope unlocked;
    written = torch::serialize_tensor_entry(*tensor);
    // The tensor is private to this call: its handle is deleted without the lock too.
    tensor->reset();
  }
  if (!written) return std::unexpected(container_write_error(written.error()));
  Owned bytes = Owned::steal(PyBytes_FromStringAndSize(written->data(), static_cast<Py_ssize_t>(written->size())));
  if (!bytes) return std::unexpected(PyError::fetch());
  return bytes;
}

PyMethodDef dmel_function =
    module_function<dmel_to_tensor_container_bytes>("_dmel_to_tensor_container_bytes",
                                                    "_dmel_to_tensor_container_bytes(dmel)\n--\n\n");

}  // namespace

PyError container_write_error(const base::Status& status) {
  const std::string text = status.to_text();
  if (text.find("Unsupported dtype") != std::string::npos || text.find("Unknown dtype") != std::string::npos) {
    return PyError::type_error(fmt::format("Unsupported tensor dtype: {}", text));
  }
  return PyError::value_error(fmt::format("Failed to serialize tensor: {}", text));
}

PyResult<void> add_dmel_function(PyObject* module) { return add_function(module, dmel_function); }

}  // namespace druvo::python
