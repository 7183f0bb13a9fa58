#pragma once
// ConcurrentTensor: the shared, reference-counted, lock-protected tensor handle that chat
// and token-span values hold. Copies share one cell; the tensor is deleted when the last
// copy goes. The tensor is reached only under the cell's lock.
//
// Poisoning: when an operation stops (a druvo::panic) while holding a cell's lock, the
// cell is marked poisoned for good. Later operations stop with "mutex poisoned: ...";
// to_container_bytes returns an INTERNAL status "mutex poisoned" instead.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/msgpack.h"
#include "base/msgpack_write.h"
#include "base/status.h"
#include "torch/binding.h"

namespace druvo::torch {

class ConcurrentTensor {
 public:
  // Takes ownership of `tensor` and wraps it in a new cell.
  explicit ConcurrentTensor(Tensor tensor);
  // A new cell around a 0-dimensional Float zero on the CPU.
  static ConcurrentTensor default_value();

  // The sizes, read under the lock.
  std::vector<std::int64_t> size() const;
  // The size of dimension `i`, or 0 when the tensor has no such dimension.
  std::int64_t dim_size(std::size_t i) const;
  // A new handle to the same tensor (sharing its storage), made under the lock and owned
  // by the caller, who can then read it without holding the lock.
  Tensor lock_clone() const;

  // Equal when both are the same cell, or the tensors have the same sizes, the same kind
  // and equal elements. Two cells are locked in address order.
  static bool eq(const ConcurrentTensor& a, const ConcurrentTensor& b);
  friend bool operator==(const ConcurrentTensor& a, const ConcurrentTensor& b) { return eq(a, b); }

  // Replaces this handle by one to a new cell holding the concatenation of this tensor
  // and `other`'s along `dim`. Other copies of the old handle keep the old tensor.
  void cat(std::int64_t dim, const ConcurrentTensor& other);

  // The container bytes of the tensor, under the lock.
  base::StatusOr<std::string> to_container_bytes() const;
  static base::StatusOr<ConcurrentTensor> from_container_bytes(std::string_view bytes);

  // The fixed debug text; never shows the content and never takes the lock.
  std::string debug() const;

  // Hooks for the serial codecs. Writers append to `out` and return the serialiser's
  // error text ("failed to serialize tensor: ...") with nothing appended on failure.
  // Readers take the bytes the codec read for the field.
  //
  // MessagePack: one binary value (bin 8 / bin 16 / bin 32 by length). The writer form
  // leaves the writer untouched on failure; the caller decides (MsgpackWriter::fail).
  std::expected<void, std::string> serialize_msgpack(base::MsgpackWriter& writer) const;
  std::expected<void, std::string> serialize_msgpack(std::string& out) const;
  std::expected<void, std::string> serialize_msgpack_buffered(std::string& out) const;
  // JSON: a compact array of decimal byte values.
  std::expected<void, std::string> serialize_json(std::string& out) const;
  // Reads the field's value with the codec's byte-payload reader (bin; a str that is not
  // UTF-8; an array of integers 0 to 255; a byte offered by a record read from a byte
  // string fails like deserialize_seq), then decodes it; a decoding failure is the
  // message error "failed to deserialize tensor: {status text}".
  static std::expected<ConcurrentTensor, base::MsgpackReadError> deserialize_msgpack(base::MsgpackReader& reader);
  // "failed to deserialize tensor: ..." on bytes that are not container bytes.
  static std::expected<ConcurrentTensor, std::string> deserialize_msgpack(std::string_view bytes);
  static std::expected<ConcurrentTensor, std::string> deserialize_json(std::string_view bytes);
  // A record read positionally from a byte string hands the tensor field one integer,
  // which never holds a tensor: always the invalid-type error.
  static std::expected<ConcurrentTensor, std::string> deserialize_seq(std::uint64_t value);

  // What a tensor field expects, for the codecs' invalid-type errors.
  static constexpr std::string_view kExpected = "a byte array";

  // True when both handles share one cell.
  bool same_cell(const ConcurrentTensor& other) const { return cell_ == other.cell_; }
  // The number of handles sharing this cell.
  long use_count() const { return cell_.use_count(); }

 private:
  struct Cell {
    explicit Cell(Tensor t) : tensor(std::move(t)) {}
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    Tensor tensor;          // guarded by mutex
  };
  class Lock;

  std::shared_ptr<Cell> cell_;
};

// The names the chat core calls.
std::int64_t concurrent_tensor_dim_size(const ConcurrentTensor& handle, std::size_t i);
void concurrent_tensor_cat(ConcurrentTensor& self, std::int64_t dim, const ConcurrentTensor& other);
Tensor concurrent_tensor_lock_clone(const ConcurrentTensor& handle);

}  // namespace druvo::torch
