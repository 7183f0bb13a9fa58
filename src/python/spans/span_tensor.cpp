// Copies integer tensors between Python (torch, numpy) and the tensor runtime through
// the public Python interface and one memory copy per direction.
#include "python/spans/span_tensor.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_text.h"
#include "python/chat/chat_support.h"
#include "torch/ops.h"

namespace druvo::python {
namespace {

constexpr std::string_view kInteropDtypes =
    "abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always integer";

PyError dtype_refused(std::string_view name) {
  return PyError::type_error(fmt::format("{}; got {}", kInteropDtypes, name));
}

// The copy into a new tensor failed: the message as the tensor layer's error shows it.
PyError from_data_failed(std::string_view message) {
  return PyError::value_error(fmt::format("from_data_size failed: TchError({})", base::debug_quoted(message)));
}

std::optional<torch::Kind> kind_from_dtype_name(std::string_view text) {
  if (text == "uint8") return torch::Kind::Uint8;
  if (text == "int8") return torch::Kind::Int8;
  if (text == "int32" || text == "int") return torch::Kind::Int;
  if (text == "int64" || text == "long") return torch::Kind::Int64;
  return std::nullopt;
}

const char* torch_dtype_attribute(torch::Kind kind) {
  switch (kind) {
    case torch::Kind::Uint8: return "uint8";
    case torch::Kind::Int8: return "int8";
    case torch::Kind::Int: return "int32";
    case torch::Kind::Int64: return "int64";
    default: return nullptr;
  }
}

PyResult<Owned> attribute(PyObject* object, const char* name) {
  Owned result = Owned::steal(PyObject_GetAttrString(object, name));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

PyResult<std::uint64_t> unsigned_of(PyObject* object) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return std::unexpected(PyError::fetch());
  }
  return static_cast<std::uint64_t>(value);
}

// `cls.name(self)`: the method as the class defines it, whatever `self`'s own class
// puts in its place.
PyResult<Owned> call_on_class(PyObject* cls, const char* name, PyObject* self) {
  auto method = attribute(cls, name);
  if (!method) return std::unexpected(std::move(method.error()));
  Owned result = Owned::steal(PyObject_CallOneArg(method->get(), self));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

// `cls.name.__get__(self)`: a property as the class defines it.
PyResult<Owned> property_of_class(PyObject* cls, const char* name, PyObject* self) {
  auto descriptor = attribute(cls, name);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  descrgetfunc get = Py_TYPE(descriptor->get())->tp_descr_get;
  if (get == nullptr) {
    auto owner = type_qualname(cls);
    if (!owner) return std::unexpected(std::move(owner.error()));
    return std::unexpected(PyError::type_error(fmt::format("{}.{} is not a property", *owner, name)));
  }
  Owned result = Owned::steal(get(descriptor->get(), self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

PyResult<std::uint64_t> unsigned_call_on_class(PyObject* cls, const char* name, PyObject* self) {
  auto value = call_on_class(cls, name, self);
  if (!value) return std::unexpected(std::move(value.error()));
  return unsigned_of(value->get());
}

// The classes a tensor read from or written to Python must be instances of.
struct TorchClasses {
  Owned module;
  Owned tensor;   // torch.Tensor
  Owned storage;  // torch.UntypedStorage

  bool is_tensor(PyObject* object) const {
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(tensor.get())) != 0;
  }
  bool is_storage(PyObject* object) const {
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(storage.get())) != 0;
  }
};

PyResult<TorchClasses> torch_classes() {
  TorchClasses classes;
  classes.module = Owned::steal(PyImport_ImportModule("torch"));
  if (!classes.module) return std::unexpected(PyError::fetch());
  auto tensor = attribute(classes.module.get(), "Tensor");
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  auto storage = attribute(classes.module.get(), "UntypedStorage");
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (!PyType_Check(tensor->get()) || !PyType_Check(storage->get())) {
    return std::unexpected(PyError::type_error("torch.Tensor and torch.UntypedStorage must be classes"));
  }
  classes.tensor = std::move(*tensor);
  classes.storage = std::move(*storage);
  return classes;
}

PyResult<std::string> type_text(PyObject* object) {
  return printable_str(reinterpret_cast<PyObject*>(Py_TYPE(object)));
}

// TypeError "{prefix}{type}" naming the type of `object` (type_text); the error of
// writing the type's text instead, when that is not an ordinary one.
PyError type_text_error(std::string_view prefix, PyObject* object) {
  auto text = type_text(object);
  if (!text) return std::move(text.error());
  return PyError::type_error(fmt::format("{}{}", prefix, *text));
}

// The element data of a CPU torch tensor, `byte_count` bytes from its data_ptr(), once
// that range is known to lie inside the tensor's own CPU storage. Every Python call is
// made before the check, so nothing can move the storage between the check and the
// caller's copy as long as the caller keeps `storage_out` alive and runs no Python.
//
// A tensor subclass, or a torch function mode, can make data_ptr(), numel() or
// element_size() answer anything, even when they are called through torch.Tensor
// itself; the storage's own address and size come from the storage object, which has
// no such hook.
PyResult<std::byte*> checked_data(const TorchClasses& torch_classes, PyObject* tensor, std::uint64_t byte_count,
                                  Owned& storage_out) {
  auto address = unsigned_call_on_class(torch_classes.tensor.get(), "data_ptr", tensor);
  if (!address) return std::unexpected(std::move(address.error()));
  auto storage = call_on_class(torch_classes.tensor.get(), "untyped_storage", tensor);
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (!torch_classes.is_storage(storage->get())) {
    return std::unexpected(
        type_text_error("expected the tensor's untyped_storage() to be a torch.UntypedStorage, got ", storage->get()));
  }
  PyObject* storage_class = torch_classes.storage.get();
  auto device = property_of_class(storage_class, "device", storage->get());
  if (!device) return std::unexpected(std::move(device.error()));
  auto device_type = attribute(device->get(), "type");
  if (!device_type) return std::unexpected(std::move(device_type.error()));
  if (!PyUnicode_Check(device_type->get()) || PyUnicode_CompareWithASCIIString(device_type->get(), "cpu") != 0) {
    auto shown = printable_str(device->get());
    if (!shown) return std::unexpected(std::move(shown.error()));
    return std::unexpected(
        PyError::value_error(fmt::format("expected a tensor stored on the CPU, got one on {}", *shown)));
  }
  auto base = unsigned_call_on_class(storage_class, "data_ptr", storage->get());
  if (!base) return std::unexpected(std::move(base.error()));
  auto size = unsigned_call_on_class(storage_class, "nbytes", storage->get());
  if (!size) return std::unexpected(std::move(size.error()));
  const std::uint64_t offset = *address - *base;
  if (*base == 0 || *address < *base || offset > *size || byte_count > *size - offset) {
    return std::unexpected(PyError::value_error(
        fmt::format("tensor data of {} bytes at {:#x} lies outside its storage of {} bytes at {:#x}", byte_count,
                    *address, *size, *base)));
  }
  storage_out = std::move(*storage);
  return reinterpret_cast<std::byte*>(static_cast<std::uintptr_t>(*address));
}

// `torch.Tensor.name(tensor)`, which must give a torch.Tensor again.
PyResult<Owned> tensor_step(const TorchClasses& torch_classes, const char* name, PyObject* tensor,
                            PyObject* original) {
  auto result = call_on_class(torch_classes.tensor.get(), name, tensor);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!torch_classes.is_tensor(result->get())) {
    auto from = type_text(original);
    if (!from) return std::unexpected(std::move(from.error()));
    auto got = type_text(result->get());
    if (!got) return std::unexpected(std::move(got.error()));
    return std::unexpected(
        PyError::type_error(fmt::format("expected {}() of a {} to give a torch.Tensor, got {}", name, *from, *got)));
  }
  return result;
}

// The object as a contiguous CPU torch tensor (a real torch.Tensor or subclass), or
// nothing when it is neither a torch.Tensor nor a numpy.ndarray. Only instances of
// torch.Tensor are read as tensors: an object that merely has `detach` is refused.
PyResult<std::optional<Owned>> as_torch_tensor(const TorchClasses& torch_classes, PyObject* object) {
  if (torch_classes.is_tensor(object)) {
    auto detached = tensor_step(torch_classes, "detach", object, object);
    if (!detached) return std::unexpected(std::move(detached.error()));
    auto cpu = tensor_step(torch_classes, "cpu", detached->get(), object);
    if (!cpu) return std::unexpected(std::move(cpu.error()));
    auto contiguous = tensor_step(torch_classes, "contiguous", cpu->get(), object);
    if (!contiguous) return std::unexpected(std::move(contiguous.error()));
    return std::optional<Owned>(std::move(*contiguous));
  }
  // Without numpy (or with a failing check) the object is not an array; only an error
  // that is not an Exception (KeyboardInterrupt during the import, say) is raised.
  Owned numpy = Owned::steal(PyImport_ImportModule("numpy"));
  Owned ndarray = numpy ? Owned::steal(PyObject_GetAttrString(numpy.get(), "ndarray")) : Owned();
  const int is_array = ndarray ? PyObject_IsInstance(object, ndarray.get()) : -1;
  if (is_array < 0) {
    if (auto dropped = ordinary_exception(PyError::fetch()); !dropped) return std::unexpected(std::move(dropped.error()));
  }
  if (is_array != 1) return std::optional<Owned>();
  Owned from_numpy = Owned::steal(PyObject_CallMethod(torch_classes.module.get(), "from_numpy", "O", object));
  if (!from_numpy) return std::unexpected(PyError::fetch());
  if (!torch_classes.is_tensor(from_numpy.get())) {
    auto from = type_text(object);
    if (!from) return std::unexpected(std::move(from.error()));
    auto got = type_text(from_numpy.get());
    if (!got) return std::unexpected(std::move(got.error()));
    return std::unexpected(PyError::type_error(
        fmt::format("expected from_numpy() of a {} to give a torch.Tensor, got {}", *from, *got)));
  }
  auto contiguous = tensor_step(torch_classes, "contiguous", from_numpy.get(), object);
  if (!contiguous) return std::unexpected(std::move(contiguous.error()));
  return std::optional<Owned>(std::move(*contiguous));
}

}  // namespace

PyResult<torch::Tensor> tensor_from_py_object(PyObject* object) {
  auto classes = torch_classes();
  if (!classes) return std::unexpected(std::move(classes.error()));
  auto found = as_torch_tensor(*classes, object);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(type_text_error("expected a torch.Tensor or numpy.ndarray, got ", object));
  }
  PyObject* tensor = (*found)->get();
  PyObject* tensor_class = classes->tensor.get();

