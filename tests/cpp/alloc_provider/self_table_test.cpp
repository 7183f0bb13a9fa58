// A table that leads back into the module (its allocate entry is the module's own
// global_alloc_checked, the other entries the module's entry points) is refused by the
// lookup: the module uses jemalloc instead of recursing into itself.
#include <gtest/gtest.h>

#include <cstring>

#include "base/alloc.h"

extern "C" const druvo_allocator_table druvo_allocator_v1 = {
    druvo::base::global_alloc_checked,
    druvo::base::global_alloc_zeroed,
    druvo::base::global_dealloc,
    druvo::base::global_realloc,
};

namespace druvo::base {
namespace {

TEST(SelfTable, IsRefusedAndJemallocServes) {
  EXPECT_EQ(load_allocator_table(), nullptr);
  // Had the table been taken, each of these would call itself until the stack ran out.
  void* p = global_alloc_zeroed(100, 32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u);
  void* q = global_realloc(p, 100, 32, 1000);
  ASSERT_NE(q, nullptr);
  global_dealloc(q, 1000, 32);
  EXPECT_EQ(allocator_table(), nullptr);
}

}  // namespace
}  // namespace druvo::base
