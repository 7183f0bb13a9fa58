// TableAllocator: the allocator of the large lookup tables that encoding reads at random
// (rank hash table, token trie, merge tables). Lookups spread over tables of several
// megabytes spend much of their time on address translation when the tables sit on
// 4 KiB pages; one 2 MiB page covers as much as 512 of them. A block of at least 2 MiB
// is therefore aligned to 2 MiB and advised for transparent huge pages before anything
// is written to it, so that the system backs it with huge pages where it offers them
// (Linux, with transparent huge pages enabled or on advice); smaller blocks start on a
// cache line. Either way the memory comes from the allocator hook.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>

#include "base/alloc.h"

namespace druvo::base {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kCacheLineBytes = 64;

// Advises the whole 2 MiB pages within [p, p + bytes) for huge pages; does nothing where
// the system has no such advice. Failure is harmless and ignored.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Makes the whole pages within [p, p + bytes) writable in one request to the system, when
// the block is fresh memory (its last whole page was never touched) of at least
// kPopulateMinBytes: a block that is about to be written from end to end then takes no
// page fault per page. Content is never changed; on a system without the request, or for
// a smaller or already used block, nothing is done.
inline constexpr std::size_t kPopulateMinBytes = std::size_t{64} << 10;
void populate_for_writing(void* p, std::size_t bytes) noexcept;

template <class T>
struct TableAllocator {
  using value_type = T;

  TableAllocator() = default;
  template <class U>
  constexpr TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* p = global_alloc(bytes, alignment_for(bytes));
    if (p == nullptr) throw std::bad_alloc();
    if (bytes >= kHugePageBytes) advise_huge_pages(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    global_dealloc(p, bytes, alignment_for(bytes));
  }

  friend bool operator==(const TableAllocator&, const TableAllocator&) = default;

 private:
  static constexpr std::size_t alignment_for(std::size_t bytes) noexcept {
    return bytes >= kHugePageBytes ? kHugePageBytes : std::max<std::size_t>(alignof(T), kCacheLineBytes);
  }
};

}  // namespace druvo::base
