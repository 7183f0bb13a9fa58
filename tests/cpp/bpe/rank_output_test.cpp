#include "bpe/rank_output.h"

#include <gtest/gtest.h>

#include <vector>

namespace druvo::bpe {
namespace {

// Many short appends of ranks already in the list grow it a bounded number of times
// (capacity at least doubles), and copy the right ranks even when the list must move.
TEST(RankOutput, AppendOwnRangeGrowsGeometricallyAndCopiesAcrossAMove) {
  std::vector<Rank> out = {7, 8, 9, 10};
  out.shrink_to_fit();
  std::vector<Rank> expected = out;
  std::size_t moves = 0;
  const std::size_t appends = 200000;
  for (std::size_t i = 0; i < appends; ++i) {
    const std::size_t first = (i * 7) % (out.size() - 2);
    const std::size_t count = 1 + i % 3;
    const std::size_t size = out.size();
    for (std::size_t k = 0; k < count; ++k) expected.push_back(expected[first + k]);
    const std::size_t capacity = out.capacity();
    const Rank* before = out.data();
    append_own_range(out, first, count);
    if (out.capacity() != capacity || out.data() != before) ++moves;
    ASSERT_EQ(out.size(), size + count);
  }
  EXPECT_EQ(out, expected);
  // About 400,000 ranks: a doubling capacity moves some twenty times, an exact one on
  // every append.
  EXPECT_LE(moves, 24u);
}

TEST(RankOutput, AppendOwnRangeFromAFullList) {
  // The list is exactly full, so the copy needs a new buffer; the source ranks are those
  // of the old one.
  for (std::size_t n = 1; n <= 40; ++n) {
    std::vector<Rank> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<Rank>(100 + i));
    out.shrink_to_fit();
    ASSERT_EQ(out.size(), out.capacity());
    std::vector<Rank> expected = out;
    expected.insert(expected.end(), out.begin(), out.end());
    append_own_range(out, 0, n);
    EXPECT_EQ(out, expected);
  }
  std::vector<Rank> out = {1, 2, 3};
  append_own_range(out, 1, 0);
  EXPECT_EQ(out, (std::vector<Rank>{1, 2, 3}));
}

TEST(RankOutput, GrowForKeepsTheRanksAndMakesRoom) {
  std::vector<Rank> out = {5, 6};
  out.shrink_to_fit();
  grow_for(out, 1);
  EXPECT_GE(out.capacity(), 4u);  // at least twice the old capacity
  EXPECT_EQ(out, (std::vector<Rank>{5, 6}));
  grow_for(out, 1000);
  EXPECT_GE(out.capacity(), 1002u);
  const std::size_t capacity = out.capacity();
  grow_for(out, capacity - out.size());  // fits: nothing moves
  EXPECT_EQ(out.capacity(), capacity);
}

}  // namespace
}  // namespace druvo::bpe
