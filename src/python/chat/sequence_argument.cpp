/*
 * Sizes list conversions from a reported length: capacity_hint caps the first reservation, and
 * sequence_length_hint reads `__len__`, turning an unreadable length into -1 so that only the
 * later iteration decides the result.
 */
#include "python/chat/sequence_argument.h"

#include <algorithm>
#include <cstdint>

namespace druvo::python {

std::size_t capacity_hint(Py_ssize_t length, std::size_t element_size, bool held) noexcept {
  if (length <= 0 || element_size == 0) return 0;
  const auto count = static_cast<std::size_t>(length);
  std::size_t limit_bytes = kLengthHintBytes;
  // An exact list or tuple of `count` items already holds `count` pointers.
  if (held && count <= SIZE_MAX / sizeof(PyObject*)) limit_bytes = std::max(limit_bytes, count * sizeof(PyObject*));
  // Not held, 10,000,000 items of 8 bytes reserve 1 MiB / 8 = 131072; held, the limit becomes
  // 80,000,000 bytes and all 10,000,000 are reserved.
  return std::min(count, std::max<std::size_t>(1, limit_bytes / element_size));
}

PyResult<Py_ssize_t> sequence_length_hint(PyObject* object) {
  const Py_ssize_t length = PySequence_Size(object);
  if (length >= 0) return length;
  if (PyErr_Occurred() == nullptr) return Py_ssize_t{-1};
  if (auto dropped = ordinary_exception(PyError::fetch()); !dropped) return std::unexpected(std::move(dropped.error()));
  return Py_ssize_t{-1};
}

}  // namespace druvo::python
