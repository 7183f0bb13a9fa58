/*
 * Tests the tensor operations against the real libtorch that the fixture loads. Each test builds
 * small CPU tensors with the fixture helpers, runs a compat or ops function and reads the elements
 * back with values_of. The compat forms stop with a PanicError, which stop_message catches so its
 * text can be compared. The ops forms return a TchResult, whose error tag, text and debug form are
 * checked. Several tests pin the order of checks, such as dtype before device, or destination size
 * before element count.
 */
#include "torch/ops.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "libtorch_fixture.h"

namespace druvo::torch {
namespace {

using testing::stop_message;
using testing::tensor_f32;
using testing::tensor_f64;
using testing::tensor_of;
using testing::values_of;
using Shape = std::vector<std::int64_t>;

constexpr Options kFloatCpu{Kind::Float, Device::cpu()};
constexpr Options kDoubleCpu{Kind::Double, Device::cpu()};
// Every compat stop message begins with this prefix, followed by exactly the debug form of the
// underlying ops error, as the Equal and Cat tests confirm.
const std::string kCompatStop = "druvo_torch_stable::compat op failed (see stderr for the libtorch exception): ";

TEST(Ops, HannWindowMatchesTheClosedForm) {
  Tensor w = compat::hann_window(400, true, kFloatCpu);
  EXPECT_EQ(compat::kind(w), Kind::Float);
  EXPECT_EQ(compat::size(w), Shape{400});
  std::vector<float> v = values_of<float>(w);
  // With the periodic flag set, the closed form divides by the length, 400, rather than by 399.
  for (int n = 0; n < 400; ++n) {
    double expected = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 400.0);
    EXPECT_NEAR(v[static_cast<std::size_t>(n)], expected, 1e-6) << n;
  }
  // The symmetric form divides by length - 1.
  std::vector<float> sym = values_of<float>(compat::hann_window(5, false, kFloatCpu));
  // With length 5 the divisor is 4, so n = 2 gives 0.5 - 0.5·cos(π) = 1 and n = 4 gives 0.5 -
  // 0.5·cos(2π) = 0.
  EXPECT_NEAR(sym[2], 1.0, 1e-7);
  EXPECT_NEAR(sym[4], 0.0, 1e-7);
}

TEST(Ops, HannWindowAssertsFloatBeforeDevice) {
  // Kind and device are both wrong here, yet only the float assertion appears, which shows that
  // the kind is checked first.
  EXPECT_EQ(stop_message([] { (void)compat::hann_window(400, true, {Kind::Double, Device::other(1)}); }),
            "assertion `left == right` failed: only float32 hann windows are supported\n  left: Double\n right: Float");
  EXPECT_EQ(stop_message([] { (void)compat::hann_window(400, true, {Kind::Float, Device::other(1)}); }),
            "assertion `left == right` failed: only CPU tensors are supported\n  left: Other(1)\n right: Cpu");
}

TEST(Ops, OnlyCpuIsAccepted) {
  Tensor t = tensor_f32({1, 2}, {2});
  const Options other{Kind::Float, Device::other(1)};
  const std::int64_t shape[] = {2};
  // Each of the four constructors must reject the non-CPU device with the same assertion text.
  for (auto stop : {stop_message([&] { (void)compat::to_device(t, Device::other(1)); }),
                    stop_message([&] { (void)compat::zeros(shape, other); }),
                    stop_message([&] { (void)compat::full(shape, 1.0, other); }),
                    stop_message([&] { (void)compat::linspace(0, 1, 2, other); })}) {
    EXPECT_EQ(stop, "assertion `left == right` failed: only CPU tensors are supported\n  left: Other(1)\n right: Cpu");
  }
  // Moving a tensor to the CPU when it is already there gives a new handle that shares the same
  // storage, so the handles differ while the data pointers match.
  Tensor same = compat::to_device(t, Device::cpu());
  EXPECT_NE(same.get(), t.get());
  EXPECT_EQ(compat::data_ptr(same), compat::data_ptr(t));
}

TEST(Ops, Linspace) {
  // Five points from 0 to 1 are spaced by (1 - 0) / 4 = 0.25.
  EXPECT_EQ(values_of<double>(compat::linspace(0.0, 1.0, 5, kDoubleCpu)),
            std::vector<double>({0.0, 0.25, 0.5, 0.75, 1.0}));
  // A single point yields just the start value.
  EXPECT_EQ(values_of<double>(compat::linspace(3.0, 9.0, 1, kDoubleCpu)), std::vector<double>({3.0}));
  Tensor empty = compat::linspace(0.0, 1.0, 0, kDoubleCpu);
  EXPECT_EQ(compat::size(empty), Shape{0});
  // The last value is exactly `end` even when the step does not divide evenly.
  std::vector<double> thirds = values_of<double>(compat::linspace(0.0, 0.7, 4, kDoubleCpu));
  EXPECT_EQ(thirds.back(), 0.7);
  EXPECT_EQ(thirds.front(), 0.0);
  // Computed in double precision, converted once.
  Tensor f = compat::linspace(0.0, 1.0, 3, kFloatCpu);
  EXPECT_EQ(compat::kind(f), Kind::Float);
  EXPECT_EQ(values_of<float>(f), std::vector<float>({0.0f, 0.5f, 1.0f}));
  // A negative count reaches from_slice's shape check (numel -2 against 0 data), and the compat
  // form stops with that Shape error's debug text.
  EXPECT_EQ(stop_message([] { (void)compat::linspace(0.0, 1.0, -2, kDoubleCpu); }),
            kCompatStop + "Shape(\"shape [-2] (numel -2) != data len 0\")");
}

TEST(Ops, StftShapeAndPeak) {
  // 16,800 samples, n_fft 1600, hop 800: 801 bins, 20 frames.
  constexpr int kSamples = 16800;
  std::vector<float> samples(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    // A frequency of 100 / 1600 cycles per sample gives a period of 16 samples, and with n_fft
    // 1600 each bin is one cycle per 1600 samples.
    samples[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 100.0 * i / 1600.0));
  }
  const std::int64_t shape[] = {1, kSamples};
  Tensor signal = compat::from_slice(std::span<const float>(samples), shape).value();
  Tensor window = compat::hann_window(1600, true, kFloatCpu);
  Tensor spectrum = ops::stft(signal, 1600, 800, 1600, &window, false, true, true, false).value();
  EXPECT_EQ(compat::kind(spectrum), Kind::ComplexFloat);
  // The counts match 1600 / 2 + 1 = 801 one-sided bins and (16800 - 1600) / 800 + 1 = 20 frames.
  EXPECT_EQ(compat::size(spectrum), Shape({1, 801, 20}));
  // view_as_real exposes the real and imaginary parts as a trailing dimension of size 2.
  EXPECT_EQ(compat::size(compat::view_as_real(spectrum)), Shape({1, 801, 20, 2}));
  // A sine of period 16 samples peaks in bin 100 of every frame.
  Tensor magnitude = compat::abs(spectrum);
  // Selecting index 7 on dimension 2 keeps the 801 bin magnitudes of a single frame.
  Tensor frame = compat::select(magnitude, 2, 7);
  std::vector<float> bins = values_of<float>(frame);
  ASSERT_EQ(bins.size(), 801u);
  EXPECT_EQ(std::max_element(bins.begin(), bins.end()) - bins.begin(), 100);
  // A window of the wrong length is libtorch's error.
  Tensor short_window = compat::hann_window(100, true, kFloatCpu);
  // The ops error carries only the dispatcher function name, not libtorch's message.
  EXPECT_EQ(ops::stft(signal, 1600, 800, 1600, &short_window, false, true, true, false).error().text(),
            "torch_call_dispatcher");
}

