#pragma once
// Integer tensors across the Python boundary: a torch.Tensor (or subclass) or a
// numpy.ndarray becomes a new owned tensor holding a copy of its elements, and a tensor
// of kind Uint8, Int8, Int or Int64 becomes a new CPU torch.Tensor holding a copy of its
// own.
//
// Element data is copied straight from or to the address a tensor's data_ptr()
// reports, so that address is trusted only inside the tensor's own CPU storage: an
// object that merely looks like a tensor is refused, size and address are asked of
// torch.Tensor's own methods, and the range is checked against the storage.
#include <Python.h>

#include "python/machinery/error.h"
#include "python/machinery/objects.h"
#include "torch/binding.h"
#include "torch/concurrent_tensor.h"

namespace druvo::python {

PyResult<torch::Tensor> tensor_from_py_object(PyObject* object);
// The argument conversion of `_dmel_to_tensor_container_bytes`.
inline PyResult<torch::Tensor> extract_tensor(PyObject* object) { return tensor_from_py_object(object); }
PyResult<torch::ConcurrentTensor> extract_concurrent_tensor(PyObject* object);
PyResult<Owned> tensor_to_py_object(const torch::Tensor& tensor);
// A new torch.Tensor from the handle's tensor; the cell is not locked while Python runs.
PyResult<Owned> concurrent_tensor_to_py(const torch::ConcurrentTensor& handle);

}  // namespace druvo::python
