#pragma once
// Raising a Status as a Python exception.
#include "base/status.h"
#include "python/machinery/error.h"

namespace druvo::python {

// The exception's message is the status's text form; its class follows the canonical
// code (INVALID_ARGUMENT and OUT_OF_RANGE raise ValueError, NOT_FOUND
// FileNotFoundError, ..., every other code RuntimeError).
PyError status_to_python_error(const base::Status& status);

}  // namespace druvo::python