TEST(Ops, EqualAndItsFailure) {
  Tensor a = tensor_f32({1, 2, 3}, {3});
  Tensor b = tensor_f32({1, 2, 3}, {3});
  Tensor c = tensor_f32({1, 2, 4}, {3});
  Tensor d = tensor_f32({1, 2}, {2});
  EXPECT_TRUE(compat::equal(a, b));
  EXPECT_FALSE(compat::equal(a, c));
  EXPECT_FALSE(compat::equal(a, d));
  EXPECT_TRUE(ops::equal(a, b).value());

  // A tensor on another device (made here through libtorch directly, since nothing in
  // the binding leaves the CPU) makes "aten::equal" fail: the ops form returns the
  // error, the compat form stops with it.
  auto meta_type = reinterpret_cast<std::int32_t (*)()>(dlsym(testing::libtorch_handle(), "aoti_torch_device_type_meta"));
  ASSERT_NE(meta_type, nullptr);
  const StableAbiTable& abi = stable_abi();
  const std::int64_t sizes[] = {3};
  const std::int64_t strides[] = {1};
  TensorHandle h = nullptr;
  // This allocates a 1-D float tensor of 3 elements, stride 1, on the meta device with index 0;
  // the test treats a zero return as success.
  ASSERT_EQ(abi.empty_strided(1, sizes, strides, abi.dtype_code[static_cast<std::size_t>(Dtype::Float32)](),
                              meta_type(), 0, &h),
            0);
  Tensor elsewhere(h);
  auto failed = ops::equal(a, elsewhere);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().tag(), TchError::Tag::Call);
  EXPECT_EQ(failed.error().text(), "torch_call_dispatcher");
  // The compat stop is the common prefix followed by exactly the ops error's debug string.
  EXPECT_EQ(stop_message([&] { (void)compat::equal(a, elsewhere); }), kCompatStop + failed.error().debug());
}