  auto dtype = property_of_class(tensor_class, "dtype", tensor);
  if (!dtype) return std::unexpected(std::move(dtype.error()));
  Owned dtype_text = Owned::steal(PyObject_Str(dtype->get()));
  if (!dtype_text) return std::unexpected(PyError::fetch());
  auto printed = printable_str(dtype_text.get());
  if (!printed) return std::unexpected(std::move(printed.error()));
  std::string text = std::move(*printed);
  if (const auto dot = text.rfind('.'); dot != std::string::npos) text.erase(0, dot + 1);
  const auto kind = kind_from_dtype_name(text);
  if (!kind) return std::unexpected(dtype_refused(text));

  auto shape = property_of_class(tensor_class, "shape", tensor);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (PyUnicode_Check(shape->get())) return std::unexpected(str_for_list_error());
  Owned items = Owned::steal(PySequence_Fast(shape->get(), "shape is not a sequence"));
  if (!items) return std::unexpected(PyError::fetch());
  std::vector<std::int64_t> sizes;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    const long long size = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
    if (size == -1 && PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
    sizes.push_back(size);
  }

  auto numel = unsigned_call_on_class(tensor_class, "numel", tensor);
  if (!numel) return std::unexpected(std::move(numel.error()));
  auto element_size = unsigned_call_on_class(tensor_class, "element_size", tensor);
  if (!element_size) return std::unexpected(std::move(element_size.error()));
  std::uint64_t byte_count = 0;
  if (__builtin_mul_overflow(*numel, *element_size, &byte_count)) {
    return std::unexpected(from_data_failed(fmt::format("{} elements of {} bytes do not fit in 64 bits", *numel,
                                                        *element_size)));
  }

