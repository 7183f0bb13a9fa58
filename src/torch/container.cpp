/*
 * Encodes a tensor as container bytes and decodes them back, in one of two forms. The dense form
 * is a kind code byte, a varint dimension count, one varint per size and the raw element bytes of
 * a contiguous CPU copy. The constant form starts with kConstantMarker, then the code, the same
 * sizes, a value-type byte and one element's bytes, and is written only when every element has the
 * same bit pattern. serialize_tensor chooses the form after copying the data out.
 * deserialize_tensor checks each field in order and rebuilds the tensor through libtorch,
 * reporting bad input as INVALID_ARGUMENT and libtorch failures on checked input as INTERNAL.
 */
#include "torch/container.h"

#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "torch/ops.h"

namespace druvo::torch {
namespace {

using base::CanonicalCode;
using base::Status;
using base::StatusOr;

// The index is the container code: code 0 is Float and code 7 is Int16. Kinds missing here (Int8,
// Half, ComplexFloat) cannot be serialized, and codes 8 and above are rejected on reading.
constexpr Kind kKindByCode[] = {Kind::Float, Kind::Double, Kind::Int,      Kind::Int64,
                                Kind::Uint8, Kind::Bool,   Kind::BFloat16, Kind::Int16};

// The constant value type of each code, or -1 when the code is always written dense.
constexpr int kValueTypeByCode[] = {0, 1, 2, 3, -1, -1, -1, 4};
// Bytes of the value of each constant value type.
constexpr std::size_t kValueBytes[] = {4, 8, 4, 8, 2};

Status invalid(std::string message) { return Status(CanonicalCode::InvalidArgument, std::move(message)); }

std::unexpected<Status> fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

// A libtorch failure while building the result from already checked input.
std::unexpected<Status> libtorch_failure(const TchError& error, std::string_view what,
                                         std::source_location where = std::source_location::current()) {
  // INTERNAL rather than INVALID_ARGUMENT, because the input has already passed its checks; the
  // added context carries the caller's source location.
  return std::unexpected(Status(CanonicalCode::Internal, error.to_text()).add_context(std::string(what), where));
}

// Compares each element's bit pattern with the first, copying through memcpy so that no alignment
// is required; a float 0.0 and -0.0 therefore count as different. Needs count of at least 1.
template <class W>
bool all_elements_equal(const char* data, std::uint64_t count) {
  W first;
  std::memcpy(&first, data, sizeof(W));
  for (std::uint64_t i = 1; i < count; ++i) {
    W word;
    std::memcpy(&word, data + i * sizeof(W), sizeof(W));
    if (word != first) {
      return false;
    }
  }
  return true;
}

// Width 1 gives false, but the width-1 kinds (Uint8, Bool) and BFloat16 never get here, because
// their value type is -1.
bool all_elements_equal(const char* data, std::uint64_t count, std::size_t width) {
  switch (width) {
    case 2: return all_elements_equal<std::uint16_t>(data, count);
    case 4: return all_elements_equal<std::uint32_t>(data, count);
    case 8: return all_elements_equal<std::uint64_t>(data, count);
    default: return false;
  }
}

// Assembles n bytes with the first byte lowest: the bytes 0x34, 0x12 give 0x1234.
std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

}  // namespace

// Linear search of kKindByCode; std::nullopt for a kind that has no code.
std::optional<std::uint8_t> container_code(Kind kind) {
  for (std::uint8_t code = 0; code < std::size(kKindByCode); ++code) {
    if (kKindByCode[code] == kind) {
      return code;
    }
  }
  return std::nullopt;
}

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last: 300
// is written as 0xAC, 0x02.
void write_varint(std::string& buffer, std::uint64_t value) {
  while (value >= 0x80) {
    buffer.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<char>(value));
}

// The first nine bytes supply 63 bits. A tenth byte ends the number: it fails when its
// continuation bit is set, and otherwise it is shifted by 63, so only its lowest bit enters the
// value.
StatusOr<std::uint64_t> read_varint(ByteCursor& cursor) {
  std::uint64_t value = 0;
  for (int k = 0; k < 10; ++k) {
    if (cursor.remaining == 0) {
      return fail("Incomplete varint");
    }
    const std::uint8_t byte = *cursor.position;
    ++cursor.position;
    --cursor.remaining;
    if (k < 9) {
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
      if ((byte & 0x80) == 0) {
        return value;
      }
    } else {
      if ((byte & 0x80) != 0) {
        return fail("Varint is too long");
      }
      return value | (static_cast<std::uint64_t>(byte) << 63);
    }
  }
  return value;  // not reached: the tenth byte always returns
}

// Rejects kinds with no container code, and tensors whose byte count (numel times element size)
// does not fit 64 bits, before any data is copied.
StatusOr<void> check_serializable(const Tensor& tensor) {
  const Kind kind = compat::kind(tensor);
  if (!container_code(kind)) {
    return fail(fmt::format("Unsupported dtype kind: {}", debug_name(kind)));
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(compat::numel(tensor)), element_size(kind), &bytes)) {
    return fail("Overflow computing buffer size");
  }
  return {};
}

