/*
 * Issues two memory hints for allocated tables, huge-page advice and write pre-faulting, each
 * limited to the whole pages inside the block.
 */
#include "base/table_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace druvo::base {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Round the start up and the end down to 2 MiB. For example, a block from 3 MiB to 7 MiB covers
  // only the page from 4 MiB to 6 MiB.
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (first < last) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

void populate_for_writing(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (bytes < kPopulateMinBytes) {
    return;
  }
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (first >= last) {
    return;
  }
  // Memory the allocator hands out again is mostly in place already: asking for it costs
  // a walk of its page tables and saves nothing.
  unsigned char resident = 0;
  // Only the last whole page is probed: if it is resident, or mincore fails, nothing is requested.
  if (::mincore(reinterpret_cast<void*>(last - page), page, &resident) != 0 || (resident & 1) != 0) {
    return;
  }
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace druvo::base
