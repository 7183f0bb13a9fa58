#pragma once
// The torch tests run against the libtorch_cpu.so of the installed `torch` package. The
// test program starts without it; a global environment first records what binding does
// then, and afterwards loads the library (as `import torch` would) and binds.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "torch/binding.h"
#include "torch/ops.h"

namespace druvo::torch::testing {

// The result of bind_libtorch before the library was loaded.
const TchResult<const StableAbiTable*>& bind_before_load();
// The dlopen handle of the loaded library.
void* libtorch_handle();

// The message of the stop that `f` ends with, or "" when it returns.
template <class F>
std::string stop_message(F&& f) {
  try {
    f();
  } catch (const druvo::PanicError& e) {
    return e.message();
  }
  return {};
}

inline Tensor tensor_f32(std::initializer_list<float> values, std::vector<std::int64_t> shape) {
  return compat::from_slice(std::span<const float>(values.begin(), values.size()), shape).value();
}
inline Tensor tensor_f64(std::initializer_list<double> values, std::vector<std::int64_t> shape) {
  return compat::from_slice(std::span<const double>(values.begin(), values.size()), shape).value();
}
// A tensor of another kind, converted from float64 values.
inline Tensor tensor_of(Kind kind, std::initializer_list<double> values, std::vector<std::int64_t> shape) {
  Tensor d = tensor_f64(values, std::move(shape));
  return kind == Kind::Double ? std::move(d) : compat::to_kind(d, kind);
}

// The elements of a tensor of element type T, in row-major order.
template <class T>
std::vector<T> values_of(const Tensor& t) {
  Tensor c = compat::contiguous(t);
  auto n = static_cast<std::size_t>(compat::numel(c));
  std::vector<T> out(n);
  EXPECT_EQ(element_size(compat::kind(c)), sizeof(T));
  auto copied = compat::f_copy_data_u8(c, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), n * sizeof(T)), n);
  EXPECT_TRUE(copied.has_value()) << copied.error();
  return out;
}

}  // namespace druvo::torch::testing
