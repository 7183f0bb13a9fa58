#pragma once
// Test programs start without libtorch; tests that need tensors load the installed torch
// package's libtorch_cpu.so (as `import torch` would) and bind it.
#include <string>

namespace druvo::testing {

// $DRUVO_LIBTORCH_CPU, or the path asked from the Python interpreter without importing torch.
std::string libtorch_cpu_path();
// Loads and binds once per process; returns the failure text, or "" on success.
const std::string& ensure_libtorch();

}  // namespace druvo::testing
