/*
 * Tracks, per thread, how many entries hold the interpreter lock, and defers reference releases
 * made without the lock. LockGuard and UnlockedScope raise, lower and restore the counter, and
 * both apply the shared pool once the lock is held. A release deferred on any thread is therefore
 * carried out by the next entry on any thread.
 */
#include "python/machinery/lock.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/panic.h"

namespace druvo::python {
namespace {

thread_local LockDepth tls_lock_depth = 0;

struct DeferredReleasePool {
  std::mutex mutex;
  std::vector<PyObject*> pending;
  std::atomic<bool> has_pending{false};
};

// Built once, on the first release that has to be deferred; never destroyed, so that
// a late release at process exit still finds it.
std::atomic<DeferredReleasePool*> g_pool{nullptr};

DeferredReleasePool& pool_instance() {
  // A function-local static is initialised once, even when first calls race. Publishing it through
  // g_pool lets apply and count find the pool without creating it.
  static DeferredReleasePool* const pool = [] {
    auto* made = new DeferredReleasePool();
    g_pool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

}  // namespace

LockDepth lock_depth() noexcept { return tls_lock_depth; }

void set_lock_depth(LockDepth depth) noexcept { tls_lock_depth = depth; }

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (tls_lock_depth >= 1) {
    Py_DECREF(object);
    return;
  }
  DeferredReleasePool& pool = pool_instance();
  std::lock_guard lock(pool.mutex);
  pool.pending.push_back(object);
  pool.has_pending.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
  DeferredReleasePool* pool = g_pool.load(std::memory_order_acquire);
  // The flag lets the common empty case skip the mutex.
  if (pool == nullptr || !pool->has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(pool->mutex);
    taken.swap(pool->pending);
    pool->has_pending.store(false, std::memory_order_release);
  }
  // References are dropped only after the mutex is released, so deallocators, which may run
  // arbitrary code, never run while it is held.
  for (PyObject* object : taken) Py_DECREF(object);
}

std::size_t deferred_release_count() noexcept {
  DeferredReleasePool* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return 0;
  std::lock_guard lock(pool->mutex);
  return pool->pending.size();
}

LockGuard::LockGuard() {
  const LockDepth depth = tls_lock_depth;
  if (depth < 0) {
    if (depth == kTraversalLockDepth) {
      panic(
          "Attaching a thread to the interpreter is prohibited while a __traverse__ implementation "
          "is running.");
    }
    panic("Attaching a thread to the interpreter is currently prohibited.");
  }
  // The counter is raised before the pool is applied, so releases triggered by those deallocations
  // happen at once instead of being deferred again.
  tls_lock_depth = depth + 1;
  apply_deferred_releases();
}

LockGuard::~LockGuard() { tls_lock_depth -= 1; }

UnlockedScope::UnlockedScope() noexcept : saved_depth_(tls_lock_depth) {
  tls_lock_depth = 0;
  saved_state_ = PyEval_SaveThread();
}

UnlockedScope::~UnlockedScope() {
  tls_lock_depth = saved_depth_;
  PyEval_RestoreThread(saved_state_);
  apply_deferred_releases();
}

}  // namespace druvo::python
