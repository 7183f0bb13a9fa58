#pragma once
// The per-thread lock-depth counter, the guard every entry takes, the scope that
// releases the interpreter lock, and the deferred-release pool.
//
// The counter counts the entries (and lock scopes) active on the thread. A value of 1
// or more means the thread holds the interpreter lock; a negative value forbids entry:
// -1 marks a running garbage-collector traversal, any other negative value a suspended
// state. A Python reference released while the counter is below 1 goes to the pool
// and is released by the next entry on any thread.
#include <Python.h>

#include <cstdint>

namespace druvo::python {

using LockDepth = std::int64_t;

inline constexpr LockDepth kTraversalLockDepth = -1;

// The calling thread's counter.
LockDepth lock_depth() noexcept;
// Sets the calling thread's counter (lock scopes, and traversal or suspension marks).
void set_lock_depth(LockDepth depth) noexcept;

// Releases one reference: at once when the calling thread's counter is at least 1,
// otherwise by appending the object to the deferred-release pool.
void release_reference(PyObject* object) noexcept;

// Releases every object the pool holds, if the pool exists. Must run with the
// interpreter lock held.
void apply_deferred_releases() noexcept;

// Number of objects waiting in the pool (0 when the pool does not exist).
std::size_t deferred_release_count() noexcept;

// The guard every entry takes. The interpreter lock is already held by the calling
// thread; the guard only counts. A negative counter refuses entry by stopping the
// operation (druvo::panic) before anything is counted.
class LockGuard {
 public:
  LockGuard();
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

// Releases the interpreter lock for its lifetime. The counter is saved and set to 0
// so that references released meanwhile go to the pool; on exit the counter is
// restored, the lock taken back and the pool applied.
class UnlockedScope {
 public:
  UnlockedScope() noexcept;
  ~UnlockedScope();
  UnlockedScope(const UnlockedScope&) = delete;
  UnlockedScope& operator=(const UnlockedScope&) = delete;

 private:
  LockDepth saved_depth_;
  PyThreadState* saved_state_;
};

}  // namespace druvo::python
