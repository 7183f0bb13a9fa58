// The jemalloc path, seen at the calls it makes: this executable is linked with
// --wrap for each jemalloc function the hook uses, so every call is recorded with its
// arguments before it reaches jemalloc.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/alloc.h"

namespace {

// One call recorded by a wrapper below. The defaulted == compares all four fields, so an expected
// call must match the name, the block, the size and the flags exactly. Allocating functions record
// a null ptr, because the block does not exist until the real call returns.
struct JeCall {
  std::string function;
  void* ptr;          // the block passed in (sdallocx, realloc, rallocx)
  std::size_t size;   // for calloc the element size (the count is always 1)
  int flags;          // -1 for the functions without flags
  bool operator==(const JeCall&) const = default;
};

// Calls recorded so far, in the order the wrappers ran; each test drains it with take().
std::vector<JeCall> je_calls;

// Hands back the recorded calls and leaves the record empty. Calling it before an operation drops
// earlier calls; calling it after yields just that operation's calls.
std::vector<JeCall> take() { return std::exchange(je_calls, {}); }

}  // namespace

extern "C" {
// With the linker's --wrap, these __real_ names reach the actual jemalloc functions, while the
// hook's calls to the plain names land in the __wrap_ functions below.
void* __real__rjem_malloc(std::size_t size);
void* __real__rjem_calloc(std::size_t count, std::size_t size);
void* __real__rjem_realloc(void* ptr, std::size_t size);
void* __real__rjem_mallocx(std::size_t size, int flags);
void* __real__rjem_rallocx(void* ptr, std::size_t size, int flags);
void __real__rjem_sdallocx(void* ptr, std::size_t size, int flags);

void* __wrap__rjem_malloc(std::size_t size) {
  je_calls.push_back({"malloc", nullptr, size, -1});
  return __real__rjem_malloc(size);
}
void* __wrap__rjem_calloc(std::size_t count, std::size_t size) {
  // The record keeps one size, so every calloc from the hook must ask for a single element. A
  // failed check is reported, but the call still goes through.
  EXPECT_EQ(count, 1u);
  je_calls.push_back({"calloc", nullptr, size, -1});
  return __real__rjem_calloc(count, size);
}
void* __wrap__rjem_realloc(void* ptr, std::size_t size) {
  je_calls.push_back({"realloc", ptr, size, -1});
  return __real__rjem_realloc(ptr, size);
}
void* __wrap__rjem_mallocx(std::size_t size, int flags) {
  je_calls.push_back({"mallocx", nullptr, size, flags});
  return __real__rjem_mallocx(size, flags);
}
void* __wrap__rjem_rallocx(void* ptr, std::size_t size, int flags) {
  je_calls.push_back({"rallocx", ptr, size, flags});
  return __real__rjem_rallocx(ptr, size, flags);
}
void __wrap__rjem_sdallocx(void* ptr, std::size_t size, int flags) {
  je_calls.push_back({"sdallocx", ptr, size, flags});
  __real__rjem_sdallocx(ptr, size, flags);
}
}

