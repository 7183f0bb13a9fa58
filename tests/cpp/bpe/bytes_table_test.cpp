#include "bpe/bytes_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace druvo::bpe {
namespace {

std::string random_key(std::mt19937& rng) {
  std::string k;
  const std::size_t n = 1 + rng() % (rng() % 4 == 0 ? 40 : 12);
  for (std::size_t i = 0; i < n; ++i) k += static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 4);
  return k;
}

// With and without the filter of its keys, the table finds every key it holds, through
// every lookup, and nothing else; a key inserted after the filter was built is found too.
TEST(BytesRankTable, TheFilterNeverHidesAKey) {
  std::mt19937 rng(12);
  BytesRankTable table;
  std::map<std::string, Rank> held;
  while (held.size() < 20000) {
    const std::string k = random_key(rng);
    if (held.emplace(k, static_cast<Rank>(held.size())).second) {
      ASSERT_TRUE(table.insert(k, held[k]));
    }
  }
  const auto check = [&](const std::string& k) {
    auto it = held.find(k);
    const Rank want = it == held.end() ? kNoRank : it->second;
    ASSERT_EQ(table.find(k), want) << k;
    if (k.size() <= 8) {
      ASSERT_EQ(table.find_packed(BytesRankTable::pack_exact(k.data(), k.size()), k.size()), want) << k;
    } else {
      ASSERT_EQ(table.find_long(k, BytesRankTable::key_hash(k)), want) << k;
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [k, r] : held) check(k);
    for (int i = 0; i < 50000; ++i) check(random_key(rng));
    table.build_filter();
  }
  const std::string late = "a key inserted after the filter";
  ASSERT_TRUE(table.insert(late, 777));
  held.emplace(late, 777);
  for (const auto& [k, r] : held) check(k);
}

// A table allowed a load of three quarters answers every lookup as one at one half, with
// and without its filter, and holds these keys in half the slots; a table reserved for
// some keys and then given more still finds them all.
TEST(BytesRankTable, ADenseTableFindsWhatAHalfFullOneFinds) {
  std::mt19937 rng(31);
  BytesRankTable half;
  BytesRankTable dense;
  dense.allow_dense_load();
  dense.reserve(12000);
  std::map<std::string, Rank> held;
  while (held.size() < 24000) {
    const std::string k = random_key(rng);
    if (held.emplace(k, static_cast<Rank>(3 * held.size() + 1)).second) {
      ASSERT_TRUE(half.insert(k, held[k]));
      ASSERT_TRUE(dense.insert(k, held[k]));
    }
  }
  ASSERT_FALSE(dense.insert(held.begin()->first, 5));
  EXPECT_EQ(dense.size(), held.size());
  // 24,000 keys: 65,536 slots at one half, 32,768 at three quarters (16 bytes each).
  EXPECT_EQ(half.memory_bytes() - dense.memory_bytes(), 32768u * 16u);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [k, r] : held) {
      ASSERT_EQ(dense.find(k), r) << k;
      if (k.size() <= 8) {
        ASSERT_EQ(dense.find_packed(BytesRankTable::pack_exact(k.data(), k.size()), k.size()), r) << k;
      } else {
        ASSERT_EQ(dense.find_long(k, BytesRankTable::key_hash(k)), r) << k;
      }
    }
    for (int i = 0; i < 50000; ++i) {
      const std::string k = random_key(rng);
      ASSERT_EQ(dense.find(k), half.find(k)) << k;
    }
    half.build_filter();
    dense.build_filter();
  }
}

}  // namespace
}  // namespace druvo::bpe
