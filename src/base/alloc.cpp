#include "base/alloc.h"

#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

// The table another module may provide. Weak and undefined here: the dynamic linker
// binds it to a definition in an object already loaded with global visibility, or
// leaves its address null. Default visibility so that it stays a dynamic import even
// though everything else in the module is hidden.
extern "C" {
__attribute__((weak, visibility("default"))) extern const druvo_allocator_table druvo_allocator_v1;
}
// Typed as data in the import, as the compiler leaves undefined symbols untyped.
asm(".type druvo_allocator_v1, @object");

namespace druvo::base {
namespace {

// The once-only cell. Its address marks "not decided yet"; afterwards the cell holds
// null (jemalloc) or the provider's table, so a decided call costs one pointer load.
constinit const druvo_allocator_table undecided{};
constinit std::atomic<const druvo_allocator_table*> table_cell{&undecided};
constinit std::mutex lookup_mutex;

[[gnu::cold, gnu::noinline]] const druvo_allocator_table* decide() noexcept {
  // Concurrent first calls: one runs the lookup, the others wait here for its result.
  std::lock_guard lock(lookup_mutex);
  const druvo_allocator_table* table = table_cell.load(std::memory_order_relaxed);
  if (table == &undecided) {
    table = load_allocator_table();
    table_cell.store(table, std::memory_order_release);
  }
  return table;
}

inline const druvo_allocator_table* current_table() noexcept {
  const druvo_allocator_table* table = table_cell.load(std::memory_order_acquire);
  if (table == &undecided) [[unlikely]] {
    return decide();
  }
  return table;
}

// jemalloc leaves mallocx/rallocx of 0 bytes undefined and realloc(p, 0) may free the
// block; every size handed to jemalloc is therefore at least 1. Sizes 0 and 1 fall in
// the same size class, so sdallocx sees the same class the block was allocated in.
inline std::size_t at_least_one(std::size_t size) noexcept { return std::max<std::size_t>(size, 1); }

inline void* jemalloc_alloc(std::size_t size, std::size_t alignment) noexcept {
  const int flags = jemalloc_flags(size, alignment);
  if (flags == 0) {
    return _rjem_malloc(size);
  }
  return _rjem_mallocx(at_least_one(size), flags);
}

inline void* jemalloc_alloc_zeroed(std::size_t size, std::size_t alignment) noexcept {
  const int flags = jemalloc_flags(size, alignment);
  if (flags == 0) {
    return _rjem_calloc(1, size);
  }
  return _rjem_mallocx(at_least_one(size), flags | kJemallocZeroFlag);
}

inline void jemalloc_dealloc(void* ptr, std::size_t size, std::size_t alignment) noexcept {
  if (ptr == nullptr) [[unlikely]] {
    return;  // sdallocx has no null case
  }
  _rjem_sdallocx(ptr, at_least_one(size), jemalloc_flags(size, alignment));
}

inline void* jemalloc_realloc(void* ptr, std::size_t alignment, std::size_t new_size) noexcept {
  const int flags = jemalloc_flags(new_size, alignment);
  if (flags == 0) {
    return _rjem_realloc(ptr, at_least_one(new_size));
  }
  return _rjem_rallocx(ptr, at_least_one(new_size), flags);
}

}  // namespace

AllocationFailure::AllocationFailure(std::size_t size) noexcept : size_(size) {
  const int n = std::snprintf(text_, sizeof text_, "memory allocation of %zu bytes failed", size);
  if (n < 0) text_[0] = '\0';
}

const druvo_allocator_table* select_allocator_table(const druvo_allocator_table* candidate) noexcept {
  if (candidate == nullptr) {
    return nullptr;
  }
  // A table leading back into this module would make every call recurse into itself.
  if (candidate->alloc == &global_alloc_checked) {
    return nullptr;
  }
  return candidate;
}

const druvo_allocator_table* load_allocator_table() noexcept { return select_allocator_table(&druvo_allocator_v1); }

const druvo_allocator_table* allocator_table() noexcept { return current_table(); }

void* global_alloc_checked(std::size_t size, std::size_t alignment) noexcept {
  constexpr std::size_t limit = std::size_t{1} << 63;
  if (!std::has_single_bit(alignment) || size > limit - alignment) {
    return nullptr;
  }
  return jemalloc_alloc(size, alignment);
}

void* global_alloc(std::size_t size, std::size_t alignment) noexcept {
  if (const druvo_allocator_table* table = current_table()) {
    return table->alloc(size, alignment);
  }
  return jemalloc_alloc(size, alignment);
}

void* global_alloc_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (const druvo_allocator_table* table = current_table()) {
    return table->alloc_zeroed(size, alignment);
  }
  return jemalloc_alloc_zeroed(size, alignment);
}

void global_dealloc(void* ptr, std::size_t size, std::size_t alignment) noexcept {
  if (const druvo_allocator_table* table = current_table()) {
    table->dealloc(ptr, size, alignment);
    return;
  }
  jemalloc_dealloc(ptr, size, alignment);
}

void* global_realloc(void* ptr, std::size_t old_size, std::size_t alignment, std::size_t new_size) noexcept {
  if (const druvo_allocator_table* table = current_table()) {
    return table->realloc(ptr, old_size, alignment, new_size);
  }
  return jemalloc_realloc(ptr, alignment, new_size);
}

}  // namespace druvo::base
