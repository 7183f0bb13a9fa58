// Copies integer tensors between Python (torch, numpy) and the tensor runtime through
// the public Python interface and one memory copy per direction.
#include "python/span_tensor.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/chat_support.h"
#include "torch/ops.h"

namespace druvo::python {
namespace {

// Shared first half of every dtype refusal message; dtype_refused appends the offending name after
// "; got ".
constexpr std::string_view kInteropDtypes =
    "abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always integer";

// Builds the TypeError, e.g. a float32 input gives "...dmel is always integer; got float32".
PyError dtype_refused(std::string_view name) {
  return PyError::type_error(fmt::format("{}; got {}", kInteropDtypes, name));
}

// Maps a bare dtype name, with its prefix already stripped by the caller, to a tensor kind. "int"
// and "long" are accepted as other names for int32 and int64. Any other name, including floating
// and bool dtypes, yields nothing, so the caller refuses it.
std::optional<torch::Kind> kind_from_dtype_name(std::string_view text) {
  if (text == "uint8") return torch::Kind::Uint8;
  if (text == "int8") return torch::Kind::Int8;
  if (text == "int32" || text == "int") return torch::Kind::Int;
  if (text == "int64" || text == "long") return torch::Kind::Int64;
  return std::nullopt;
}

// The inverse mapping: the attribute name on the torch module for each accepted kind. Any other
// kind gives nullptr, which tensor_to_py_object turns into a TypeError before it touches Python.
const char* torch_dtype_attribute(torch::Kind kind) {
  switch (kind) {
    case torch::Kind::Uint8: return "uint8";
    case torch::Kind::Int8: return "int8";
    case torch::Kind::Int: return "int32";
    case torch::Kind::Int64: return "int64";
    default: return nullptr;
  }
}

// Calls a zero-argument method. A null result means Python raised, so the pending exception is
// fetched into the error.
PyResult<Owned> call_method(PyObject* object, const char* name) {
  Owned result = Owned::steal(PyObject_CallMethod(object, name, nullptr));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

PyResult<Owned> attribute(PyObject* object, const char* name) {
  Owned result = Owned::steal(PyObject_GetAttrString(object, name));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

// PyLong_AsUnsignedLongLong reports failure by returning all ones, which is also a valid value.
// Only a pending exception tells the two apart; a negative integer ends here as Python's
// OverflowError.
PyResult<std::uint64_t> unsigned_of(PyObject* object) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return std::unexpected(PyError::fetch());
  }
  return static_cast<std::uint64_t>(value);
}

// The object as a contiguous CPU torch tensor, or nothing when it is neither a tensor
// nor a numpy array.
PyResult<std::optional<Owned>> as_torch_tensor(PyObject* object) {
  // Having a `detach` attribute is what marks a torch tensor here. The attribute is only a probe
  // and is dropped; the method is then called by name.
  Owned detach = Owned::steal(PyObject_GetAttrString(object, "detach"));
  if (detach) {
    // detach, then cpu, then contiguous gives a tensor cut from autograd, in host memory and laid
    // out densely. Its data_ptr then addresses numel consecutive elements.
    auto detached = call_method(object, "detach");
    if (!detached) return std::unexpected(std::move(detached.error()));
    auto cpu = call_method(detached->get(), "cpu");
    if (!cpu) return std::unexpected(std::move(cpu.error()));
    auto contiguous = call_method(cpu->get(), "contiguous");
    if (!contiguous) return std::unexpected(std::move(contiguous.error()));
    return std::optional<Owned>(std::move(*contiguous));
  }
  // Only a missing attribute means "not a tensor". Any other exception raised by the lookup
  // propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(PyError::fetch());
  PyErr_Clear();
  // If numpy cannot be imported or has no ndarray, is_array stays -1. The pending error is cleared
  // next and the object is reported as unsupported rather than failing.
  Owned numpy = Owned::steal(PyImport_ImportModule("numpy"));
  Owned ndarray = numpy ? Owned::steal(PyObject_GetAttrString(numpy.get(), "ndarray")) : Owned();
  int is_array = ndarray ? PyObject_IsInstance(object, ndarray.get()) : -1;
  if (is_array < 0) PyErr_Clear();
  // Covers both "not an ndarray" (0) and a failed check (-1). The caller turns the empty result
  // into its TypeError.
  if (is_array != 1) return std::optional<Owned>();
  Owned torch_module = Owned::steal(PyImport_ImportModule("torch"));
  if (!torch_module) return std::unexpected(PyError::fetch());
  // from_numpy shares the array's memory, so no copy is made here. contiguous then copies only
  // when the array is strided, e.g. a transposed view.
  Owned tensor = Owned::steal(PyObject_CallMethod(torch_module.get(), "from_numpy", "O", object));
  if (!tensor) return std::unexpected(PyError::fetch());
  auto contiguous = call_method(tensor.get(), "contiguous");
  if (!contiguous) return std::unexpected(std::move(contiguous.error()));
  return std::optional<Owned>(std::move(*contiguous));
}

}  // namespace

PyResult<torch::Tensor> tensor_from_py_object(PyObject* object) {
  auto found = as_torch_tensor(object);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    // The message names the Python type of the rejected object.
    Owned type_text = Owned::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(object))));
    if (!type_text) return std::unexpected(PyError::fetch());
    return std::unexpected(PyError::type_error(
        fmt::format("expected a torch.Tensor or numpy.ndarray, got {}", printable_str(type_text.get()))));
  }
  PyObject* tensor = (*found)->get();

  auto dtype = attribute(tensor, "dtype");
  if (!dtype) return std::unexpected(std::move(dtype.error()));
  Owned dtype_text = Owned::steal(PyObject_Str(dtype->get()));
  if (!dtype_text) return std::unexpected(PyError::fetch());
  std::string text = printable_str(dtype_text.get());
  // torch prints dtypes as "torch.int64" while numpy prints "int64". Keeping only the text after
  // the last dot lets both reach kind_from_dtype_name as "int64".
  if (const auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot + 1);
  const auto kind = kind_from_dtype_name(text);
  if (!kind) return std::unexpected(dtype_refused(text));

  auto shape = attribute(tensor, "shape");
  if (!shape) return std::unexpected(std::move(shape.error()));
  // A str is itself a sequence, so a text shape would otherwise be split into characters. It is
  // refused up front with the shared error.
  if (PyUnicode_Check(shape->get())) return std::unexpected(str_for_list_error());
  Owned items = Owned::steal(PySequence_Fast(shape->get(), "shape is not a sequence"));
  if (!items) return std::unexpected(PyError::fetch());
  std::vector<std::int64_t> sizes;
  // Each size is read as a signed 64-bit value. A non-integer or out-of-range item stops the
  // conversion with the Python exception.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    const long long size = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
    if (size == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
    sizes.push_back(size);
  }

  auto numel_object = call_method(tensor, "numel");
  if (!numel_object) return std::unexpected(std::move(numel_object.error()));
  auto numel = unsigned_of(numel_object->get());
  if (!numel) return std::unexpected(std::move(numel.error()));
  auto element_size_object = call_method(tensor, "element_size");
  if (!element_size_object) return std::unexpected(std::move(element_size_object.error()));
  auto element_size = unsigned_of(element_size_object->get());
  if (!element_size) return std::unexpected(std::move(element_size.error()));
  // Total payload in bytes, e.g. a 2×3 int32 tensor gives numel 6 × element_size 4 = 24.
  const std::uint64_t byte_count = *numel * *element_size;

  const std::byte* address = nullptr;
  // An empty tensor skips data_ptr and passes a null span of length zero, so no address is formed
  // for it.
  if (byte_count != 0) {
    auto pointer_object = call_method(tensor, "data_ptr");
    if (!pointer_object) return std::unexpected(std::move(pointer_object.error()));
    auto pointer = unsigned_of(pointer_object->get());
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    // data_ptr returns the address as a Python int. The memory stays alive because `found` still
    // owns the contiguous tensor while the next call copies from it.
    address = reinterpret_cast<const std::byte*>(static_cast<std::uintptr_t>(*pointer));
  }
  // Copies byte_count bytes from the address into a new runtime tensor of the read sizes and kind.
  // A refusal comes back as ValueError carrying the runtime's message.
  auto made = torch::compat::f_from_data(std::span<const std::byte>(address, static_cast<std::size_t>(byte_count)),
                                         sizes, torch::to_dtype(*kind));
  if (!made) return std::unexpected(PyError::value_error(fmt::format("from_data_size failed: {}", made.error())));
  return std::move(*made);
}

