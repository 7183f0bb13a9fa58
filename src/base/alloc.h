// The allocator hook: the four process-wide entry points through which all of the
// module's own memory is allocated and freed.
//
// On the first call of any entry point the hook looks, once, for an allocator table
// that another module of the process provides through the weak data symbol
// `druvo_allocator_v1` (layout in base/allocator_table.h). With a table every call is
// forwarded to it unchanged; without one the private jemalloc (symbols prefixed
// `_rjem_`) serves the call. The decision never changes afterwards, so a block is
// always returned to the allocator that produced it.
//
// A null result means the request failed. The entry points may be called from any
// thread, with or without the interpreter lock.
#pragma once

#include <bit>
#include <cstddef>
#include <new>

#include "base/allocator_table.h"

namespace druvo::base {

void* global_alloc(std::size_t size, std::size_t alignment) noexcept;
void* global_alloc_zeroed(std::size_t size, std::size_t alignment) noexcept;
// `size` and `alignment` are those the block was allocated with.
void global_dealloc(void* ptr, std::size_t size, std::size_t alignment) noexcept;
// On null the old block is still valid.
void* global_realloc(void* ptr, std::size_t old_size, std::size_t alignment, std::size_t new_size) noexcept;

// Allocates exactly as the jemalloc path does, after checking that the alignment is a
// nonzero power of two and that size <= 2^63 - alignment (null otherwise). The module
// never calls it: its address identifies a table whose allocate entry leads back into
// this module, which the lookup refuses.
void* global_alloc_checked(std::size_t size, std::size_t alignment) noexcept;

// The lookup proper: reads the address of `druvo_allocator_v1` and returns the table to
// use, or null for jemalloc. Pure; the entry points run it once and cache the result.
const druvo_allocator_table* load_allocator_table() noexcept;
// The decision rule of the lookup for a given symbol address: null stays null, a table
// whose allocate entry is global_alloc_checked becomes null, any other is kept.
const druvo_allocator_table* select_allocator_table(const druvo_allocator_table* candidate) noexcept;
// The cached decision (running the lookup first if no entry point has run yet): the
// table in use, or null when jemalloc serves the calls.
const druvo_allocator_table* allocator_table() noexcept;

// What the module's operator new throws when the hook cannot serve a request: a
// std::bad_alloc whose text names the size asked for ("memory allocation of N bytes
// failed"). The text lives in the object, so making and copying it never allocates.
// The Python entry wrappers turn every std::bad_alloc into MemoryError.
class AllocationFailure final : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::size_t size) noexcept;
  const char* what() const noexcept override { return text_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_;
  char text_[64];
};

// jemalloc's flags word for a request of `size` bytes aligned to `alignment` (a power
// of two): 0 when the alignment is at most 16 and at most the size (plain malloc
// already guarantees it), otherwise the base-2 logarithm of the alignment.
constexpr int jemalloc_flags(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= 16 && alignment <= size) {
    return 0;
  }
  return std::countr_zero(alignment);
}

// jemalloc's flag asking mallocx for zeroed memory.
inline constexpr int kJemallocZeroFlag = 0x40;

}  // namespace druvo::base