  // The storage stays referenced until the copy is made.
  Owned storage;
  const std::byte* address = nullptr;
  if (byte_count != 0) {
    auto checked = checked_data(*classes, tensor, byte_count, storage);
    if (!checked) return std::unexpected(std::move(checked.error()));
    address = *checked;
  }
  auto made = torch::compat::f_from_data(std::span<const std::byte>(address, static_cast<std::size_t>(byte_count)),
                                         sizes, torch::to_dtype(*kind));
  if (!made) return std::unexpected(from_data_failed(made.error()));
  return std::move(*made);
}

PyResult<torch::ConcurrentTensor> extract_concurrent_tensor(PyObject* object) {
  auto tensor = tensor_from_py_object(object);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  return torch::ConcurrentTensor(std::move(*tensor));
}

PyResult<Owned> tensor_to_py_object(const torch::Tensor& tensor) {
  torch::Tensor contiguous = [&] {
    torch::Tensor on_cpu = torch::compat::to_device(tensor, torch::Device::cpu());
    return torch::compat::contiguous(on_cpu);
  }();
  const torch::Kind kind = torch::compat::kind(contiguous);
  const char* dtype_name = torch_dtype_attribute(kind);
  if (dtype_name == nullptr) return std::unexpected(dtype_refused(torch::debug_name(kind)));
  const std::vector<std::int64_t> sizes = torch::compat::size(contiguous);
  const std::int64_t count = torch::compat::numel(contiguous);

  auto classes = torch_classes();
  if (!classes) return std::unexpected(std::move(classes.error()));
  PyObject* torch_module = classes->module.get();
  auto dtype = attribute(torch_module, dtype_name);
  if (!dtype) return std::unexpected(std::move(dtype.error()));
  Owned size_list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(sizes.size())));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    PyList_SET_ITEM(size_list.get(), static_cast<Py_ssize_t>(i), Owned::steal_or_stop(PyLong_FromLongLong(sizes[i])).release());
  }
  // The device is named so that a default device set by the caller (or a device
  // context) cannot turn the result into a tensor whose memory is not host memory.
  Owned kwargs = Owned::steal_or_stop(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "dtype", dtype->get()) < 0) return std::unexpected(PyError::fetch());
  if (PyDict_SetItemString(kwargs.get(), "device", make_str("cpu").get()) < 0) {
    return std::unexpected(PyError::fetch());
  }
  auto empty = attribute(torch_module, "empty");
  if (!empty) return std::unexpected(std::move(empty.error()));
  Owned args = Owned::steal_or_stop(PyTuple_Pack(1, size_list.get()));
  Owned result = Owned::steal(PyObject_Call(empty->get(), args.get(), kwargs.get()));
  if (!result) return std::unexpected(PyError::fetch());
  if (!classes->is_tensor(result.get())) {
    return std::unexpected(type_text_error("expected torch.empty() to give a torch.Tensor, got ", result.get()));
  }
  if (count > 0) {
    const std::uint64_t byte_count = static_cast<std::uint64_t>(count) * torch::element_size(torch::to_dtype(kind));
    Owned storage;
    auto checked = checked_data(*classes, result.get(), byte_count, storage);
    if (!checked) return std::unexpected(std::move(checked.error()));
    void* destination = *checked;
    const auto n = static_cast<std::size_t>(count);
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
  const torch::Tensor private_handle = torch::concurrent_tensor_lock_clone(handle);
  return tensor_to_py_object(private_handle);
}

}  // namespace druvo::python
