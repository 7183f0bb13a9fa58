#pragma once
// Integer tensors across the Python boundary: a torch.Tensor (anything with `detach`) or
// a numpy.ndarray becomes a new owned tensor holding a copy of its elements, and a tensor
// of kind Uint8, Int8, Int or Int64 becomes a new torch.Tensor holding a copy of its own.
#include <Python.h>

#include "python/machinery/error.h"
#include "python/machinery/objects.h"
#include "torch/binding.h"
#include "torch/concurrent_tensor.h"

namespace druvo::python {

PyResult<torch::Tensor> tensor_from_py_object(PyObject* object);
PyResult<torch::ConcurrentTensor> extract_concurrent_tensor(PyObject* object);
PyResult<Owned> tensor_to_py_object(const torch::Tensor& tensor);
// A new torch.Tensor from the handle's tensor; the cell is not locked while Python runs.
PyResult<Owned> concurrent_tensor_to_py(const torch::ConcurrentTensor& handle);

}  // namespace druvo::python
