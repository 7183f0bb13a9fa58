#include "bpe/piece_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace druvo::bpe {
namespace {

using Ranks = std::vector<Rank>;

Ranks found(const PieceCache& cache, std::string_view piece) {
  Ranks out = {7};  // found ranks are appended after what is there
  if (!cache.find(piece, PieceCache::hash_of(piece), out)) return {};
  return Ranks(out.begin() + 1, out.end());
}

void put(PieceCache& cache, std::string_view piece, const Ranks& ranks) {
  cache.insert(piece, PieceCache::hash_of(piece), ranks);
}

TEST(PieceCache, FindsExactlyWhatWasStored) {
  PieceCache cache(64);
  EXPECT_EQ(cache.entry_count(), 64u);
  EXPECT_EQ(cache.memory_bytes(), 64u * 64u);
  EXPECT_EQ(found(cache, "abc"), Ranks{});
  put(cache, "abc", {1, 2});
  put(cache, "\xE4\xB8\xAD\xE6\x96\x87", {300000, 5, 0xFFFFFFFEu});
  EXPECT_EQ(found(cache, "abc"), (Ranks{1, 2}));
  EXPECT_EQ(found(cache, "\xE4\xB8\xAD\xE6\x96\x87"), (Ranks{300000, 5, 0xFFFFFFFEu}));
  // Not a prefix, an extension or another piece of the same length.
  EXPECT_EQ(found(cache, "ab"), Ranks{});
  EXPECT_EQ(found(cache, "abcd"), Ranks{});
  EXPECT_EQ(found(cache, "abd"), Ranks{});
  // A later store of the same piece replaces its ranks.
  put(cache, "abc", {9});
  EXPECT_EQ(found(cache, "abc"), (Ranks{9}));
}

// A piece is found only under its exact bytes: looked up with the hash of a stored piece
// of the same length (so that the same entry and tag are read), a piece that differs in
// any one byte is not found, at every length that fits.
TEST(PieceCache, ComparesEveryByteOfThePiece) {
  PieceCache cache(8);
  for (std::size_t len = 1; len <= 52; ++len) {
    std::string stored;
    for (std::size_t i = 0; i < len; ++i) stored += static_cast<char>('A' + (i * 7 + len) % 50);
    const std::uint64_t hash = PieceCache::hash_of(stored);
    cache.insert(stored, hash, Ranks{static_cast<Rank>(len)});
    Ranks out;
    ASSERT_TRUE(cache.find(stored, hash, out)) << len;
    EXPECT_EQ(out, Ranks{static_cast<Rank>(len)});
    for (std::size_t at = 0; at < len; ++at) {
      std::string other = stored;
      other[at] ^= 0x01;
      out.clear();
      EXPECT_FALSE(cache.find(other, hash, out)) << len << " " << at;
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(PieceCache, KeepsOnlyWhatFitsInAnEntry) {
  struct Row {
    std::size_t len;
    std::size_t count;
    bool fits;
  };
  const Row rows[] = {{1, 1, true},   {52, 1, true},  {53, 1, false}, {8, 12, true},
                      {9, 12, false}, {0, 1, false},  {4, 0, false},  {1, 13, true},
                      {1, 14, false}, {255, 1, false}};
  PieceCache cache(2);
  char letter = 'a';
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.len) + " bytes, " + std::to_string(row.count) + " ranks");
    EXPECT_EQ(PieceCache::fits(row.len, row.count), row.fits);
    if (row.len == 0 || row.count == 0) continue;
    const std::string piece(row.len, letter++);  // a piece of its own per row
    Ranks ranks(row.count);
    for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = static_cast<Rank>(1000 + i);
    put(cache, piece, ranks);
    EXPECT_EQ(found(cache, piece), row.fits ? ranks : Ranks{});
  }
}

TEST(PieceCache, ANewerPieceDisplacesTheOneInItsEntry) {
  // Two entries: of many pieces at most two are kept, and each lookup gives a piece's
  // own ranks or nothing.
  PieceCache cache(2);
  std::vector<std::string> pieces;
  for (int i = 0; i < 50; ++i) pieces.push_back("piece" + std::to_string(i));
  for (std::size_t i = 0; i < pieces.size(); ++i) put(cache, pieces[i], {static_cast<Rank>(i), static_cast<Rank>(i)});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Ranks got = found(cache, pieces[i]);
    if (got.empty()) continue;
    ++kept;
    EXPECT_EQ(got, (Ranks{static_cast<Rank>(i), static_cast<Rank>(i)}));
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 2u);
  // The last piece stored is always there.
  EXPECT_FALSE(found(cache, pieces.back()).empty());
}

// Two pieces that fall on the same first entry are both kept: the second goes to its
// other entry, and neither displaces the other however often they alternate.
TEST(PieceCache, TwoPiecesOnOneEntryAreBothKept) {
  PieceCache cache(1024);
  const auto first = [](const std::string& p) { return PieceCache::hash_of(p) >> 54; };
  const auto second = [](const std::string& p) { return (PieceCache::hash_of(p) >> 32) & 1023; };
  std::string a = "piece0";
  std::string b;
  for (int i = 1; b.empty(); ++i) {
    const std::string c = "piece" + std::to_string(i);
    if (first(c) == first(a) && second(c) != first(a) && second(c) != second(a)) b = c;
  }
  for (int round = 0; round < 5; ++round) {
    put(cache, a, {1});
    put(cache, b, {2, 3});
    EXPECT_EQ(found(cache, a), Ranks{1});
    EXPECT_EQ(found(cache, b), (Ranks{2, 3}));
  }
}

// Threads store and look up pieces that share a few entries; every rank list found is
// the one that belongs to the piece (its ranks are made from its bytes), never a mix of
// two writes.
TEST(PieceCache, ConcurrentReadersAndWritersSeeWholeEntries) {
  PieceCache cache(4);
  const auto ranks_of = [](const std::string& piece) {
    Ranks r;
    for (std::size_t i = 0; i < piece.size() % 11 + 1; ++i) {
      r.push_back(static_cast<Rank>(hash_bytes(piece) >> (i * 3)) + static_cast<Rank>(i));
    }
    return r;
  };
  std::vector<std::string> pieces;
  for (int i = 0; i < 64; ++i) pieces.push_back(std::string(1 + i % 9, static_cast<char>('a' + i % 26)) + std::to_string(i));
  std::atomic<int> bad{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20000; ++round) {
        const std::string& piece = pieces[(round * 7 + t * 13) % pieces.size()];
        if ((round + t) % 3 == 0) {
          put(cache, piece, ranks_of(piece));
        } else {
          const Ranks got = found(cache, piece);
          if (!got.empty()) {
            ++hits;
            if (got != ranks_of(piece)) ++bad;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace druvo::bpe