TEST(Ops, Cat) {
  Tensor a = tensor_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor b = tensor_f32({7, 8, 9}, {1, 3});
  const Tensor* both[] = {&a, &b};
  // Along dimension 0, the 2x3 and 1x3 parts stack into a 3x3 tensor, with rows in argument order.
  Tensor rows = compat::cat(both, 0);
  EXPECT_EQ(compat::size(rows), Shape({3, 3}));
  EXPECT_EQ(values_of<float>(rows), std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Along dimension 1 the sizes of dimension 0 must agree: the ops form returns the
  // error, the compat form stops with it.
  auto bad = ops::cat(both, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "torch_call_dispatcher");
  EXPECT_EQ(stop_message([&] { (void)compat::cat(both, 1); }), kCompatStop + bad.error().debug());
  // debug renders a Call error as struct-like text that holds the function name and the numeric
  // code.
  EXPECT_EQ(bad.error().debug(), "Call { func: \"torch_call_dispatcher\", code: " + std::to_string(bad.error().code()) + " }");
}

TEST(Ops, ClampAgainstTheBoundConvertedToSelfsKind) {
  Tensor ints = tensor_of(Kind::Int64, {1, 2, 3, 4}, {4});
  // The bound 2.5 is first converted to Int64 and becomes 2, so larger values clamp to 2 and the
  // result stays Int64.
  Tensor hi = compat::clamp_max(ints, 2.5);
  EXPECT_EQ(compat::kind(hi), Kind::Int64);
  EXPECT_EQ(values_of<std::int64_t>(hi), std::vector<std::int64_t>({1, 2, 2, 2}));
  // The same conversion turns the lower bound into 2, so 1 rises to 2.
  EXPECT_EQ(values_of<std::int64_t>(compat::clamp_min(ints, 2.5)), std::vector<std::int64_t>({2, 2, 3, 4}));
  Tensor floats = tensor_f32({1, 2, 3, 4}, {4});
  // For a float tensor the bound stays 2.5.
  EXPECT_EQ(values_of<float>(compat::clamp_max(floats, 2.5)), std::vector<float>({1, 2, 2.5f, 2.5f}));
  EXPECT_EQ(values_of<float>(compat::clamp_min(floats, 2.5)), std::vector<float>({2.5f, 2.5f, 3, 4}));
}

TEST(Ops, ScalarLike) {
  // scalar_like returns a 0-dim tensor of the argument's kind.
  Tensor f = compat::scalar_like(tensor_f32({0}, {1}), 1.25);
  EXPECT_EQ(compat::dim(f), 0);
  EXPECT_EQ(compat::kind(f), Kind::Float);
  Tensor u = compat::scalar_like(tensor_of(Kind::Uint8, {0}, {1}), 7.9);
  EXPECT_EQ(compat::kind(u), Kind::Uint8);
  // Converting 7.9 to Uint8 truncates it to 7.
  EXPECT_EQ(values_of<std::uint8_t>(u), std::vector<std::uint8_t>({7}));
  EXPECT_EQ(values_of<double>(compat::scalar_like(tensor_f64({0}, {1}), 0.1)), std::vector<double>({0.1}));
}

TEST(Ops, AddTakesTheOperandsOverSubBorrows) {
  Tensor a = tensor_f32({1, 2}, {2});
  Tensor b = tensor_f32({10, 20}, {2});
  // sub leaves both operands valid, as the has_value checks below confirm.
  Tensor diff = compat::sub(b, a);
  EXPECT_EQ(values_of<float>(diff), std::vector<float>({9, 18}));
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  // add takes its operands by rvalue and leaves both empty afterwards.
  Tensor sum = compat::add(std::move(a), std::move(b));
  EXPECT_EQ(values_of<float>(sum), std::vector<float>({11, 22}));
  EXPECT_FALSE(a.has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(b.has_value());  // NOLINT(bugprone-use-after-move)
  // A failing add still deletes both operands before it stops.
  Tensor x = tensor_f32({1, 2}, {2});
  Tensor y = tensor_f32({1, 2, 3}, {3});
  // Sizes 2 and 3 do not broadcast, and the error names aoti_torch_aten_subtract_Tensor with code
  // 1, so this add is carried out through that kernel.
  EXPECT_EQ(stop_message([&] { (void)compat::add(std::move(x), std::move(y)); }),
            kCompatStop + "Call { func: \"aoti_torch_aten_subtract_Tensor\", code: 1 }");
  EXPECT_FALSE(x.has_value());
  EXPECT_FALSE(y.has_value());
}

TEST(Ops, PadAndFullAndZeros) {
  Tensor t = tensor_f32({1, 2, 3}, {1, 3});
  const std::int64_t widths[] = {2, 1};
  // Widths {2, 1} put two zeros before the last dimension and one after it, giving 3 + 2 + 1 = 6
  // elements.
  Tensor padded = ops::pad(t, widths).value();
  EXPECT_EQ(compat::size(padded), Shape({1, 6}));
  EXPECT_EQ(values_of<float>(padded), std::vector<float>({0, 0, 1, 2, 3, 0}));

  const std::int64_t shape[] = {2, 2};
  // The integer 7 fills Int (32-bit) storage, which is read back as int32_t.
  Tensor sevens = compat::full_int64(shape, 7, {Kind::Int, Device::cpu()});
  EXPECT_EQ(compat::kind(sevens), Kind::Int);
  EXPECT_EQ(values_of<std::int32_t>(sevens), std::vector<std::int32_t>({7, 7, 7, 7}));
  EXPECT_EQ(values_of<double>(compat::full(shape, 1.5, kDoubleCpu)), std::vector<double>({1.5, 1.5, 1.5, 1.5}));
  const std::int64_t negative[] = {-1};
  // A negative size makes libtorch's full call return code 1, which the ops form reports as a Call
  // error.
  EXPECT_EQ(ops::full(negative, 1.0, Kind::Float).error(), TchError::call("aoti_torch_aten_full", 1));

  // An empty shape gives a 0-dim tensor holding one element.
  Tensor scalar = compat::zeros({}, kFloatCpu);
  EXPECT_EQ(compat::dim(scalar), 0);
  EXPECT_EQ(compat::numel(scalar), 1);
  EXPECT_EQ(compat::kind(scalar), Kind::Float);
  EXPECT_EQ(values_of<float>(scalar), std::vector<float>({0.0f}));
  Tensor bools = compat::zeros(shape, {Kind::Bool, Device::cpu()});
  EXPECT_EQ(compat::kind(bools), Kind::Bool);
  // Bool elements are one byte each and read back as all zeros.
  EXPECT_EQ(values_of<std::uint8_t>(bools), std::vector<std::uint8_t>(4, 0));
}

TEST(Ops, ShapeAndArithmeticOperators) {
  Tensor m = tensor_f32({1, 4, 9, 16, 25, 36}, {2, 3});
  EXPECT_EQ(compat::size(compat::reshape(m, Shape{3, 2})), Shape({3, 2}));
  // Six elements cannot be reshaped to 4x2, so the ops form returns the dispatcher error.
  EXPECT_EQ(ops::reshape(m, Shape{4, 2}).error().text(), "torch_call_dispatcher");
  Tensor mt = compat::transpose(m, 0, 1);
  EXPECT_EQ(compat::size(mt), Shape({3, 2}));
  // transpose swaps the strides, so the result is not contiguous until contiguous() lays it out in
  // row-major order.
  EXPECT_FALSE(is_contiguous(mt).value());
  Tensor c = compat::contiguous(mt);
  EXPECT_TRUE(is_contiguous(c).value());
  // Reading the 3x2 transpose in row-major order walks the columns of m: 1,16 / 4,25 / 9,36.
  EXPECT_EQ(values_of<float>(c), std::vector<float>({1, 16, 4, 25, 9, 36}));
  EXPECT_EQ(values_of<float>(compat::select(m, 0, 1)), std::vector<float>({16, 25, 36}));
  Tensor idx = tensor_of(Kind::Int64, {2, 0}, {2});
  // Columns 2 then 0 are picked from each row: 9,1 from the first row and 36,16 from the second.
  EXPECT_EQ(values_of<float>(compat::index_select(m, 1, idx)), std::vector<float>({9, 1, 36, 16}));
  Tensor u = compat::unsqueeze(m, 0);
  EXPECT_EQ(compat::size(u), Shape({1, 2, 3}));
  EXPECT_EQ(compat::size(compat::squeeze_dim(u, 0)), Shape({2, 3}));
  EXPECT_EQ(values_of<float>(compat::sqrt(m)), std::vector<float>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(values_of<float>(compat::square(tensor_f32({-3, 2}, {2}))), std::vector<float>({9, 4}));
  EXPECT_EQ(values_of<float>(compat::abs(tensor_f32({-3, 2}, {2}))), std::vector<float>({3, 2}));
  EXPECT_EQ(values_of<float>(compat::log10(tensor_f32({1, 100}, {2}))), std::vector<float>({0, 2}));
  Tensor col = tensor_f32({1, 0, -1}, {3, 1});
  Tensor prod = compat::matmul(m, col);
  EXPECT_EQ(compat::size(prod), Shape({2, 1}));
  // The row products with (1, 0, -1) are 1 - 9 = -8 and 16 - 36 = -20.
  EXPECT_EQ(values_of<float>(prod), std::vector<float>({-8, -20}));
  Tensor am = compat::argmin(tensor_f32({3, 1, 2, 0, 5, 6}, {2, 3}), 1, true);
  EXPECT_EQ(compat::size(am), Shape({2, 1}));
  // The minima of {3,1,2} and {0,5,6} sit at indices 1 and 0, and keepdim keeps the shape at 2x1.
  EXPECT_EQ(values_of<std::int64_t>(am), std::vector<std::int64_t>({1, 0}));
  Tensor half = compat::to_kind(m, Kind::Half);
  EXPECT_EQ(compat::kind(half), Kind::Half);
  // Only success is checked here; the Int64 values are not read back.
  EXPECT_EQ(ops::to_dtype(m, Kind::Int64).value().has_value(), true);
}

TEST(Ops, FromSliceChecksTheCount) {
  const float three[] = {1, 2, 3};
  auto r = compat::from_slice(std::span<const float>(three), Shape{2, 2});
  ASSERT_FALSE(r.has_value());
  // A 2x2 shape needs 4 elements but the span holds 3, so from_slice returns a Shape error instead
  // of stopping.
  EXPECT_EQ(r.error(), TchError::shape("shape [2, 2] (numel 4) != data len 3"));
  // An empty shape has numel 1, so a one-element span makes a scalar.
  Tensor scalar = compat::from_slice(std::span<const float>(three).first(1), Shape{}).value();
  EXPECT_EQ(compat::dim(scalar), 0);
  EXPECT_EQ(values_of<float>(scalar), std::vector<float>({1}));
  auto bad = compat::f_from_data({}, Shape{2}, Dtype::Int16);
  // Int16 is 2 bytes, so shape [2] needs 4 bytes, and an empty buffer is rejected.
  EXPECT_EQ(bad.error(), "from_data_size: 0 bytes for shape [2] dtype Int16 (expected 4)");
}

TEST(Ops, CopyDataMisuseStops) {
  Tensor six = tensor_of(Kind::Int, {1, 2, 3, 4, 5, 6}, {2, 3});
  std::vector<std::int32_t> five(5), all(6);
  EXPECT_EQ(stop_message([&] { compat::copy_data(six, std::span(five), 6); }), "copy_data dst too small");
  compat::copy_data(six, std::span(all), 6);
  EXPECT_EQ(all, std::vector<std::int32_t>({1, 2, 3, 4, 5, 6}));
  Tensor floats = tensor_f32({1, 2}, {2});
  std::vector<std::int32_t> two(2);
  EXPECT_EQ(stop_message([&] { compat::copy_data(floats, std::span(two), 2); }),
            "assertion `left == right` failed: copy_data dtype mismatch\n  left: Float\n right: Int");
  Tensor transposed = compat::transpose(six, 0, 1);
  EXPECT_EQ(stop_message([&] { compat::copy_data(transposed, std::span(all), 6); }),
            "copy_data needs a contiguous tensor");
  std::vector<std::int32_t> seven(7);
  // A 7-element destination has enough room, so the count of 7 is checked against numel 6.
  EXPECT_EQ(stop_message([&] { compat::copy_data(six, std::span(seven), 7); }), "copy_data count 7 exceeds numel 6");

  std::vector<std::int64_t> wide(2);
  // Int64 and Int8 both round-trip a negative value, so each signed element type matches its kind.
  compat::copy_data(tensor_of(Kind::Int64, {-1, 5}, {2}), std::span(wide), 2);
  EXPECT_EQ(wide, std::vector<std::int64_t>({-1, 5}));
  std::vector<std::int8_t> small(2);
  compat::copy_data(tensor_of(Kind::Int8, {-1, 5}, {2}), std::span(small), 2);
  EXPECT_EQ(small, std::vector<std::int8_t>({-1, 5}));
}

TEST(Ops, CopyBytesOut) {
  Tensor t = tensor_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  std::vector<std::uint8_t> twenty(20), twenty_four(24);
  // Six floats need 6 × 4 = 24 bytes, which is more than 20.
  EXPECT_EQ(compat::f_copy_data_u8(t, twenty, 6).error(), "f_copy_data_u8: dst 20 bytes < needed 24");
  ASSERT_TRUE(compat::f_copy_data_u8(t, twenty_four, 6).has_value());
  float first = 0;
  std::memcpy(&first, twenty_four.data(), 4);
  EXPECT_EQ(first, 1.0f);
  EXPECT_EQ(compat::f_copy_data_u8(compat::transpose(t, 0, 1), twenty_four, 6).error(),
            "f_copy_data_u8 needs a contiguous tensor");
  // A count of 7 needs 28 bytes, so the 24-byte buffer fails the size check before the element
  // bound is reached.
  EXPECT_EQ(compat::f_copy_data_u8(t, twenty_four, 7).error(), "f_copy_data_u8: dst 24 bytes < needed 28");
  // The destination check comes first; only a destination large enough for a count
  // beyond the tensor's elements meets the element bound.
  EXPECT_EQ(compat::f_copy_data_u8(t, twenty, 7).error(), "f_copy_data_u8: dst 20 bytes < needed 28");
  std::vector<std::uint8_t> twenty_eight(28);
  EXPECT_EQ(compat::f_copy_data_u8(t, twenty_eight, 7).error(), "f_copy_data_u8: count 7 exceeds numel 6");
  // Nothing to copy needs no data pointer.
  EXPECT_TRUE(compat::f_copy_data_u8(compat::zeros(Shape{0}, kFloatCpu), {}, 0).has_value());
}

TEST(Ops, OptionalBoxesComeFromTheAllocatorLibtorchDeletesWith) {
  // libtorch frees each box of an optional argument with `delete`; the boxes therefore
  // come from the process's global operator new. Under the sanitizer build a mismatch
  // (or a box that is never freed) fails this test.
  EXPECT_EQ(reinterpret_cast<void*>(stable_abi().allocate), dlsym(RTLD_DEFAULT, "_Znwm"));
  // Repeating these calls three times makes boxes of optional arguments be allocated and freed
  // more than once.
  for (int i = 0; i < 3; ++i) {
    Tensor w = compat::hann_window(16, true, kFloatCpu);
    Tensor z = compat::zeros(Shape{2}, kDoubleCpu);
    Tensor m = compat::argmin(w, 0, false);
    Tensor w4 = compat::hann_window(4, true, kFloatCpu);
    // Eight samples with n_fft 4 and hop 2 give 4 / 2 + 1 = 3 bins and (8 - 4) / 2 + 1 = 3 frames,
    // and the 1-D signal keeps no batch dimension.
    Tensor s = ops::stft(tensor_f32({1, 2, 3, 4, 5, 6, 7, 8}, {8}), 4, 2, 4, &w4, false, true, true, std::nullopt)
                   .value();
    EXPECT_EQ(compat::size(s), Shape({3, 3}));
    EXPECT_EQ(compat::numel(z), 2);
    // A periodic Hann window starts at 0, its minimum, so argmin is 0.
    EXPECT_EQ(values_of<std::int64_t>(m), std::vector<std::int64_t>({0}));
  }
}

}  // namespace
}  // namespace druvo::torch
