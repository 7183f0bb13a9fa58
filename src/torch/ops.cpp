/*
 * Provides the tensor operations used by the rest of the code, over two paths. Most calls go
 * through call_for_tensor or call_for_bool, with arguments in the operator schema's order. A few,
 * such as pad, full, subtract, scalar tensors and the shape queries, call the stable ABI's direct
 * functions instead. Functions in ops return errors as TchResult, while those in compat pass them
 * through unwrap and stop through compat_failure. Temporaries such as clamp bounds and
 * double-typed intermediates are reset before unwrap, so they are released even when the result is
 * an error.
 */
#include "torch/ops.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "torch/dispatch.h"

namespace druvo::torch {
namespace {

// An error goes to compat_failure, which panics; only a value ever comes back.
template <class T>
T unwrap(TchResult<T> result) {
  if (!result) {
    compat_failure(result.error());
  }
  return std::move(*result);
}

// The text follows the layout of a failed equality assertion, with the two sides on separate
// lines.
[[noreturn]] void assertion_failed(std::string_view message, std::string_view left, std::string_view right) {
  panic(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right));
}

Tensor call_tensor(std::string_view op, std::string_view overload, std::initializer_list<DispatchArg> args) {
  // The initializer_list's backing array lives until the full expression ends, so the span over it
  // is valid for the whole call.
  return unwrap(call_for_tensor(op, overload, std::span<const DispatchArg>(args.begin(), args.size())));
}

TchResult<Tensor> try_call_tensor(std::string_view op, std::string_view overload,
                                  std::initializer_list<DispatchArg> args) {
  return call_for_tensor(op, overload, std::span<const DispatchArg>(args.begin(), args.size()));
}

std::vector<std::int64_t> to_vector(std::span<const std::int64_t> values) {
  return std::vector<std::int64_t>(values.begin(), values.end());
}

template <class T>
TchResult<Tensor> from_slice_impl(std::span<const T> values, std::span<const std::int64_t> shape, Dtype dtype) {
  // An empty shape multiplies nothing and leaves numel at 1, so a 0-dim tensor takes exactly one
  // value.
  std::int64_t numel = 1;
  bool overflow = false;
  for (std::int64_t s : shape) {
    // Once overflow is set, short-circuiting skips the remaining multiplications; the message then
    // prints "overflow" instead of numel.
    overflow = overflow || __builtin_mul_overflow(numel, s, &numel);
  }
  // For example, shape {2, 3} needs exactly six values; a negative numel or any mismatch is a
  // shape error and no tensor is made.
  if (overflow || numel < 0 || static_cast<std::uint64_t>(numel) != values.size()) {
    return std::unexpected(TchError::shape(fmt::format("shape {} (numel {}) != data len {}", list_text(shape),
                                                       overflow ? std::string("overflow") : std::to_string(numel),
                                                       values.size())));
  }
  // The new tensor's contents are whatever empty_strided leaves, so the copy below must cover
  // every element, which the count check above makes sure of.
  auto tensor = empty_strided(shape, dtype);
  if (!tensor) {
    return tensor;
  }
  // With zero elements, as for shape {0, 4}, no data pointer is requested and nothing is copied.
  if (!values.empty()) {
    auto data = get_data_ptr(*tensor);
    if (!data) {
      return std::unexpected(std::move(data.error()));
    }
    // Copies values.size_bytes(), that is numel times sizeof(T); each caller pairs T with its
    // dtype, float with Float32 and double with Float64.
    std::memcpy(*data, values.data(), values.size_bytes());
  }
  return tensor;
}

template <class T>
void copy_data_impl(const Tensor& self, std::span<T> destination, std::size_t count, Kind destination_kind) {
  // count is in elements of T; the checks run in this order, so a short destination is reported
  // before a kind mismatch.
  if (destination.size() < count) {
    panic("copy_data dst too small");
  }
  Kind k = compat::kind(self);
  if (k != destination_kind) {
    assertion_failed("copy_data dtype mismatch", debug_name(k), debug_name(destination_kind));
  }
  if (!unwrap(is_contiguous(self))) {
    panic("copy_data needs a contiguous tensor");
  }
  // Never read past the tensor's own elements.
  if (std::int64_t n = compat::numel(self); count > static_cast<std::uint64_t>(n)) {
    panic(fmt::format("copy_data count {} exceeds numel {}", count, n));
  }
  if (count > 0) {
    std::memcpy(destination.data(), compat::data_ptr(self), count * sizeof(T));
  }
}

}  // namespace

