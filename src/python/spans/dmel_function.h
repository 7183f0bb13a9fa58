#pragma once
// The module function `_dmel_to_tensor_container_bytes(dmel)`: an integer torch.Tensor
// or numpy.ndarray to the tensor-container bytes in which dmel data is stored.
#include <Python.h>

#include <string>

#include "base/status.h"
#include "python/machinery/error.h"

namespace druvo::python {

// Adds the function to the module (its __self__ the module, its __module__ the
// module's name) under its name, at the end of __all__.
PyResult<void> add_dmel_function(PyObject* module);

// The exception a failed container write raises: TypeError "Unsupported tensor dtype:
// {}" when the status text names an unsupported or unknown dtype, otherwise ValueError
// "Failed to serialize tensor: {}".
PyError container_write_error(const base::Status& status);

}  // namespace druvo::python
