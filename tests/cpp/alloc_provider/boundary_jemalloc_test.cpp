// The module's C++ storage without a provider table: the probe, linked like the
// extension module, allocates from its private jemalloc, while this executable's own
// operator new and malloc stay the process's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "boundary.h"

namespace druvo::alloc_test {
namespace {

class JemallocBoundary : public testing::Test {
 protected:
  static void SetUpTestSuite() { probe = Probe::load(); }
  static inline Probe probe;
};

TEST_F(JemallocBoundary, NoTableIsUsed) {
  EXPECT_EQ(probe.table(), nullptr);
  expect_probe_hides_its_allocators(probe.handle);
}

TEST_F(JemallocBoundary, ModuleStorageComesFromJemalloc) {
  const std::uint64_t before = probe.jemalloc_allocated();
  EXPECT_GT(probe.churn(3), 0u);
  // 3 rounds of 200 formatted strings and their copies, map nodes and vectors.
  EXPECT_GT(probe.jemalloc_allocated() - before, 100000u);
}

TEST_F(JemallocBoundary, TheRestOfTheProcessKeepsItsAllocators) {
  const std::uint64_t before = probe.jemalloc_allocated();
  {
    std::string text(5000, 'x');
    std::ostringstream stream;
    stream << text << text;
    auto numbers = std::make_unique<int[]>(1000);
    void* block = std::malloc(100000);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 100000);
    std::free(block);
    EXPECT_EQ(stream.str().size(), 10000u);
    numbers[999] = 1;
  }
  EXPECT_EQ(probe.jemalloc_allocated(), before);
}

TEST_F(JemallocBoundary, ForeignBlocksGoBackToTheirOwner) {
  auto* data = static_cast<char*>(std::malloc(4000));
  ASSERT_NE(data, nullptr);
  std::memset(data, 'q', 4000);
  ForeignOwner owner;
  const std::uint64_t before = probe.jemalloc_allocated();
  EXPECT_EQ(probe.consume_foreign(data, 4000, &ForeignOwner::release, &owner), 4000u);
  EXPECT_EQ(owner.releases, 1);
  EXPECT_EQ(owner.released, data);
  EXPECT_GE(probe.jemalloc_allocated() - before, 4000u);  // the probe's own copy
}

TEST_F(JemallocBoundary, ModuleBlocksRoundTrip) {
  auto* p = static_cast<unsigned char*>(probe.new_block(300));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  std::memset(p, 0x11, 300);
  probe.delete_block(p);
}

// A request the allocator cannot serve throws (for the Python entry wrappers to raise
// MemoryError) instead of ending the process; the text names the size asked for.
TEST_F(JemallocBoundary, AFailedRequestThrowsBadAllocNamingItsSize) {
  struct Case {
    std::size_t size;
    const char* text;
  };
  const Case cases[] = {
      {std::size_t{1} << 62, "memory allocation of 4611686018427387904 bytes failed"},
      {SIZE_MAX - 8, "memory allocation of 18446744073709551607 bytes failed"},  // size + header overflows
  };
  for (const Case& c : cases) {
    char text[96] = {};
    EXPECT_EQ(probe.failed_new(c.size, text, sizeof text), 1) << c.size;
    EXPECT_STREQ(text, c.text);
  }
  char text[96] = {};
  EXPECT_EQ(probe.failed_new(64, text, sizeof text), 0);  // an ordinary request still succeeds
}

#ifndef __SANITIZE_ADDRESS__
// (Under AddressSanitizer the read of the block's header is itself reported first.)
// A block the module never allocated reaching its operator delete stops the process
// with a clear message instead of handing a foreign pointer to jemalloc.
TEST_F(JemallocBoundary, DeletingAForeignBlockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* foreign = std::malloc(64);
        std::memset(foreign, 0, 64);
        probe.delete_block(foreign);
      },
      "operator delete: the block was not allocated by this module");
}
#endif

}  // namespace
}  // namespace druvo::alloc_test
