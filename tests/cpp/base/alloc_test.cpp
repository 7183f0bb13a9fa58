// The allocator hook without a provider table (nothing in this executable defines
// druvo_allocator_v1): the module's private jemalloc serves every call.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/alloc.h"
#include "base/table_allocator.h"

namespace druvo::base {
namespace {

bool aligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

std::uint64_t jemalloc_thread_counter(const char* name) {
  std::uint64_t value = 0;
  std::size_t length = sizeof value;
  EXPECT_EQ(_rjem_mallctl(name, &value, &length, nullptr, 0), 0) << name;
  return value;
}

TEST(AllocatorHook, WithoutAProviderJemallocIsUsed) {
  EXPECT_EQ(load_allocator_table(), nullptr);
  EXPECT_EQ(allocator_table(), nullptr);
}

TEST(AllocatorHook, FlagsWord) {
  struct Case {
    std::size_t size;
    std::size_t alignment;
    int flags;
  };
  const Case cases[] = {
      {0, 8, 3},  {0, 1, 0},  {64, 32, 5},  {64, 16, 0},       {16, 16, 0},  {15, 16, 4},
      {1, 1, 0},  {1, 2, 1},  {2, 2, 0},    {4096, 4096, 12},  {1 << 20, 64, 6}, {100, 1 << 16, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jemalloc_flags(c.size, c.alignment), c.flags) << c.size << " aligned to " << c.alignment;
  }
}

TEST(AllocatorHook, SelectRefusesATableLeadingBackIntoTheModule) {
  const druvo_allocator_table self = {global_alloc_checked, global_alloc_zeroed, global_dealloc, global_realloc};
  const druvo_allocator_table other = {global_alloc, global_alloc_zeroed, global_dealloc, global_realloc};
  EXPECT_EQ(select_allocator_table(nullptr), nullptr);
  EXPECT_EQ(select_allocator_table(&self), nullptr);
  EXPECT_EQ(select_allocator_table(&other), &other);
}

// Each request gets memory of at least its size and alignment from jemalloc, which
// accounts the size class of the request (the alignment included) to this thread.
TEST(AllocatorHook, RequestsReachJemallocWithTheirAlignment) {
  struct Case {
    std::size_t size;
    std::size_t alignment;
  };
  const Case cases[] = {{0, 1},   {0, 8},      {1, 1},     {7, 8},        {24, 8},     {64, 16},
                        {64, 32}, {64, 4096},  {100, 64},  {5000, 256},   {1 << 20, 16}, {1 << 20, 1 << 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
    const std::size_t size_class = _rjem_nallocx(c.size == 0 ? 1 : c.size, jemalloc_flags(c.size, c.alignment));
    const std::uint64_t before = jemalloc_thread_counter("thread.allocated");
    void* p = global_alloc(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(jemalloc_thread_counter("thread.allocated") - before, size_class);
    EXPECT_TRUE(aligned(p, c.alignment));
    EXPECT_GE(_rjem_sallocx(p, 0), c.size);
    std::memset(p, 0xa5, c.size);
    const std::uint64_t freed_before = jemalloc_thread_counter("thread.deallocated");
    global_dealloc(p, c.size, c.alignment);
    EXPECT_EQ(jemalloc_thread_counter("thread.deallocated") - freed_before, size_class);
  }
}

TEST(AllocatorHook, ZeroedMemoryIsZeroEvenWhenReused) {
  struct Case {
    std::size_t size;
    std::size_t alignment;
  };
  const Case cases[] = {{48, 8}, {48, 64}, {3000, 16}, {3000, 512}, {200000, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
    // Dirty a block of the same class first, so that the zeroed request is likely to reuse it.
    void* dirty = global_alloc(c.size, c.alignment);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xff, c.size);
    global_dealloc(dirty, c.size, c.alignment);
    auto* p = static_cast<unsigned char*>(global_alloc_zeroed(c.size, c.alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, c.alignment));
    for (std::size_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(p[i], 0) << "byte " << i;
    }
    global_dealloc(p, c.size, c.alignment);
  }
}

TEST(AllocatorHook, ReallocateKeepsContentAndAlignment) {
  struct Case {
    std::size_t old_size;
    std::size_t alignment;
    std::size_t new_size;
  };
  const Case cases[] = {{16, 1, 4096},     {4096, 1, 16},   {64, 64, 100000}, {100000, 64, 64},
                        {8, 16, 8000},     {8000, 4096, 5}, {24, 8, 0},       {24, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_size << " -> " << c.new_size << " alignment " << c.alignment);
    auto* p = static_cast<unsigned char*>(global_alloc(c.old_size, c.alignment));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.old_size; ++i) {
      p[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    auto* q = static_cast<unsigned char*>(global_realloc(p, c.old_size, c.alignment, c.new_size));
    // A reallocation to zero bytes still returns a live block that is freed as usual.
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(aligned(q, c.alignment));
    for (std::size_t i = 0; i < std::min(c.old_size, c.new_size); ++i) {
      ASSERT_EQ(q[i], static_cast<unsigned char>(i * 31 + 7)) << "byte " << i;
    }
    global_dealloc(q, c.new_size, c.alignment);
  }
}

TEST(AllocatorHook, CheckedAllocateValidatesItsRequest) {
  constexpr std::size_t kTop = std::size_t{1} << 63;
  EXPECT_EQ(global_alloc_checked(8, 0), nullptr);
  EXPECT_EQ(global_alloc_checked(8, 3), nullptr);
  EXPECT_EQ(global_alloc_checked(8, 48), nullptr);
  EXPECT_EQ(global_alloc_checked(kTop - 7, 8), nullptr);
  EXPECT_EQ(global_alloc_checked(SIZE_MAX, 1), nullptr);
  // At the limit the request is valid but more than any machine has: jemalloc refuses it.
  EXPECT_EQ(global_alloc_checked(kTop - 8, 8), nullptr);
  void* p = global_alloc_checked(40, 32);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(aligned(p, 32));
  global_dealloc(p, 40, 32);
}

TEST(TableAllocator, LargeBlocksStartOnHugePageBoundaries) {
  const std::uint64_t allocated = jemalloc_thread_counter("thread.allocated");
  const std::uint64_t deallocated = jemalloc_thread_counter("thread.deallocated");
  {
    std::vector<std::uint32_t, TableAllocator<std::uint32_t>> small(1000, 7);
    EXPECT_EQ(std::count(small.begin(), small.end(), 7u), 1000);
    // Growing by one passes through blocks below and above 2 MiB; the content moves along.
    std::vector<std::uint32_t, TableAllocator<std::uint32_t>> big;
    for (std::uint32_t i = 0; i < (3u << 20) / 4; ++i) big.push_back(i);
    EXPECT_TRUE(aligned(big.data(), kHugePageBytes));
    for (std::uint32_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i], i);
    // Advice over a range holding no whole huge page changes nothing and is harmless.
    advise_huge_pages(small.data(), small.size() * sizeof(std::uint32_t));
    EXPECT_EQ(small[999], 7u);
  }
  // Every block went back to jemalloc with the size and alignment it was taken with.
  EXPECT_EQ(jemalloc_thread_counter("thread.allocated") - allocated,
            jemalloc_thread_counter("thread.deallocated") - deallocated);
}

// Whole pages of [p, p + bytes) in memory, by mincore (p on a page boundary).
std::size_t resident_pages(const void* p, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<void*>(p), bytes, flags.data()), 0);
  return static_cast<std::size_t>(std::count_if(flags.begin(), flags.end(), [](unsigned char f) { return f & 1; }));
}

TEST(PopulateForWriting, FreshBlocksComeInWholeAndNoContentChanges) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = kPopulateMinBytes / page + 8;
  const std::size_t bytes = pages * page;
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* block = static_cast<unsigned char*>(mapped);
  ASSERT_EQ(resident_pages(block, bytes), 0u);

