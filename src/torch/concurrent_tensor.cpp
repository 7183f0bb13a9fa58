#include "torch/concurrent_tensor.h"

#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "torch/container.h"
#include "torch/ops.h"

namespace druvo::torch {

// Holds one cell's lock. Released during a stop that began after it was taken, it marks
// the cell poisoned (before the mutex itself is unlocked). A stop that only reports an
// already poisoned cell does not poison the other cell held with it.
class ConcurrentTensor::Lock {
 public:
  explicit Lock(Cell& cell) : cell_(cell), guard_(cell.mutex), stopping_at_entry_(std::uncaught_exceptions()) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() {
    if (armed_ && std::uncaught_exceptions() > stopping_at_entry_) {
      cell_.poisoned = true;
    }
  }

  bool poisoned() const { return cell_.poisoned; }
  Tensor& tensor() { return cell_.tensor; }

  // Stops when an earlier operation stopped while holding this lock; `also_held` is a
  // lock taken before this one, which that stop leaves as it was.
  void require_healthy(Lock* also_held = nullptr) {
    if (cell_.poisoned) {
      armed_ = false;
      if (also_held != nullptr) {
        also_held->armed_ = false;
      }
      panic("mutex poisoned: an earlier operation stopped while holding this tensor's lock");
    }
  }

 private:
  Cell& cell_;
  std::lock_guard<std::mutex> guard_;
  int stopping_at_entry_;
  bool armed_ = true;
};

ConcurrentTensor::ConcurrentTensor(Tensor tensor) : cell_(std::make_shared<Cell>(std::move(tensor))) {}

ConcurrentTensor ConcurrentTensor::default_value() {
  return ConcurrentTensor(compat::zeros({}, Options{Kind::Float, Device::cpu()}));
}

std::vector<std::int64_t> ConcurrentTensor::size() const {
  Lock lock(*cell_);
  lock.require_healthy();
  return compat::size(lock.tensor());
}

std::int64_t ConcurrentTensor::dim_size(std::size_t i) const {
  std::vector<std::int64_t> sizes = size();
  return i < sizes.size() ? sizes[i] : 0;
}

Tensor ConcurrentTensor::lock_clone() const {
  Lock lock(*cell_);
  lock.require_healthy();
  return compat::shallow_clone(lock.tensor());
}

bool ConcurrentTensor::eq(const ConcurrentTensor& a, const ConcurrentTensor& b) {
  if (a.cell_ == b.cell_) {
    return true;
  }
  const bool a_first = std::less<Cell*>()(a.cell_.get(), b.cell_.get());
  Lock first(a_first ? *a.cell_ : *b.cell_);
  first.require_healthy();
  Lock second(a_first ? *b.cell_ : *a.cell_);
  second.require_healthy(&first);
  const Tensor& ta = a.cell_->tensor;
  const Tensor& tb = b.cell_->tensor;
  // Sizes and kinds first, so that "aten::equal" only sees tensors of one kind and shape.
  if (compat::size(ta) != compat::size(tb)) {
    return false;
  }
  if (compat::kind(ta) != compat::kind(tb)) {
    return false;
  }
  return compat::equal(ta, tb);
}

void ConcurrentTensor::cat(std::int64_t dim, const ConcurrentTensor& other) {
  // Local references keep both cells alive even when `other` is this very handle.
  const std::shared_ptr<Cell> mine = cell_;
  const std::shared_ptr<Cell> theirs = other.cell_;
  Tensor joined;
  if (mine == theirs) {
    // One cell: its lock is taken once, and the tensor is joined with itself.
    Lock lock(*mine);
    lock.require_healthy();
    const Tensor* parts[] = {&mine->tensor, &mine->tensor};
    joined = compat::cat(parts, dim);
  } else {
    // Two cells: locked in address order, so that two threads joining (a, b) and (b, a)
    // cannot wait on each other.
    const bool mine_first = std::less<Cell*>()(mine.get(), theirs.get());
    Lock first(mine_first ? *mine : *theirs);
    first.require_healthy();
    Lock second(mine_first ? *theirs : *mine);
    second.require_healthy(&first);
    const Tensor* parts[] = {&mine->tensor, &theirs->tensor};
    joined = compat::cat(parts, dim);
  }
  cell_ = std::make_shared<Cell>(std::move(joined));
}

base::StatusOr<std::string> ConcurrentTensor::to_container_bytes() const {
  Lock lock(*cell_);
  if (lock.poisoned()) {
    return std::unexpected(base::Status(base::CanonicalCode::Internal, "mutex poisoned"));
  }
  return serialize_tensor(lock.tensor());
}

base::StatusOr<ConcurrentTensor> ConcurrentTensor::from_container_bytes(std::string_view bytes) {
  auto tensor = deserialize_tensor(bytes);
  if (!tensor) {
    return std::unexpected(std::move(tensor.error()));
  }
  return ConcurrentTensor(std::move(*tensor));
}

std::string ConcurrentTensor::debug() const { return "ConcurrentTensor(shared tensor behind a mutex)"; }

std::expected<void, std::string> ConcurrentTensor::serialize_msgpack(base::MsgpackWriter& writer) const {
  auto bytes = to_container_bytes();
  if (!bytes) {
    return std::unexpected("failed to serialize tensor: " + bytes.error().to_text());
  }
  const std::size_t n = bytes->size();
  if (n > base::MsgpackWriter::kMaxLength) {
    return std::unexpected(fmt::format("failed to serialize tensor: {} bytes do not fit a MessagePack binary", n));
  }
  writer.write_bin(*bytes);
  return {};
}

std::expected<void, std::string> ConcurrentTensor::serialize_msgpack(std::string& out) const {
  base::MsgpackWriter writer;
  if (auto r = serialize_msgpack(writer); !r) {
    return r;
  }
  out.append(writer.bytes());
  return {};
}

std::expected<void, std::string> ConcurrentTensor::serialize_msgpack_buffered(std::string& out) const {
  return serialize_msgpack(out);
}

std::expected<void, std::string> ConcurrentTensor::serialize_json(std::string& out) const {
  auto bytes = to_container_bytes();
  if (!bytes) {
    return std::unexpected("failed to serialize tensor: " + bytes.error().to_text());
  }
  out.reserve(out.size() + 2 + 4 * bytes->size());
  out.push_back('[');
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>((*bytes)[i])));
  }
  out.push_back(']');
  return {};
}

