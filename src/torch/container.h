#pragma once
// The tensor container: the system's compact binary form of one CPU tensor.
//
// Dense form:    code, varint n, n varint sizes, the elements row-major little-endian.
// Constant form: 0xFE, code, varint n, n varint sizes, value type, the value.
//
// Element codes: 0 Float, 1 Double, 2 Int, 3 Int64, 4 Uint8, 5 Bool, 6 BFloat16, 7 Int16.
// Constant value types: 0 binary32, 1 binary64, 2 int32, 3 int64, 4 int16.
// Varints are unsigned LEB128 of at most ten bytes.
//
// The reader takes bytes from outside sources (pickles, JSON states): every malformed
// input is an INVALID_ARGUMENT status, never a stop, and the memory it asks for is
// bounded by the input's length (dense form) or by kMaxConstantElements (constant form).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "torch/binding.h"

namespace druvo::torch {

// The first byte of the constant form.
inline constexpr std::uint8_t kConstantMarker = 0xFE;
// The most elements a constant-form container may describe. The writer uses the
// constant form only up to this count, so everything it writes reads back.
inline constexpr std::int64_t kMaxConstantElements = std::int64_t{1} << 26;

// The element code of a kind, or none for Int8, Half and ComplexFloat.
std::optional<std::uint8_t> container_code(Kind kind);

// Nothing, or why the tensor cannot be written.
base::StatusOr<void> check_serializable(const Tensor& tensor);
// The container bytes of a borrowed tensor.
base::StatusOr<std::string> serialize_tensor(const Tensor& tensor);
// The same for a plain owned tensor.
base::StatusOr<std::string> serialize_tensor_entry(const Tensor& tensor);
// A new tensor from container bytes.
base::StatusOr<Tensor> deserialize_tensor(std::string_view bytes);

// A position and the bytes remaining after it.
struct ByteCursor {
  const unsigned char* position;
  std::size_t remaining;

  explicit ByteCursor(std::string_view bytes)
      : position(reinterpret_cast<const unsigned char*>(bytes.data())), remaining(bytes.size()) {}
};

base::StatusOr<std::uint64_t> read_varint(ByteCursor& cursor);
void write_varint(std::string& buffer, std::uint64_t value);

}  // namespace druvo::torch
