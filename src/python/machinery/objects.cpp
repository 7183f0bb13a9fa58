/*
 * Implements the thread identifiers, the borrow-flag operations, the thread-check reports and the
 * raw allocation and freeing that objects.h builds on. A shared borrow raises the flag by one
 * unless it is -1, an exclusive borrow swaps 0 for -1, and each release undoes its own kind.
 * Objects are allocated through the base object type's tp_new and freed through their class's
 * tp_free.
 */
#include "python/machinery/objects.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace druvo::python {
namespace {

std::atomic<std::uint64_t> g_next_thread_id{1};

}  // namespace

std::uint64_t current_thread_id() noexcept {
  // Set once per thread, on its first call; the counter starts at 1, so the first thread gets 1
  // and the second 2, and no thread gets 0.
  thread_local const std::uint64_t id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

PyResult<void> borrow_shared(BorrowFlag& flag) {
  std::int64_t seen = flag.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen` with the current value, so a racing borrow is retried; for
  // example, a flag of 2 becomes 3.
  do {
    if (seen == kExclusivelyBorrowed) {
      return std::unexpected(PyError::runtime_error("Already mutably borrowed"));
    }
  } while (!flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed));
  return {};
}

void release_shared(BorrowFlag& flag) noexcept { flag.fetch_sub(1, std::memory_order_release); }

PyResult<void> borrow_exclusive(BorrowFlag& flag) {
  std::int64_t expected = 0;
  // Succeeds only from 0: any shared count or existing exclusive borrow refuses, and the flag
  // stays unchanged.
  if (!flag.compare_exchange_strong(expected, kExclusivelyBorrowed, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    return std::unexpected(PyError::runtime_error("Already borrowed"));
  }
  return {};
}

void release_exclusive(BorrowFlag& flag) noexcept { flag.store(0, std::memory_order_release); }

namespace detail {

void sent_to_another_thread(const char* native_name, std::uint64_t creator) {
  panic(fmt::format(
      "thread check failed: {} is unsendable, but sent to another thread (calling thread {} != "
      "creating thread {})",
      native_name, current_thread_id(), creator));
}

void report_dropped_on_another_thread(const char* native_name) noexcept {
  const std::string message =
      fmt::format("{} is unsendable, but is being dropped on another thread", native_name);
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
}

PyResult<PyObject*> allocate_object(PyTypeObject* type) {
  newfunc construct = PyBaseObject_Type.tp_new;
  if (construct == nullptr) return std::unexpected(PyError::type_error("base type without tp_new"));
  // tp_new needs an argument tuple, so an empty one is passed with no keywords.
  Owned no_arguments = Owned::steal_or_stop(PyTuple_New(0));
  PyObject* object = construct(type, no_arguments.get(), nullptr);
  if (object == nullptr) return std::unexpected(PyError::fetch());
  return object;
}

void free_object(PyObject* object) {
  // A reference to the base object type is taken before the free and given back after it.
  Py_INCREF(&PyBaseObject_Type);
  PyTypeObject* type = Py_TYPE(object);
  freefunc free = type->tp_free;
  if (free == nullptr) panic("PyBaseObject_Type should have tp_free");
  free(object);
  // Gives back the reference to the class that the instance took when it was allocated.
  Py_DECREF(type);
  Py_DECREF(&PyBaseObject_Type);
}

}  // namespace detail

PyResult<Owned> create_enum_member(PyTypeObject* type, std::uint32_t id) {
  auto allocated = detail::allocate_object(type);
  if (!allocated) return std::unexpected(std::move(allocated.error()));
  reinterpret_cast<EnumRecord*>(*allocated)->id = id;
  return Owned::steal(*allocated);
}

void dealloc_enum_member(PyObject* object) noexcept {
  // Moves the pending error aside so that an unraisable report does not overwrite it; the error is
  // restored when the keeper goes out of scope.
  detail::PendingErrorKeeper keep;
  run_unraisable([&] { detail::free_object(object); });
}

}  // namespace druvo::python