// The same conversion, with the new tensor moved into a ConcurrentTensor handle.
PyResult<torch::ConcurrentTensor> extract_concurrent_tensor(PyObject* object) {
  auto tensor = tensor_from_py_object(object);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  return torch::ConcurrentTensor(std::move(*tensor));
}

PyResult<Owned> tensor_to_py_object(const torch::Tensor& tensor) {
  // A device tensor or strided view is first moved to the CPU and made dense, so copy_data below
  // reads count elements in order.
  torch::Tensor contiguous = [&] {
    torch::Tensor on_cpu = torch::compat::to_device(tensor, torch::Device::cpu());
    return torch::compat::contiguous(on_cpu);
  }();
  const torch::Kind kind = torch::compat::kind(contiguous);
  const char* dtype_name = torch_dtype_attribute(kind);
  // Kinds other than the four integer ones are refused here. This is also why the switch below
  // reaches its default branch only for Int64.
  if (dtype_name == nullptr) return std::unexpected(dtype_refused(torch::debug_name(kind)));
  const std::vector<std::int64_t> sizes = torch::compat::size(contiguous);
  const std::int64_t count = torch::compat::numel(contiguous);

  Owned torch_module = Owned::steal(PyImport_ImportModule("torch"));
  if (!torch_module) return std::unexpected(PyError::fetch());
  auto dtype = attribute(torch_module.get(), dtype_name);
  if (!dtype) return std::unexpected(std::move(dtype.error()));
  // The shape goes to torch.empty as a list of Python ints. PyList_SET_ITEM takes over each new
  // int's reference.
  Owned size_list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(sizes.size())));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    PyList_SET_ITEM(size_list.get(), static_cast<Py_ssize_t>(i), PyLong_FromLongLong(sizes[i]));
  }
  Owned kwargs = Owned::steal_or_stop(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "dtype", dtype->get()) < 0) return std::unexpected(PyError::fetch());
  auto empty = attribute(torch_module.get(), "empty");
  if (!empty) return std::unexpected(std::move(empty.error()));
  Owned args = Owned::steal_or_stop(PyTuple_Pack(1, size_list.get()));
  // Equivalent to torch.empty(sizes, dtype=torch.<name>): an uninitialised tensor of the right
  // shape and dtype, whose buffer is filled directly below.
  Owned result = Owned::steal(PyObject_Call(empty->get(), args.get(), kwargs.get()));
  if (!result) return std::unexpected(PyError::fetch());
  // A tensor with no elements is returned as created, without asking for its data pointer.
  if (count > 0) {
    auto pointer_object = call_method(result.get(), "data_ptr");
    if (!pointer_object) return std::unexpected(std::move(pointer_object.error()));
    auto pointer = unsigned_of(pointer_object->get());
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    void* destination = reinterpret_cast<void*>(static_cast<std::uintptr_t>(*pointer));
    const auto n = static_cast<std::size_t>(count);
    // The destination is typed per kind, so copy_data writes count elements of the matching width,
    // e.g. 8 bytes each for Int64.
    switch (kind) {
      case torch::Kind::Uint8:
        torch::compat::copy_data(contiguous, std::span(static_cast<std::uint8_t*>(destination), n), n);
        break;
      case torch::Kind::Int8:
        torch::compat::copy_data(contiguous, std::span(static_cast<std::int8_t*>(destination), n), n);
        break;
      case torch::Kind::Int:
        torch::compat::copy_data(contiguous, std::span(static_cast<std::int32_t*>(destination), n), n);
        break;
      default:
        torch::compat::copy_data(contiguous, std::span(static_cast<std::int64_t*>(destination), n), n);
        break;
    }
  }
  return result;
}

PyResult<Owned> concurrent_tensor_to_py(const torch::ConcurrentTensor& handle) {
  // The clone is taken under the handle's lock and is private to this call. The Python calls in
  // tensor_to_py_object therefore run without holding that lock.
  const torch::Tensor private_handle = torch::concurrent_tensor_lock_clone(handle);
  return tensor_to_py_object(private_handle);
}

}  // namespace druvo::python