namespace druvo::base {
namespace {

bool aligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(JemallocCalls, NoTableIsFound) { EXPECT_EQ(allocator_table(), nullptr); }

// Each case pairs a request with the one jemalloc call expected for it and with the sdallocx that
// frees it. The cases show the rule: no flags (plain malloc or calloc) when the alignment is at
// most 16 and at most the size. Otherwise mallocx gets log2 of the alignment, plus 0x40
// (MALLOCX_ZERO) for a zeroed request. For example, 64 bytes at 32 give flags 5, while 64 at 16 go
// to malloc.
TEST(JemallocCalls, AllocateAndFreeFollowTheFlagsRule) {
  struct Case {
    std::size_t size;
    std::size_t alignment;
    bool zeroed;
    JeCall alloc;     // ptr filled in below
    int free_flags;
    std::size_t free_size;
  };
  const Case cases[] = {
      // The alignment exceeds the size: flags carry log2(alignment); jemalloc gets 1 byte, not 0.
      {0, 8, false, {"mallocx", nullptr, 1, 3}, 3, 1},
      // Alignment 1 always takes the flag-less functions.
      {0, 1, false, {"malloc", nullptr, 0, -1}, 0, 1},
      {1, 1, false, {"malloc", nullptr, 1, -1}, 0, 1},
      {64, 32, false, {"mallocx", nullptr, 64, 5}, 5, 64},
      {64, 16, false, {"malloc", nullptr, 64, -1}, 0, 64},
      {16, 16, false, {"malloc", nullptr, 16, -1}, 0, 16},
      {8, 16, false, {"mallocx", nullptr, 8, 4}, 4, 8},
      {3, 2, false, {"malloc", nullptr, 3, -1}, 0, 3},
      {4096, 4096, false, {"mallocx", nullptr, 4096, 12}, 12, 4096},
      {64, 16, true, {"calloc", nullptr, 64, -1}, 0, 64},
      {0, 1, true, {"calloc", nullptr, 0, -1}, 0, 1},
      {64, 32, true, {"mallocx", nullptr, 64, 5 | 0x40}, 5, 64},
      {0, 8, true, {"mallocx", nullptr, 1, 3 | 0x40}, 3, 1},
      {100, 64, true, {"mallocx", nullptr, 100, 6 | 0x40}, 6, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment << " zeroed " << c.zeroed);
    take();
    void* p = c.zeroed ? global_alloc_zeroed(c.size, c.alignment) : global_alloc(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, c.alignment));
    EXPECT_EQ(take(), std::vector<JeCall>{c.alloc});
    global_dealloc(p, c.size, c.alignment);
    // Frees pass the flags without the zero bit and a size of at least 1. The {0, 1} case
    // allocates with malloc(0) yet frees with size 1.
    EXPECT_EQ(take(), (std::vector<JeCall>{{"sdallocx", p, c.free_size, c.free_flags}}));
  }
}

// Here the flags follow the new size. For example, 64 bytes at 16 grow with plain realloc, but
// shrinking them to 8 needs rallocx with flags 4. A new size of 0 is sent as 1.
TEST(JemallocCalls, ReallocateUsesTheNewSizeForTheFlags) {
  struct Case {
    std::size_t old_size;
    std::size_t alignment;
    std::size_t new_size;
    const char* function;
    std::size_t passed_size;
    int flags;
  };
  const Case cases[] = {
      {64, 32, 128, "rallocx", 128, 5},
      {64, 16, 128, "realloc", 128, -1},
      {64, 16, 8, "rallocx", 8, 4},  // shrinking below the alignment needs the flag
      {8, 16, 64, "realloc", 64, -1},
      {64, 1, 0, "realloc", 1, -1},  // never realloc(p, 0), which may free the block
      {64, 8, 0, "rallocx", 1, 3},   // never rallocx(p, 0, ...)
      {10, 4096, 100000, "rallocx", 100000, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_size << " -> " << c.new_size << " alignment " << c.alignment);
    void* p = global_alloc(c.old_size, c.alignment);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x3c, c.old_size);
    // Drains the allocation's own call, so only the reallocation is compared.
    take();
    void* q = global_realloc(p, c.old_size, c.alignment, c.new_size);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(aligned(q, c.alignment));
    EXPECT_EQ(take(), (std::vector<JeCall>{{c.function, p, c.passed_size, c.flags}}));
    const std::size_t kept = std::min(c.old_size, c.new_size);
    for (std::size_t i = 0; i < kept; ++i) {
      ASSERT_EQ(static_cast<unsigned char*>(q)[i], 0x3c) << "byte " << i;
    }
    global_dealloc(q, c.new_size, c.alignment);
    const std::size_t free_size = c.new_size == 0 ? 1 : c.new_size;
    // The expected flags come from jemalloc_flags itself, so the free is checked to follow the
    // same rule as the reallocation, with the same 0 to 1 size change.
    EXPECT_EQ(take(), (std::vector<JeCall>{{"sdallocx", q, free_size, jemalloc_flags(c.new_size, c.alignment)}}));
  }
}

TEST(JemallocCalls, CheckedAllocateTakesTheSamePath) {
  take();
  void* p = global_alloc_checked(64, 32);
  ASSERT_NE(p, nullptr);
  void* q = global_alloc_checked(64, 16);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(take(), (std::vector<JeCall>{{"mallocx", nullptr, 64, 5}, {"malloc", nullptr, 64, -1}}));
  global_dealloc(p, 64, 32);
  global_dealloc(q, 64, 16);
  take();
  // Refused requests never reach jemalloc.
  EXPECT_EQ(global_alloc_checked(64, 0), nullptr);
  EXPECT_EQ(global_alloc_checked(64, 24), nullptr);
  EXPECT_EQ(global_alloc_checked((std::size_t{1} << 63) - 31, 32), nullptr);
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace druvo::base
