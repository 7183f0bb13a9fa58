#pragma once
// Tensor operations in two layers. `ops` operations return a TchError. `compat`
// operations, which the rest of the system calls, stop on a libtorch failure with
// "druvo_torch_stable::compat op failed (see stderr for the libtorch exception): " and
// the error's debug form; libtorch writes the cause to standard error itself. Only
// `from_slice`, `f_from_data` and `f_copy_data_u8` return their failures instead.
//
// All tensors live on the CPU: an operation given another device stops with
// "only CPU tensors are supported". Inputs are borrowed and stay valid, except for
// `add`, which takes both operands over.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "torch/binding.h"

namespace druvo::torch {

// The element kind and device of a tensor to be created.
struct Options {
  Kind kind;
  Device device;
};

namespace ops {

// "aten::to" overload "dtype".
TchResult<Tensor> to_dtype(const Tensor& self, Kind kind);
// "aten::reshape".
TchResult<Tensor> reshape(const Tensor& self, std::span<const std::int64_t> shape);
// "aten::cat" of the tensors in order along `dim`.
TchResult<Tensor> cat(std::span<const Tensor* const> tensors, std::int64_t dim);
// "aten::zeros" on the CPU.
TchResult<Tensor> zeros(std::span<const std::int64_t> shape, Kind kind);
// "aten::stft" with every argument as given.
TchResult<Tensor> stft(const Tensor& self, std::int64_t n_fft, std::optional<std::int64_t> hop_length,
                       std::optional<std::int64_t> win_length, const Tensor* window, bool normalized,
                       std::optional<bool> onesided, std::optional<bool> return_complex,
                       std::optional<bool> align_to_window);
// "aten::equal": same sizes and the same values.
TchResult<bool> equal(const Tensor& self, const Tensor& other);
// Constant padding with 0.0; `widths` as libtorch's pad takes them (last dimension first).
TchResult<Tensor> pad(const Tensor& self, std::span<const std::int64_t> widths);
// A CPU tensor of `shape` filled with `value` converted to `kind`.
TchResult<Tensor> full(std::span<const std::int64_t> shape, double value, Kind kind);

}  // namespace ops

namespace compat {

// Operator calls by name.
Tensor contiguous(const Tensor& self);
Tensor to_kind(const Tensor& self, Kind kind);
Tensor squeeze_dim(const Tensor& self, std::int64_t dim);
Tensor unsqueeze(const Tensor& self, std::int64_t dim);
Tensor transpose(const Tensor& self, std::int64_t dim0, std::int64_t dim1);
Tensor select(const Tensor& self, std::int64_t dim, std::int64_t index);
Tensor index_select(const Tensor& self, std::int64_t dim, const Tensor& index);
Tensor view_as_real(const Tensor& self);
Tensor reshape(const Tensor& self, std::span<const std::int64_t> shape);
Tensor abs(const Tensor& self);
Tensor sqrt(const Tensor& self);
Tensor log10(const Tensor& self);
Tensor square(const Tensor& self);
Tensor matmul(const Tensor& self, const Tensor& other);
Tensor argmin(const Tensor& self, std::int64_t dim, bool keepdim);
// Compared against `max` converted to self's kind.
Tensor clamp_max(const Tensor& self, double max);
Tensor clamp_min(const Tensor& self, double min);
Tensor cat(std::span<const Tensor* const> tensors, std::int64_t dim);
// A float32 Hann window; any other kind stops with "only float32 hann windows are
// supported".
Tensor hann_window(std::int64_t length, bool periodic, Options options);
bool equal(const Tensor& self, const Tensor& other);

// Fixed-signature entries.
// a + b. Both operands are taken over and deleted, b first, whatever the outcome.
Tensor add(Tensor&& a, Tensor&& b);
// a - b, both borrowed.
Tensor sub(const Tensor& a, const Tensor& b);
// A 0-dimensional tensor of self's kind holding `value`.
Tensor scalar_like(const Tensor& self, double value);
// A second Tensor over the same storage.
Tensor shallow_clone(const Tensor& self);
Tensor to_device(const Tensor& self, Device device);
std::int64_t dim(const Tensor& self);
std::vector<std::int64_t> size(const Tensor& self);
std::int64_t numel(const Tensor& self);
Kind kind(const Tensor& self);
void* data_ptr(const Tensor& self);

// Constructors. An empty shape gives a 0-dimensional tensor.
Tensor zeros(std::span<const std::int64_t> shape, Options options);
Tensor full(std::span<const std::int64_t> shape, double value, Options options);
// The integer form: the value is converted to a 64-bit float first.
Tensor full_int64(std::span<const std::int64_t> shape, std::int64_t value, Options options);
// `steps` values from start to end, computed in double precision, the last exactly end.
Tensor linspace(double start, double end, std::int64_t steps, Options options);
// A Float32 / Float64 tensor of `shape` holding a copy of `values`.
TchResult<Tensor> from_slice(std::span<const float> values, std::span<const std::int64_t> shape);
TchResult<Tensor> from_slice(std::span<const double> values, std::span<const std::int64_t> shape);
// `from_data` with the error as its display text.
std::expected<Tensor, std::string> f_from_data(std::span<const std::byte> bytes, std::span<const std::int64_t> shape,
                                               Dtype dtype);

// Copies `count` elements out of the tensor into `destination`; misuse stops.
void copy_data(const Tensor& self, std::span<std::int32_t> destination, std::size_t count);
void copy_data(const Tensor& self, std::span<std::int64_t> destination, std::size_t count);
void copy_data(const Tensor& self, std::span<std::uint8_t> destination, std::size_t count);
void copy_data(const Tensor& self, std::span<std::int8_t> destination, std::size_t count);
// Copies the raw bytes of `count` elements of any kind.
std::expected<void, std::string> f_copy_data_u8(const Tensor& self, std::span<std::uint8_t> destination,
                                                std::size_t count);

}  // namespace compat

// Stops the operation with the compat failure text and the error's debug form.
[[noreturn]] void compat_failure(const TchError& error);
// Stops unless `device` is the CPU.
void assert_cpu(Device device);

}  // namespace druvo::torch
