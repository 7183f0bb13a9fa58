#pragma once
// Owned: one strong Python reference, released through release_reference (at once
// while the thread holds the interpreter lock inside an entry, otherwise through the
// deferred-release pool).
#include <Python.h>

#include <utility>

#include "python/machinery/lock.h"

namespace druvo::python {

class Owned {
 public:
  Owned() noexcept = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Owned() { reset(); }

  // Takes over a new reference (which may be null).
  static Owned steal(PyObject* object) noexcept { return Owned(object); }
  // Takes a new reference to a borrowed object (which may be null).
  static Owned borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Owned(object);
  }
  // Takes over a new reference that an interpreter call promised: when the call
  // returned null, the pending error is printed as unraisable and the operation stops
  // with "PyObject pointer is null".
  static Owned steal_or_stop(PyObject* object);

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference over to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (PyObject* object = std::exchange(object_, nullptr)) release_reference(object);
  }

 private:
  explicit Owned(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace druvo::python
