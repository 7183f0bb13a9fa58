// The module's C++ storage with a provider table in the process: the provider library
// is loaded with RTLD_GLOBAL first, then the probe, linked like the extension module.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "boundary.h"

namespace druvo::alloc_test {
namespace {

class ProviderBoundary : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    provider_handle = open_library(DRUVO_ALLOC_PROVIDER_PATH, RTLD_NOW | RTLD_GLOBAL);
    stats_fn = symbol<druvo_test_provider_stats_fn>(provider_handle, "druvo_test_provider_stats");
    probe = Probe::load();
  }
  static druvo_test_provider_counts stats() {
    druvo_test_provider_counts s{};
    stats_fn(&s);
    return s;
  }
  static inline void* provider_handle = nullptr;
  static inline druvo_test_provider_stats_fn stats_fn = nullptr;
  static inline Probe probe;
};

TEST_F(ProviderBoundary, TheProbeUsesTheProvidersTable) {
  const void* table = dlsym(provider_handle, "druvo_allocator_v1");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(static_cast<const void*>(probe.table()), table);
  expect_probe_hides_its_allocators(probe.handle);
}

TEST_F(ProviderBoundary, AllModuleStorageGoesThroughTheTableAndComesBack) {
  const druvo_test_provider_counts before = stats();
  const std::uint64_t jemalloc_before = probe.jemalloc_allocated();
  EXPECT_GT(probe.churn(3), 0u);
  const druvo_test_provider_counts after = stats();
  // Strings, stream buffers, map nodes, shared_ptr blocks, over-aligned arrays: well over
  // a thousand blocks, every one returned with its own size and alignment.
  EXPECT_GT(after.allocs - before.allocs, 1000u);
  EXPECT_EQ(after.frees - before.frees, after.allocs - before.allocs + after.zeroed_allocs - before.zeroed_allocs);
  EXPECT_EQ(after.live, before.live);
  EXPECT_EQ(after.bad_calls, 0u);
  // The probe's own jemalloc stays idle.
  EXPECT_EQ(probe.jemalloc_allocated(), jemalloc_before);
}

TEST_F(ProviderBoundary, TheRestOfTheProcessKeepsItsAllocators) {
  const druvo_test_provider_counts before = stats();
  {
    std::string text(5000, 'x');
    std::ostringstream stream;
    stream << text << text;
    auto numbers = std::make_unique<int[]>(1000);
    void* block = std::malloc(1000);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 1000);
    std::free(block);
    EXPECT_EQ(stream.str().size(), 10000u);
    numbers[999] = 1;
  }
  const druvo_test_provider_counts after = stats();
  EXPECT_EQ(after.allocs, before.allocs);
  EXPECT_EQ(after.zeroed_allocs, before.zeroed_allocs);
  EXPECT_EQ(after.frees, before.frees);
}

TEST_F(ProviderBoundary, ForeignBlocksGoBackToTheirOwner) {
  const druvo_test_provider_counts before = stats();
  auto* data = static_cast<char*>(std::malloc(4000));
  ASSERT_NE(data, nullptr);
  std::memset(data, 'q', 4000);
  ForeignOwner owner;
  EXPECT_EQ(probe.consume_foreign(data, 4000, &ForeignOwner::release, &owner), 4000u);
  EXPECT_EQ(owner.releases, 1);
  EXPECT_EQ(owner.released, data);
  const druvo_test_provider_counts after = stats();
  EXPECT_EQ(after.allocs - before.allocs, 1u);  // the probe's own copy
  EXPECT_EQ(after.frees - before.frees, 1u);
  EXPECT_EQ(after.bad_calls, 0u);
}

}  // namespace
}  // namespace druvo::alloc_test
