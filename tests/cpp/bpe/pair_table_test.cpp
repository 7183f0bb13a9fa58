// PairTable: a table reserved up front holds what one grown an insertion at a time
// holds, at the same size, and answers every pair alike.
#include "bpe/pair_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace druvo::bpe::detail {
namespace {

TEST(PairTable, ReservedTableEqualsTheGrownOne) {
  std::mt19937 rng(23);
  for (const std::size_t count : {0u, 1u, 7u, 8u, 9u, 100u, 4096u, 70'000u}) {
    SCOPED_TRACE(count);
    PairTable grown;
    PairTable reserved;
    reserved.reserve(count);
    const std::size_t reserved_bytes = reserved.memory_bytes();
    std::map<std::pair<Rank, Rank>, Rank> want;
    for (std::size_t i = 0; i < count; ++i) {
      // Small ranks, so that some pairs come again and replace their value.
      const Rank a = rng() % 400;
      const Rank b = rng() % 400;
      const Rank value = static_cast<Rank>(i);
      grown.insert(a, b, value);
      reserved.insert(a, b, value);
      want[{a, b}] = value;
    }
    EXPECT_EQ(reserved.size(), want.size());
    EXPECT_EQ(grown.size(), want.size());
    // Reserving allocated the table once: the inserts did not grow it.
    EXPECT_EQ(reserved.memory_bytes(), reserved_bytes);
    for (const auto& [pair, value] : want) {
      ASSERT_EQ(reserved.find(pair.first, pair.second), value);
      ASSERT_EQ(grown.find(pair.first, pair.second), value);
    }
    for (int k = 0; k < 2000; ++k) {
      const Rank a = rng() % 500;
      const Rank b = rng() % 500;
      ASSERT_EQ(reserved.find(a, b), grown.find(a, b)) << a << " " << b;
    }
    // Reserving for the same number again, or for fewer, keeps the table as it is.
    reserved.reserve(count);
    reserved.reserve(count / 2);
    EXPECT_EQ(reserved.memory_bytes(), reserved_bytes);
  }
}

TEST(PairTable, ReserveReachesTheSizeOfGrowingOneAtATime) {
  // Growing doubles from 16 slots until the pairs fill at most half; reserving for n
  // pairs ends at that same size, so the table is laid out as the grown one would be.
  for (const std::size_t count : {1u, 8u, 9u, 1000u, 1024u, 1025u, 250'000u}) {
    SCOPED_TRACE(count);
    PairTable reserved;
    reserved.reserve(count);
    PairTable one_at_a_time;
    for (std::size_t i = 0; i < count; ++i) one_at_a_time.insert(static_cast<Rank>(i), 1, 1);
    EXPECT_EQ(reserved.memory_bytes(), one_at_a_time.memory_bytes());
    // And a table reserved in two steps ends where one reserved at once does.
    PairTable stepwise;
    stepwise.reserve(count / 3);
    stepwise.reserve(count);
    EXPECT_EQ(stepwise.memory_bytes(), reserved.memory_bytes());
  }
}

}  // namespace
}  // namespace druvo::bpe::detail