  // Below the minimum: nothing comes in.
  populate_for_writing(block, kPopulateMinBytes - page);
  EXPECT_EQ(resident_pages(block, bytes), 0u);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // A fresh block from an unaligned start to an unaligned end: its whole pages come in,
  // the partial pages at either end stay out.
  populate_for_writing(block + 100, bytes - 200);
  if (resident_pages(block, bytes) != 0) {  // a kernel without the request leaves it all out
    EXPECT_EQ(resident_pages(block + page, bytes - 2 * page), pages - 2);
    EXPECT_EQ(resident_pages(block, page), 0u);
    EXPECT_EQ(resident_pages(block + bytes - page, page), 0u);
  }

  // A block whose last whole page is in memory counts as used: nothing else comes in.
  void* mapped_used = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped_used, MAP_FAILED);
  auto* used = static_cast<unsigned char*>(mapped_used);
  used[bytes - 1] = 1;
  populate_for_writing(used, bytes);
  EXPECT_EQ(resident_pages(used, bytes), 1u);
  ASSERT_EQ(::munmap(mapped_used, bytes), 0);
#endif
  // What came in reads zero.
  EXPECT_EQ(std::count(block, block + bytes, 0), static_cast<std::ptrdiff_t>(bytes));

  // A block written before keeps every byte.
  for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<unsigned char>(i * 31 + 7);
  populate_for_writing(block, bytes);
  populate_for_writing(block + 1, bytes - 1);
  for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], static_cast<unsigned char>(i * 31 + 7)) << i;
  ASSERT_EQ(::munmap(mapped, bytes), 0);
}

}  // namespace
}  // namespace druvo::base