StatusOr<std::string> serialize_tensor(const Tensor& tensor) {
  if (auto checked = check_serializable(tensor); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Everything below reads a contiguous CPU tensor of our own.
  Tensor contiguous;
  {
    // The scope ends on_cpu's handle as soon as the contiguous tensor exists.
    Tensor on_cpu = compat::to_device(tensor, Device::cpu());
    contiguous = compat::contiguous(on_cpu);
  }
  const Kind kind = compat::kind(contiguous);
  const std::optional<std::uint8_t> code = container_code(kind);
  if (!code) {
    return fail(fmt::format("Unsupported dtype kind: {}", debug_name(kind)));
  }
  const std::vector<std::int64_t> sizes = compat::size(contiguous);
  const std::size_t width = element_size(kind);
  // The element count is recomputed from the sizes with overflow checks, and a 0-dimensional
  // tensor gives count 1. Example: Float sizes [2, 3] give count 6 and byte_count 24.
  std::uint64_t count = 1;
  std::uint64_t byte_count = 0;
  for (std::int64_t size : sizes) {
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(size), &count)) {
      return fail("Overflow computing buffer size");
    }
  }
  if (__builtin_mul_overflow(count, width, &byte_count)) {
    return fail("Overflow computing buffer size");
  }

  std::string dense;
  // The reserve assumes at most five bytes per size varint; a larger size only makes the string
  // grow.
  dense.reserve(1 + 5 * sizes.size() + byte_count);
  dense.push_back(static_cast<char>(*code));
  write_varint(dense, sizes.size());
  for (std::int64_t size : sizes) {
    write_varint(dense, static_cast<std::uint64_t>(size));
  }
  // header marks where the element bytes start, and the copy writes straight into the tail of the
  // string.
  const std::size_t header = dense.size();
  dense.resize(header + byte_count);
  auto copied = compat::f_copy_data_u8(
      contiguous, std::span(reinterpret_cast<std::uint8_t*>(dense.data()) + header, byte_count), count);
  if (!copied) {
    return fail(std::move(copied.error()));
  }

  const int value_type = kValueTypeByCode[*code];
  const char* data = dense.data() + header;
  // The constant form needs at least two elements, a kind with a value type, and no more than
  // kMaxConstantElements. That is the same limit the reader enforces, so every constant encoding
  // written here can be read back.
  if (count >= 2 && value_type >= 0 && count <= static_cast<std::uint64_t>(kMaxConstantElements) &&
      all_elements_equal(data, count, width)) {
    std::string constant;
    constant.reserve(5 * sizes.size() + 18);
    constant.push_back(static_cast<char>(kConstantMarker));
    constant.push_back(static_cast<char>(*code));
    write_varint(constant, sizes.size());
    for (std::int64_t size : sizes) {
      write_varint(constant, static_cast<std::uint64_t>(size));
    }
    constant.push_back(static_cast<char>(value_type));
    // The value is the first element's bytes in memory order, and its width matches kValueBytes
    // for its value type.
    constant.append(data, width);
    return constant;
  }
  return dense;
}

StatusOr<std::string> serialize_tensor_entry(const Tensor& tensor) { return serialize_tensor(tensor); }