std::expected<ConcurrentTensor, base::MsgpackReadError> ConcurrentTensor::deserialize_msgpack(
    base::MsgpackReader& reader) {
  auto bytes = base::read_msgpack_byte_payload(reader);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  auto handle = deserialize_msgpack(std::string_view(*bytes));
  if (!handle) {
    return std::unexpected(base::MsgpackReadError::message(std::move(handle.error())));
  }
  return std::move(*handle);
}

std::expected<ConcurrentTensor, std::string> ConcurrentTensor::deserialize_msgpack(std::string_view bytes) {
  auto handle = from_container_bytes(bytes);
  if (!handle) {
    return std::unexpected("failed to deserialize tensor: " + handle.error().to_text());
  }
  return std::move(*handle);
}

std::expected<ConcurrentTensor, std::string> ConcurrentTensor::deserialize_json(std::string_view bytes) {
  return deserialize_msgpack(bytes);
}

std::expected<ConcurrentTensor, std::string> ConcurrentTensor::deserialize_seq(std::uint64_t value) {
  return std::unexpected(base::MsgpackReadError::invalid_type(base::MsgpackInteger{value, false}.found_text(), kExpected).to_text());
}

std::int64_t concurrent_tensor_dim_size(const ConcurrentTensor& handle, std::size_t i) { return handle.dim_size(i); }

void concurrent_tensor_cat(ConcurrentTensor& self, std::int64_t dim, const ConcurrentTensor& other) {
  self.cat(dim, other);
}

Tensor concurrent_tensor_lock_clone(const ConcurrentTensor& handle) { return handle.lock_clone(); }

}  // namespace druvo::torch