// Never returns; the error's debug text becomes part of the panic message.
void compat_failure(const TchError& error) {
  panic(fmt::format("druvo_torch_stable::compat op failed (see stderr for the libtorch exception): {}",
                    error.debug()));
}

// Checks only the device value; the functions in this file call it before any CPU-only creation.
void assert_cpu(Device device) {
  if (!device.is_cpu()) {
    assertion_failed("only CPU tensors are supported", device.debug(), Device::cpu().debug());
  }
}

namespace ops {

TchResult<Tensor> to_dtype(const Tensor& self, Kind kind) {
  // Schema order is self, dtype, non_blocking false, copy false and memory_format None; with copy
  // false, libtorch may return self unchanged when the dtype already matches.
  return try_call_tensor("aten::to", "dtype",
                         {DispatchArg::tensor(self), DispatchArg::scalar_type(to_dtype(kind)),
                          DispatchArg::boolean(false), DispatchArg::boolean(false), DispatchArg::none()});
}

TchResult<Tensor> reshape(const Tensor& self, std::span<const std::int64_t> shape) {
  return try_call_tensor("aten::reshape", "", {DispatchArg::tensor(self), DispatchArg::int_list(to_vector(shape))});
}

// The list borrows the pointed-to tensors, each of which must stay alive for the call.
TchResult<Tensor> cat(std::span<const Tensor* const> tensors, std::int64_t dim) {
  return try_call_tensor("aten::cat", "",
                         {DispatchArg::tensor_list(std::vector<const Tensor*>(tensors.begin(), tensors.end())),
                          DispatchArg::integer(dim)});
}

TchResult<Tensor> zeros(std::span<const std::int64_t> shape, Kind kind) {
  // The three nones are layout, device and pin_memory; the dtype is always given.
  return try_call_tensor("aten::zeros", "",
                         {DispatchArg::int_list(to_vector(shape)), DispatchArg::optional_scalar_type(to_dtype(kind)),
                          DispatchArg::none(), DispatchArg::none(), DispatchArg::none()});
}

TchResult<Tensor> stft(const Tensor& self, std::int64_t n_fft, std::optional<std::int64_t> hop_length,
                       std::optional<std::int64_t> win_length, const Tensor* window, bool normalized,
                       std::optional<bool> onesided, std::optional<bool> return_complex,
                       std::optional<bool> align_to_window) {
  // Each absent optional becomes a null slot, and window counts as absent when it is nullptr.
  return try_call_tensor("aten::stft", "",
                         {DispatchArg::tensor(self), DispatchArg::integer(n_fft), DispatchArg::optional_int(hop_length),
                          DispatchArg::optional_int(win_length), DispatchArg::optional_tensor(window),
                          DispatchArg::boolean(normalized), DispatchArg::optional_bool(onesided),
                          DispatchArg::optional_bool(return_complex), DispatchArg::optional_bool(align_to_window)});
}

TchResult<bool> equal(const Tensor& self, const Tensor& other) {
  const DispatchArg args[] = {DispatchArg::tensor(self), DispatchArg::tensor(other)};
  // An error comes back to the caller here; compat::equal is the variant that stops.
  return call_for_bool("aten::equal", "", args);
}

TchResult<Tensor> pad(const Tensor& self, std::span<const std::int64_t> widths) {
  const StableAbiTable& abi = stable_abi();
  double value = 0.0;
  TensorHandle out = nullptr;
  // Pads with the constant 0.0; widths is passed as a pointer and a count, in the order libtorch
  // expects for its padding list.
  AbiResult rc = abi.aten_pad(self.get(), widths.data(), static_cast<std::int64_t>(widths.size()), "constant",
                              &value, &out);
  if (rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_aten_pad", rc));
  }
  return Tensor(out);
}

TchResult<Tensor> full(std::span<const std::int64_t> shape, double value, Kind kind) {
  const StableAbiTable& abi = stable_abi();
  // The dtype and device codes are passed by pointer, with device index 0 on CPU.
  std::int32_t dtype = abi.dtype_code[static_cast<std::size_t>(to_dtype(kind))]();
  std::int32_t device = abi.cpu_device_type;
  TensorHandle out = nullptr;
  AbiResult rc = abi.aten_full(shape.data(), static_cast<std::int64_t>(shape.size()), value, &dtype, nullptr, &device,
                               0, nullptr, &out);
  if (rc != 0) {
    return std::unexpected(TchError::call("aoti_torch_aten_full", rc));
  }
  return Tensor(out);
}

}  // namespace ops