// Fields are read through a cursor over bytes, and each failure returns before anything further is
// read or built.
StatusOr<Tensor> deserialize_tensor(std::string_view bytes) {
  if (bytes.empty()) {
    return fail("Empty byte array");
  }
  ByteCursor cursor(bytes);
  // A first byte equal to kConstantMarker selects the constant form, whose code is then the second
  // byte.
  const bool constant = static_cast<std::uint8_t>(bytes[0]) == kConstantMarker;
  if (constant && bytes.size() == 1) {
    return fail("Constant tensor buffer too short");
  }
  const std::uint8_t code = static_cast<std::uint8_t>(bytes[constant ? 1 : 0]);
  cursor.position += constant ? 2 : 1;
  cursor.remaining -= constant ? 2 : 1;
  if (code >= std::size(kKindByCode)) {
    return fail(fmt::format("Unknown dtype: {}", code));
  }
  const Kind kind = kKindByCode[code];
  const std::size_t width = element_size(kind);

  auto n = read_varint(cursor);
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  // Every size takes at least one byte: a larger count cannot describe this input, and
  // nothing is reserved for it.
  if (*n > cursor.remaining) {
    return fail(fmt::format("Dimension count {} exceeds the {} bytes left for the sizes", *n, cursor.remaining));
  }
  std::vector<std::int64_t> sizes;
  // Sizes are read as unsigned varints and then cast, so values of 2^63 and above become negative
  // and fail the size check below.
  sizes.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto size = read_varint(cursor);
    if (!size) {
      return std::unexpected(std::move(size.error()));
    }
    sizes.push_back(static_cast<std::int64_t>(*size));
  }
  // Sizes must be non-negative, and the element count and byte count must fit (zero
  // sizes aside, so that no libtorch stride computation can overflow either). The dense
  // form needs them at once; the constant form first reads its value, whose errors
  // come before any use of the sizes.
  std::optional<Status> size_problem;
  // extent multiplies only the nonzero sizes, so overflow is still caught when a zero is present:
  // sizes [0, 2^62, 4] fail rather than give an empty tensor.
  bool has_zero = false;
  std::int64_t extent = 1;
  std::int64_t extent_bytes = 0;
  for (std::size_t i = 0; i < sizes.size() && !size_problem; ++i) {
    if (sizes[i] < 0) {
      size_problem = invalid(fmt::format("Negative size {} for dimension {}", sizes[i], i));
    } else if (sizes[i] == 0) {
      has_zero = true;
    } else if (__builtin_mul_overflow(extent, sizes[i], &extent)) {
      size_problem = invalid("Overflow computing buffer size");
    }
  }
  if (!size_problem && __builtin_mul_overflow(extent, static_cast<std::int64_t>(width), &extent_bytes)) {
    size_problem = invalid("Overflow computing buffer size");
  }
  const std::int64_t numel = has_zero ? 0 : extent;

  if (!constant) {
    if (size_problem) {
      return std::unexpected(std::move(*size_problem));
    }
    // An empty tensor is made with zeros, and any bytes after the sizes are not examined in this
    // case.
    if (numel == 0) {
      auto zeros = ops::zeros(sizes, kind);
      if (!zeros) {
        return libtorch_failure(zeros.error(), "Failed to create tensor");
      }
      return std::move(*zeros);
    }
    // The rest of the buffer must be exactly the element bytes: Float sizes [2, 3] need 24 bytes,
    // no more and no fewer.
    const std::uint64_t expected = static_cast<std::uint64_t>(extent_bytes);
    if (cursor.remaining != expected) {
      return fail(fmt::format("Buffer length {} does not match expected {} for {} with numel {}", cursor.remaining,
                              expected, debug_name(kind), numel));
    }
    // Each Bool byte must be 0 or 1 before libtorch sees the data.
    if (kind == Kind::Bool) {
      for (std::size_t i = 0; i < cursor.remaining; ++i) {
        if (cursor.position[i] > 1) {
          return fail(fmt::format("Invalid Bool value {} at element {}", cursor.position[i], i));
        }
      }
    }
    auto tensor = compat::f_from_data(std::as_bytes(std::span(cursor.position, cursor.remaining)), sizes,
                                      to_dtype(kind));
    if (!tensor) {
      return std::unexpected(invalid(std::move(tensor.error())).add_context("Failed to create tensor from data"));
    }
    return std::move(*tensor);
  }

  if (cursor.remaining == 0) {
    return fail("Buffer too short for constant value type");
  }
  // The value type is taken as written and need not match the code. Its byte count comes from
  // kValueBytes, and the value is decoded little-endian into a double.
  const std::uint8_t value_type = *cursor.position;
  ++cursor.position;
  --cursor.remaining;
  if (value_type >= std::size(kValueBytes)) {
    return fail(fmt::format("Unknown constant value type: {}", value_type));
  }
  static constexpr const char* kTooShort[] = {"Buffer too short for f32", "Buffer too short for f64",
                                              "Buffer too short for i32", "Buffer too short for i64",
                                              "Buffer too short for i16"};
  if (cursor.remaining < kValueBytes[value_type]) {
    return fail(kTooShort[value_type]);
  }
  const std::uint64_t raw = little_endian(cursor.position, kValueBytes[value_type]);
  double value = 0;
  switch (value_type) {
    case 0: value = std::bit_cast<float>(static_cast<std::uint32_t>(raw)); break;
    case 1: value = std::bit_cast<double>(raw); break;
    case 2: value = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))); break;
    case 3: value = static_cast<double>(static_cast<std::int64_t>(raw)); break;
    case 4: value = static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw))); break;
  }
  if (size_problem) {
    return std::unexpected(std::move(*size_problem));
  }
  if (numel > kMaxConstantElements) {
    return fail(fmt::format("Constant tensor of {} elements exceeds the limit of {} elements", numel,
                            kMaxConstantElements));
  }
  // Floating value types fill a Double tensor and integer ones an Int64 tensor, which is then
  // converted to the container's kind.
  auto filled = ops::full(sizes, value, value_type <= 1 ? Kind::Double : Kind::Int64);
  if (!filled) {
    return libtorch_failure(filled.error(), "Failed to create constant tensor");
  }
  auto converted = ops::to_dtype(*filled, kind);
  // The intermediate tensor is released before the conversion result is checked, so it is freed on
  // both the success and the failure path.
  filled->reset();
  if (!converted) {
    return libtorch_failure(converted.error(), "Failed to create constant tensor");
  }
  return std::move(*converted);
}

}  // namespace druvo::torch
