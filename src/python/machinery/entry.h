#pragma once
// Entry wrappers: every Python-visible function of the module enters native code
// through one of these. The wrapper takes the lock guard, runs the body under a guard
// that catches a stopped operation (druvo::panic), turns an error value into the
// current Python exception and returns the interpreter's failure value. An allocation
// that failed (std::bad_alloc, or std::length_error for a size beyond what a container
// can hold) reaches Python as MemoryError; any other escaping exception as the
// fatal-error exception. No C++ exception leaves a wrapper.
//
// A body is a plain function with the C signature the interpreter expects, except that
// it returns a PyResult: PyResult<Owned> for object-returning entries (failure value
// null), PyResult<T> with an integral T for integer slots (failure value -1) and
// PyResult<void> for setters and other status slots (0 on success, -1 on failure).
// `entry<&body>` is the C function to put into a method record or slot.
#include <Python.h>

#include <concepts>
#include <exception>
#include <utility>

#include "python/machinery/error.h"
#include "python/machinery/lock.h"
#include "python/machinery/owned.h"

namespace druvo::python {

// The message a stopped operation reaches Python with when its payload is not text.
inline constexpr const char* kNonTextStopMessage = "native operation stopped with a non-text payload";

namespace detail {

// Restores the error as the current Python exception. A failure while doing so aborts
// the process after a fixed message on the error stream.
void report_error(PyError&& error) noexcept;
// Restores the exception of a stop: MemoryError for a failed allocation, otherwise the
// fatal-error exception carrying the stop's message; same abort trap.
void report_stop(std::exception_ptr stop) noexcept;
// As report_stop, then prints the exception with PyErr_WriteUnraisable (no context).
void report_stop_unraisable(std::exception_ptr stop) noexcept;

template <class R>
struct EntryResult;

template <>
struct EntryResult<PyResult<Owned>> {
  using CType = PyObject*;
  static CType success(PyResult<Owned>& result) noexcept { return result->release(); }
  static CType failure() noexcept { return nullptr; }
};

template <std::integral T>
struct EntryResult<PyResult<T>> {
  using CType = T;
  static CType success(PyResult<T>& result) noexcept { return *result; }
  static CType failure() noexcept { return static_cast<T>(-1); }
};

template <>
struct EntryResult<PyResult<void>> {
  using CType = int;
  static CType success(PyResult<void>&) noexcept { return 0; }
  static CType failure() noexcept { return -1; }
};

}  // namespace detail

// Runs `body` as one entry: lock guard, stop guard, error restore.
template <class R, class F>
typename detail::EntryResult<R>::CType run_entry(F&& body) noexcept {
  try {
    LockGuard guard;
    try {
      R result = std::forward<F>(body)();
      if (result.has_value()) return detail::EntryResult<R>::success(result);
      detail::report_error(std::move(result.error()));
    } catch (...) {
      detail::report_stop(std::current_exception());
    }
  } catch (...) {
    detail::report_stop(std::current_exception());  // the guard refused entry
  }
  return detail::EntryResult<R>::failure();
}

// Runs `body` (returning nothing) as a deallocation does: lock guard and stop guard;
// a stop is reported as an unraisable fatal-error exception and never raised.
template <class F>
void run_unraisable(F&& body) noexcept {
  try {
    LockGuard guard;
    try {
      std::forward<F>(body)();
    } catch (...) {
      detail::report_stop_unraisable(std::current_exception());
    }
  } catch (...) {
    detail::report_stop_unraisable(std::current_exception());
  }
}

template <auto Body>
struct Entry;

template <class R, class... Args, R (*Body)(Args...)>
struct Entry<Body> {
  static typename detail::EntryResult<R>::CType call(Args... args) noexcept {
    return run_entry<R>([&]() -> R { return Body(args...); });
  }
};

// The C entry point of a body.
template <auto Body>
inline constexpr auto entry = &Entry<Body>::call;

// Body signatures of the calling conventions.
using FastcallBody = PyResult<Owned> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
using NoargsBody = PyResult<Owned> (*)(PyObject* self, PyObject* unused);
using NewBody = PyResult<Owned> (*)(PyTypeObject* subtype, PyObject* args, PyObject* kwargs);
using GetterBody = PyResult<Owned> (*)(PyObject* self, void* closure);
using SetterBody = PyResult<void> (*)(PyObject* self, PyObject* value, void* closure);

}  // namespace druvo::python
