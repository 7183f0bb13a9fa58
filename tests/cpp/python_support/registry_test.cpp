// The method registries: load-time pushes, newest-first reading, concurrent pushes.
#include "python/machinery/registry.h"

#include "python/machinery/class_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace druvo::python {

namespace {

// Only the addresses of the blocks matter here.
const ClassItems static_first{};
const ClassItems static_second{};
// Namespace-scope objects in one file are built in definition order, so the registry exists before
// either block and the first block pushes before the second.
MethodRegistry static_registry;
MethodBlock static_first_block{static_registry, static_first};
MethodBlock static_second_block{static_registry, static_second};

// Collects the pointers in the order the range yields them.
std::vector<const ClassItems*> read(const MethodRegistry& registry) {
  std::vector<const ClassItems*> out;
  for (const ClassItems* items : RegistryRange(registry)) out.push_back(items);
  return out;
}

TEST(MethodRegistry, EmptyRegistryReadsNothing) {
  MethodRegistry registry;
  EXPECT_TRUE(read(registry).empty());
  RegistryRange range(registry);
  EXPECT_EQ(range.begin(), range.end());
}

TEST(MethodRegistry, StaticRegistrationsAreThereBeforeMainNewestFirst) {
  EXPECT_EQ(read(static_registry), (std::vector<const ClassItems*>{&static_second, &static_first}));
}

TEST(MethodRegistry, ReadingTwiceGivesTheSameBlocksInTheSameOrder) {
  MethodRegistry registry;
  // The nodes live for the whole test, covering every read of the registry.
  ClassItems items[4] = {};
  MethodBlockNode nodes[4];
  for (int i = 0; i < 4; ++i) {
    nodes[i].items = &items[i];
    push_registration(registry, nodes[i]);
  }
  const auto first = read(registry);
  EXPECT_EQ(first, (std::vector<const ClassItems*>{&items[3], &items[2], &items[1], &items[0]}));
  EXPECT_EQ(read(registry), first);
}

TEST(MethodRegistry, RangeKeepsTheHeadReadWhenMade) {
  MethodRegistry registry;
  ClassItems a{};
  ClassItems b{};
  MethodBlockNode first{&a, nullptr};
  MethodBlockNode second{&b, nullptr};
  push_registration(registry, first);
  // The range fixes the head when it is made: the push after it is not seen, and reading still
  // ends at the first node.
  RegistryRange before(registry);
  push_registration(registry, second);
  EXPECT_EQ(std::distance(before.begin(), before.end()), 1);
  EXPECT_EQ(*before.begin(), &a);
}

TEST(MethodRegistry, ConcurrentPushesKeepEveryNodeOnce) {
  constexpr int kThreads = 8;
  // 8 threads push 2000 nodes each, 16000 in all, with no locking in the test.
  constexpr int kPerThread = 2000;
  MethodRegistry registry;
  std::vector<ClassItems> items(kThreads * kPerThread);
  std::vector<MethodBlockNode> nodes(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) nodes[i].items = &items[i];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) push_registration(registry, nodes[t * kPerThread + i]);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto blocks = read(registry);
  // No push is lost or doubled: all 16000 pointers come back, all different.
  ASSERT_EQ(blocks.size(), items.size());
  std::set<const ClassItems*> unique(blocks.begin(), blocks.end());
  EXPECT_EQ(unique.size(), items.size());
  // Each thread's own pushes are read newest first.
  for (int t = 0; t < kThreads; ++t) {
    // Starting at kPerThread lets the first node of each thread pass the check.
    long last = kPerThread;
    for (const ClassItems* block : blocks) {
      // The node's index in items; thread t pushed indices t * 2000 through t * 2000 + 1999 in
      // rising order.
      const long id = block - items.data();
      if (id / kPerThread != t) continue;
      EXPECT_LT(id % kPerThread, last);
      last = id % kPerThread;
    }
  }
}

}  // namespace
}  // namespace druvo::python
