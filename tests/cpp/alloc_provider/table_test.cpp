// The hook with a provider table defined by this executable: every entry point is
// forwarded to the table's entry of the same operation with exactly its arguments, and
// the table's result comes back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/alloc.h"

namespace {

enum class Op { Alloc, AllocZeroed, Dealloc, Realloc };

struct Call {
  Op op;
  void* ptr;  // the block passed in (free, realloc)
  std::size_t size;  // size, or old size for realloc
  std::size_t alignment;
  std::size_t new_size;  // realloc only
  void* result;
  bool operator==(const Call&) const = default;
};

std::mutex calls_mutex;
std::vector<Call> calls;  // this executable's own allocator, never the hook

void record(const Call& call) {
  std::lock_guard lock(calls_mutex);
  calls.push_back(call);
}

std::vector<Call> take_calls() {
  std::lock_guard lock(calls_mutex);
  return std::exchange(calls, {});
}

// Requests of this size fail, to show that null results come back unchanged.
constexpr std::size_t kRefused = 12345;

void* raw(std::size_t size, std::size_t alignment) {
  const std::size_t align = std::max(alignment, sizeof(void*));
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
  return std::aligned_alloc(align, rounded);
}

void* t_alloc(std::size_t size, std::size_t alignment) {
  void* result = size == kRefused ? nullptr : raw(size, alignment);
  record({Op::Alloc, nullptr, size, alignment, 0, result});
  return result;
}

void* t_alloc_zeroed(std::size_t size, std::size_t alignment) {
  void* result = size == kRefused ? nullptr : raw(size, alignment);
  if (result != nullptr) {
    std::memset(result, 0, size);
  }
  record({Op::AllocZeroed, nullptr, size, alignment, 0, result});
  return result;
}

void t_dealloc(void* ptr, std::size_t size, std::size_t alignment) {
  record({Op::Dealloc, ptr, size, alignment, 0, nullptr});
  std::free(ptr);
}

void* t_realloc(void* ptr, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
  void* result = nullptr;
  if (new_size != kRefused) {
    result = raw(new_size, alignment);
    std::memcpy(result, ptr, std::min(old_size, new_size));
    std::free(ptr);
  }
  record({Op::Realloc, ptr, old_size, alignment, new_size, result});
  return result;
}

}  // namespace

extern "C" const druvo_allocator_table druvo_allocator_v1 = {t_alloc, t_alloc_zeroed, t_dealloc, t_realloc};

namespace druvo::base {
namespace {

// Runs in a process of its own (see CMakeLists.txt): the threads' calls are the first
// of the process, so they race for the lookup; every one of them must reach the table.
TEST(ProviderTableFirstCall, ConcurrentFirstCallsAllUseTheTable) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<void*> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      blocks[i] = global_alloc(static_cast<std::size_t>(100 + i), 8);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    const Call expected{Op::Alloc, nullptr, static_cast<std::size_t>(100 + i), 8, 0, blocks[i]};
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << "thread " << i;
    global_dealloc(blocks[i], static_cast<std::size_t>(100 + i), 8);
  }
  EXPECT_EQ(allocator_table(), &druvo_allocator_v1);
}

TEST(ProviderTable, TheDefinedTableIsChosen) {
  EXPECT_EQ(load_allocator_table(), &druvo_allocator_v1);
  EXPECT_EQ(allocator_table(), &druvo_allocator_v1);
}

TEST(ProviderTable, EntryPointsForwardExactArguments) {
  take_calls();
  struct Request {
    std::size_t size;
    std::size_t alignment;
    bool zeroed;
  };
  const Request requests[] = {
      {24, 8, false}, {0, 8, false}, {0, 1, false},  {64, 32, false},   {64, 16, false},
      {100, 16, true}, {0, 64, true}, {7, 1, true},  {1 << 20, 4096, false},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(testing::Message() << "size " << r.size << " alignment " << r.alignment << " zeroed " << r.zeroed);
    void* p = r.zeroed ? global_alloc_zeroed(r.size, r.alignment) : global_alloc(r.size, r.alignment);
    ASSERT_NE(p, nullptr);
    const std::size_t grown = r.size * 3 + 5;
    void* q = global_realloc(p, r.size, r.alignment, grown);
    ASSERT_NE(q, nullptr);
    void* s = global_realloc(q, grown, r.alignment, 0);
    ASSERT_NE(s, nullptr);
    global_dealloc(s, 0, r.alignment);

    const std::vector<Call> expected = {
        {r.zeroed ? Op::AllocZeroed : Op::Alloc, nullptr, r.size, r.alignment, 0, p},
        {Op::Realloc, p, r.size, r.alignment, grown, q},
        {Op::Realloc, q, grown, r.alignment, 0, s},
        {Op::Dealloc, s, 0, r.alignment, 0, nullptr},
    };
    EXPECT_EQ(take_calls(), expected);
  }
}

TEST(ProviderTable, NullResultsComeBackUnchanged) {
  take_calls();
  EXPECT_EQ(global_alloc(kRefused, 8), nullptr);
  EXPECT_EQ(global_alloc_zeroed(kRefused, 64), nullptr);
  void* p = global_alloc(16, 8);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5a, 16);
  EXPECT_EQ(global_realloc(p, 16, 8, kRefused), nullptr);
  // The old block is still the caller's.
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0x5a);
  global_dealloc(p, 16, 8);
  const std::vector<Call> expected = {
      {Op::Alloc, nullptr, kRefused, 8, 0, nullptr},
      {Op::AllocZeroed, nullptr, kRefused, 64, 0, nullptr},
      {Op::Alloc, nullptr, 16, 8, 0, p},
      {Op::Realloc, p, 16, 8, kRefused, nullptr},
      {Op::Dealloc, p, 16, 8, 0, nullptr},
  };
  EXPECT_EQ(take_calls(), expected);
}

}  // namespace
}  // namespace druvo::base