namespace compat {

Tensor contiguous(const Tensor& self) {
  return call_tensor("aten::contiguous", "",
                     {DispatchArg::tensor(self), DispatchArg::memory_format(MemoryFormat::Contiguous)});
}

Tensor to_kind(const Tensor& self, Kind kind) { return unwrap(ops::to_dtype(self, kind)); }

Tensor squeeze_dim(const Tensor& self, std::int64_t dim) {
  return call_tensor("aten::squeeze", "dim", {DispatchArg::tensor(self), DispatchArg::integer(dim)});
}

Tensor unsqueeze(const Tensor& self, std::int64_t dim) {
  return call_tensor("aten::unsqueeze", "", {DispatchArg::tensor(self), DispatchArg::integer(dim)});
}

Tensor transpose(const Tensor& self, std::int64_t dim0, std::int64_t dim1) {
  return call_tensor("aten::transpose", "int",
                     {DispatchArg::tensor(self), DispatchArg::integer(dim0), DispatchArg::integer(dim1)});
}

Tensor select(const Tensor& self, std::int64_t dim, std::int64_t index) {
  return call_tensor("aten::select", "int",
                     {DispatchArg::tensor(self), DispatchArg::integer(dim), DispatchArg::integer(index)});
}

Tensor index_select(const Tensor& self, std::int64_t dim, const Tensor& index) {
  return call_tensor("aten::index_select", "",
                     {DispatchArg::tensor(self), DispatchArg::integer(dim), DispatchArg::tensor(index)});
}

Tensor view_as_real(const Tensor& self) { return call_tensor("aten::view_as_real", "", {DispatchArg::tensor(self)}); }

Tensor reshape(const Tensor& self, std::span<const std::int64_t> shape) { return unwrap(ops::reshape(self, shape)); }

Tensor abs(const Tensor& self) { return call_tensor("aten::abs", "", {DispatchArg::tensor(self)}); }
Tensor sqrt(const Tensor& self) { return call_tensor("aten::sqrt", "", {DispatchArg::tensor(self)}); }
Tensor log10(const Tensor& self) { return call_tensor("aten::log10", "", {DispatchArg::tensor(self)}); }
Tensor square(const Tensor& self) { return call_tensor("aten::square", "", {DispatchArg::tensor(self)}); }

Tensor matmul(const Tensor& self, const Tensor& other) {
  return call_tensor("aten::matmul", "", {DispatchArg::tensor(self), DispatchArg::tensor(other)});
}

Tensor argmin(const Tensor& self, std::int64_t dim, bool keepdim) {
  return call_tensor("aten::argmin", "",
                     {DispatchArg::tensor(self), DispatchArg::optional_int(dim), DispatchArg::boolean(keepdim)});
}

Tensor clamp_max(const Tensor& self, double max) {
  // bound is a 0-dim tensor of self's kind, so the Tensor overload can take a double limit.
  Tensor bound = scalar_like(self, max);
  auto result = try_call_tensor("aten::clamp_max", "Tensor", {DispatchArg::tensor(self), DispatchArg::tensor(bound)});
  // Released before unwrap, which may panic, so the bound never outlives this call.
  bound.reset();
  return unwrap(std::move(result));
}

Tensor clamp_min(const Tensor& self, double min) {
  Tensor bound = scalar_like(self, min);
  auto result = try_call_tensor("aten::clamp_min", "Tensor", {DispatchArg::tensor(self), DispatchArg::tensor(bound)});
  bound.reset();
  return unwrap(std::move(result));
}

Tensor cat(std::span<const Tensor* const> tensors, std::int64_t dim) { return unwrap(ops::cat(tensors, dim)); }

Tensor hann_window(std::int64_t length, bool periodic, Options options) {
  if (options.kind != Kind::Float) {
    assertion_failed("only float32 hann windows are supported", debug_name(options.kind), debug_name(Kind::Float));
  }
  assert_cpu(options.device);
  return call_tensor("aten::hann_window", "periodic",
                     {DispatchArg::integer(length), DispatchArg::boolean(periodic),
                      DispatchArg::optional_scalar_type(Dtype::Float32), DispatchArg::none(), DispatchArg::none(),
                      DispatchArg::none()});
}

bool equal(const Tensor& self, const Tensor& other) { return unwrap(ops::equal(self, other)); }

Tensor add(Tensor&& a, Tensor&& b) {
  // Moving the operands into locals makes this function own them, so both are released here
  // whatever the result.
  Tensor left = std::move(a);
  Tensor right = std::move(b);
  const StableAbiTable& abi = stable_abi();
  TensorHandle out = nullptr;
  // subtract computes left minus alpha times right, so alpha -1 gives the sum: 2 and 3 give 2 -
  // (-1)(3) = 5.
  AbiResult rc = abi.aten_subtract_tensor(left.get(), right.get(), -1.0, &out);
  right.reset();
  left.reset();
  if (rc != 0) {
    compat_failure(TchError::call("aoti_torch_aten_subtract_Tensor", rc));
  }
  return Tensor(out);
}

Tensor sub(const Tensor& a, const Tensor& b) {
  TensorHandle out = nullptr;
  // With alpha 1 this is plain a - b; the operands remain the caller's.
  if (AbiResult rc = stable_abi().aten_subtract_tensor(a.get(), b.get(), 1.0, &out); rc != 0) {
    compat_failure(TchError::call("aoti_torch_aten_subtract_Tensor", rc));
  }
  return Tensor(out);
}

Tensor scalar_like(const Tensor& self, double value) {
  const StableAbiTable& abi = stable_abi();
  Kind k = kind(self);
  TensorHandle out = nullptr;
  // A Float scalar is made directly, so the value is rounded to float only once.
  if (k == Kind::Float) {
    if (AbiResult rc = abi.scalar_to_tensor_float32(static_cast<float>(value), &out); rc != 0) {
      compat_failure(TchError::call("aoti_torch_scalar_to_tensor_float32", rc));
    }
    return Tensor(out);
  }
  // Every other kind goes through a float64 tensor; for example, Int64 with 3.0 gives a float64
  // 3.0 that is then converted to an Int64 3.
  if (AbiResult rc = abi.scalar_to_tensor_float64(value, &out); rc != 0) {
    compat_failure(TchError::call("aoti_torch_scalar_to_tensor_float64", rc));
  }
  Tensor as_double(out);
  if (k == Kind::Double) {
    return as_double;
  }
  auto converted = ops::to_dtype(as_double, k);
  as_double.reset();
  return unwrap(std::move(converted));
}

Tensor shallow_clone(const Tensor& self) {
  TensorHandle out = nullptr;
  // The new handle shares the tensor's storage, so writes through either one are seen through
  // both.
  if (AbiResult rc = stable_abi().new_tensor_handle(self.get(), &out); rc != 0) {
    compat_failure(TchError::call("aoti_torch_new_tensor_handle", rc));
  }
  return Tensor(out);
}

Tensor to_device(const Tensor& self, Device device) {
  // Because only CPU is allowed, the tensor is already on the target device and a new handle is
  // enough.
  assert_cpu(device);
  return shallow_clone(self);
}

std::int64_t dim(const Tensor& self) {
  std::int64_t d = 0;
  if (AbiResult rc = stable_abi().get_dim(self.get(), &d); rc != 0) {
    compat_failure(TchError::call("aoti_torch_get_dim", rc));
  }
  return d;
}

std::vector<std::int64_t> size(const Tensor& self) { return unwrap(get_sizes(self)); }

std::int64_t numel(const Tensor& self) {
  std::int64_t n = 0;
  if (AbiResult rc = stable_abi().get_numel(self.get(), &n); rc != 0) {
    compat_failure(TchError::call("aoti_torch_get_numel", rc));
  }
  return n;
}

// The dtype from get_dtype is mapped to a Kind; a failed query stops through compat_failure.
Kind kind(const Tensor& self) { return to_kind(unwrap(get_dtype(self))); }

void* data_ptr(const Tensor& self) { return unwrap(get_data_ptr(self)); }

Tensor zeros(std::span<const std::int64_t> shape, Options options) {
  assert_cpu(options.device);
  return unwrap(ops::zeros(shape, options.kind));
}

Tensor full(std::span<const std::int64_t> shape, double value, Options options) {
  assert_cpu(options.device);
  return unwrap(ops::full(shape, value, options.kind));
}

Tensor full_int64(std::span<const std::int64_t> shape, std::int64_t value, Options options) {
  // The value passes through double, so integers beyond 2^53 in magnitude come out rounded to the
  // nearest double.
  return full(shape, static_cast<double>(value), options);
}

Tensor linspace(double start, double end, std::int64_t steps, Options options) {
  assert_cpu(options.device);
  std::vector<double> values;
  // One step yields just start and zero steps an empty tensor of shape {0}; negative steps leave
  // values empty, so from_slice reports a shape error and unwrap stops.
  if (steps == 1) {
    values.push_back(start);
  } else if (steps > 1) {
    values.resize(static_cast<std::size_t>(steps));
    const double step = (end - start) / static_cast<double>(steps - 1);
    // The first half counts up from start and the rest counts down from end, so both endpoints
    // come out exact: start 0, end 1, steps 5 gives step 0.25, half 2, and values 0, 0.25, 0.5,
    // 0.75, 1.
    const std::int64_t half = steps / 2;
    for (std::int64_t i = 0; i < steps; ++i) {
      values[static_cast<std::size_t>(i)] =
          i < half ? start + static_cast<double>(i) * step : end - static_cast<double>(steps - 1 - i) * step;
    }
  }
  const std::int64_t shape[] = {steps};
  // The values are built in double and converted below unless Double was asked for.
  Tensor as_double = unwrap(from_slice(std::span<const double>(values), shape));
  if (options.kind == Kind::Double) {
    return as_double;
  }
  auto converted = ops::to_dtype(as_double, options.kind);
  as_double.reset();
  return unwrap(std::move(converted));
}

TchResult<Tensor> from_slice(std::span<const float> values, std::span<const std::int64_t> shape) {
  return from_slice_impl(values, shape, Dtype::Float32);
}

TchResult<Tensor> from_slice(std::span<const double> values, std::span<const std::int64_t> shape) {
  return from_slice_impl(values, shape, Dtype::Float64);
}

std::expected<Tensor, std::string> f_from_data(std::span<const std::byte> bytes, std::span<const std::int64_t> shape,
                                               Dtype dtype) {
  auto tensor = from_data(bytes, shape, dtype);
  if (!tensor) {
    // The structured error becomes its text, so callers receive a plain string.
    return std::unexpected(tensor.error().to_text());
  }
  return std::move(*tensor);
}

void copy_data(const Tensor& self, std::span<std::int32_t> destination, std::size_t count) {
  copy_data_impl(self, destination, count, Kind::Int);
}
void copy_data(const Tensor& self, std::span<std::int64_t> destination, std::size_t count) {
  copy_data_impl(self, destination, count, Kind::Int64);
}
void copy_data(const Tensor& self, std::span<std::uint8_t> destination, std::size_t count) {
  copy_data_impl(self, destination, count, Kind::Uint8);
}
void copy_data(const Tensor& self, std::span<std::int8_t> destination, std::size_t count) {
  copy_data_impl(self, destination, count, Kind::Int8);
}

std::expected<void, std::string> f_copy_data_u8(const Tensor& self, std::span<std::uint8_t> destination,
                                                std::size_t count) {
  // count is in elements of the tensor's own kind, while destination is raw bytes: a Float tensor
  // with count 4 needs 16 bytes.
  Kind k = kind(self);
  std::size_t needed = 0;
  const bool overflow = __builtin_mul_overflow(count, element_size(k), &needed);
  // On overflow this check is skipped, and the count check below reports the error instead.
  if (!overflow && destination.size() < needed) {
    return std::unexpected(fmt::format("f_copy_data_u8: dst {} bytes < needed {}", destination.size(), needed));
  }
  // Never read past the tensor's own elements.
  if (const std::int64_t n = compat::numel(self); overflow || count > static_cast<std::uint64_t>(n)) {
    return std::unexpected(fmt::format("f_copy_data_u8: count {} exceeds numel {}", count, n));
  }
  // Unlike copy_data, every failure here is returned as text instead of stopping.
  auto contiguous = is_contiguous(self);
  if (!contiguous) {
    return std::unexpected(contiguous.error().to_text());
  }
  if (!*contiguous) {
    return std::unexpected(std::string("f_copy_data_u8 needs a contiguous tensor"));
  }
  // When needed is 0, from count 0 or a zero-sized element, the data pointer is never requested.
  if (needed > 0) {
    auto data = get_data_ptr(self);
    if (!data) {
      return std::unexpected(data.error().to_text());
    }
    std::memcpy(destination.data(), *data, needed);
  }
  return {};
}

}  // namespace compat
}  // namespace druvo::torch
