#include "bpe/piece_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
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
  PieceCache cache(64, 16);
  EXPECT_EQ(cache.entry_count(), 80u);
  EXPECT_EQ(cache.memory_bytes(), 64u * (64u + 1u) + 16u * (384u + 8u));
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
  // A long piece (the second table) and a short one with the same leading bytes.
  const std::string run = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE4\xB8\xAD";
  put(cache, run, {11, 12, 13, 14, 15});
  put(cache, run.substr(0, 12), {16, 17});
  EXPECT_EQ(found(cache, run), (Ranks{11, 12, 13, 14, 15}));
  EXPECT_EQ(found(cache, run.substr(0, 12)), (Ranks{16, 17}));
  EXPECT_EQ(found(cache, run.substr(0, 18)), Ranks{});
  EXPECT_EQ(found(cache, run + "x"), Ranks{});
}

// A piece is found only under its exact bytes: looked up with the hash of a stored piece
// of the same length (so that the same entry and tag are read), a piece that differs in
// any one byte is not found, at every length that fits, in both tables.
TEST(PieceCache, ComparesEveryByteOfThePiece) {
  PieceCache cache(8, 8);
  for (std::size_t len = 1; len <= PieceCache::kMaxPiece; ++len) {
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
  // A short entry holds 7 words, a long one 48: the piece's bytes in whole words, then
  // its ranks two to a word.
  const Row rows[] = {{1, 1, true},    {8, 12, true},   {8, 13, false},   {9, 10, true},    {16, 10, true},
                      {16, 11, false}, {17, 1, true},   {17, 90, true},   {17, 91, false},  {52, 1, true},
                      {53, 1, true},   {214, 36, true}, {248, 34, true},  {248, 35, false}, {249, 1, false},
                      {0, 1, false},   {4, 0, false},   {1, 13, false},   {255, 1, false}};
  PieceCache cache(2, 2);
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
  // One bucket per table: of many pieces at most its ways are kept (four short entries,
  // eight long ones), and each lookup gives a piece's own ranks or nothing.
  struct Row {
    std::string prefix;
    std::size_t ways;
  };
  for (const Row& row : {Row{"piece", 4}, Row{"a piece of more than sixteen bytes ", 8}}) {
    PieceCache cache(2, 8);
    std::vector<std::string> pieces;
    for (int i = 0; i < 50; ++i) pieces.push_back(row.prefix + std::to_string(i));
    for (std::size_t i = 0; i < pieces.size(); ++i) put(cache, pieces[i], {static_cast<Rank>(i), static_cast<Rank>(i)});
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Ranks got = found(cache, pieces[i]);
      if (got.empty()) continue;
      ++kept;
      EXPECT_EQ(got, (Ranks{static_cast<Rank>(i), static_cast<Rank>(i)}));
    }
    EXPECT_GE(kept, 1u) << row.prefix;
    EXPECT_LE(kept, row.ways) << row.prefix;
    // The last piece stored is always there.
    EXPECT_FALSE(found(cache, pieces.back()).empty()) << row.prefix;
  }
}

// Pieces that fall in one bucket (chosen by the top bits of the hash) are all kept, up
// to the bucket's ways, however often they alternate and in whatever order they come: four
// short pieces, eight long ones. The inline lookups of short pieces (of up to eight bytes,
// of nine to sixteen) find each of them too.
TEST(PieceCache, PiecesOfOneBucketAreAllKept) {
  struct Row {
    std::string prefix;
    std::size_t ways;
    unsigned shift;  // 64 - log2 of the table's entries
  };
  for (const Row& row : {Row{"piece", 4, 54}, Row{"mid piece ", 4, 54}, Row{"a piece of more than sixteen bytes ", 8, 58}}) {
    PieceCache cache(1024, 64);
    const auto bucket = [&](const std::string& p) { return (PieceCache::hash_of(p) >> row.shift) & ~(row.ways - 1); };
    std::vector<std::string> same = {row.prefix + "0"};
    for (int i = 1; same.size() < row.ways; ++i) {
      const std::string c = row.prefix + std::to_string(i);
      if (bucket(c) == bucket(same[0])) same.push_back(c);
    }
    const auto inline_found = [&](const std::string& p) {
      Rank got[PieceCache::kMaxWritten];
      const std::uint64_t hash = PieceCache::hash_of(p);
      std::size_t n = 0;
      if (p.size() <= 8) {
        n = cache.find_small_into(BytesRankTable::pack_exact(p.data(), p.size()), p.size(), hash, got);
      } else if (p.size() <= PieceCache::kShortPiece) {
        n = cache.find_mid_into(p.data(), p.size(), hash, got);
      } else {
        n = cache.find_into(p, hash, got);
      }
      return Ranks(got, got + n);
    };
    for (int round = 0; round < 5; ++round) {
      // Forwards, then backwards.
      for (std::size_t i = 0; i < same.size(); ++i) {
        const std::size_t k = round % 2 == 0 ? i : same.size() - 1 - i;
        put(cache, same[k], {static_cast<Rank>(k), 3});
      }
      for (std::size_t k = 0; k < same.size(); ++k) {
        EXPECT_EQ(found(cache, same[k]), (Ranks{static_cast<Rank>(k), 3})) << same[k];
        EXPECT_EQ(inline_found(same[k]), (Ranks{static_cast<Rank>(k), 3})) << same[k];
      }
    }
  }
}

// Short pieces of one bucket whose tag bytes are equal (the seven bits of the hash below
// the bucket's) are told apart by their entries: all four are kept and each lookup, inline
// or general, gives its own ranks; a fifth piece of the same bucket and tag that was never
// stored is not found, and storing it displaces one of the four, never mixes them.
TEST(PieceCache, PiecesOfOneBucketWithOneTagAreToldApart) {
  for (const std::string prefix : {"t", "mid piece "}) {
    PieceCache cache(1024, 64);
    // 1024 entries: the bucket is bits 56-63 of the hash, the tag bits 43-49.
    const auto key = [](const std::string& p) {
      const std::uint64_t hash = PieceCache::hash_of(p);
      return ((hash >> 56) << 7) | ((hash >> 43) & 0x7F);
    };
    std::map<std::uint64_t, std::vector<std::string>> by_key;
    std::vector<std::string> same;
    for (int i = 0; same.empty(); ++i) {
      const std::string c = prefix + std::to_string(i);
      auto& group = by_key[key(c)];
      group.push_back(c);
      if (group.size() == 5) same = group;
    }
    const auto inline_found = [&](const std::string& p) {
      Rank got[PieceCache::kMaxWritten];
      const std::uint64_t hash = PieceCache::hash_of(p);
      const std::size_t n =
          p.size() <= 8 ? cache.find_small_into(BytesRankTable::pack_exact(p.data(), p.size()), p.size(), hash, got)
                        : cache.find_mid_into(p.data(), p.size(), hash, got);
      return Ranks(got, got + n);
    };
    for (std::size_t k = 0; k < 4; ++k) put(cache, same[k], {static_cast<Rank>(k), 8});
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(found(cache, same[k]), (Ranks{static_cast<Rank>(k), 8})) << same[k];
      EXPECT_EQ(inline_found(same[k]), (Ranks{static_cast<Rank>(k), 8})) << same[k];
    }
    EXPECT_EQ(found(cache, same[4]), Ranks{});
    EXPECT_EQ(inline_found(same[4]), Ranks{});
    put(cache, same[4], {4, 8});
    EXPECT_EQ(inline_found(same[4]), (Ranks{4, 8}));
    std::size_t kept = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const Ranks got = inline_found(same[k]);
      if (got.empty()) continue;
      ++kept;
      EXPECT_EQ(got, (Ranks{static_cast<Rank>(k), 8})) << same[k];
    }
    EXPECT_EQ(kept, 3u) << prefix;
  }
}

// find_mid_into, the inline lookup of pieces of 9 to 16 bytes, gives what find_into gives
// for every such length: the stored ranks, nothing for a piece that differs in one byte
// (looked up under the stored piece's hash), nothing for a piece never stored.
TEST(PieceCache, MidLookupEqualsTheGeneralOne) {
  PieceCache cache(16, 8);
  for (std::size_t len = 9; len <= PieceCache::kShortPiece; ++len) {
    for (std::size_t count = 1; count <= 10; ++count) {
      // The piece sits inside a longer buffer, as a piece of a text does.
      const std::string text = "<<" + std::string(len, static_cast<char>('a' + count)) + ">>";
      std::string piece = text.substr(2, len);
      piece[len / 3] = static_cast<char>('0' + len);
      const std::string buffer = "<<" + piece + ">>";
      const std::string_view at(buffer.data() + 2, len);
      const std::uint64_t hash = PieceCache::hash_of(at);
      ASSERT_EQ(hash, BytesRankTable::mid_key_hash(at.data(), len));
      Ranks ranks(count);
      for (std::size_t i = 0; i < count; ++i) ranks[i] = static_cast<Rank>(len * 100 + i);
      Rank mid[PieceCache::kMaxMidWritten];
      Rank general[PieceCache::kMaxWritten];
      ASSERT_EQ(cache.find_mid_into(at.data(), len, hash, mid), 0u);
      cache.insert(at, hash, ranks);
      ASSERT_EQ(cache.find_mid_into(at.data(), len, hash, mid), count) << len << " " << count;
      ASSERT_EQ(cache.find_into(at, hash, general), count);
      EXPECT_EQ(Ranks(mid, mid + count), ranks);
      EXPECT_EQ(Ranks(general, general + count), ranks);
      for (std::size_t i = 0; i < len; ++i) {
        std::string other = buffer;
        other[2 + i] ^= 0x01;
        EXPECT_EQ(cache.find_mid_into(other.data() + 2, len, hash, mid), 0u) << len << " " << i;
        EXPECT_EQ(cache.find_into(std::string_view(other).substr(2, len), hash, general), 0u) << len << " " << i;
      }
    }
  }
}

// find_small_into, the inline lookup of pieces of 1 to 8 bytes, gives what find_into gives
// for every such length and every number of ranks an entry holds: the stored ranks (the
// piece packed from a longer buffer and from its exact bytes), nothing for a piece that
// differs in one byte or in its length by a trailing zero byte (looked up under the
// stored piece's hash), nothing for a piece never stored.
TEST(PieceCache, SmallLookupEqualsTheGeneralOne) {
  PieceCache cache(16, 8);
  for (std::size_t len = 1; len <= 8; ++len) {
    for (std::size_t count = 1; count <= PieceCache::kMaxSmallWritten; ++count) {
      std::string piece(len, static_cast<char>('a' + count));
      if (len > 1) piece[len / 2] = static_cast<char>(len == 3 ? 0 : '0' + len);  // a zero byte inside one
      const std::string buffer = piece + std::string("\0\xFFxxxxxxx", 9);
      const std::uint64_t over = BytesRankTable::pack_over(buffer.data(), len);
      const std::uint64_t exact = BytesRankTable::pack_exact(piece.data(), len);
      ASSERT_EQ(over, exact);
      const std::uint64_t hash = PieceCache::hash_of(piece);
      ASSERT_EQ(hash, BytesRankTable::packed_hash(exact, len));
      Ranks ranks(count);
      for (std::size_t i = 0; i < count; ++i) ranks[i] = static_cast<Rank>(len * 100 + i);
      Rank small[PieceCache::kMaxSmallWritten];
      Rank general[PieceCache::kMaxWritten];
      ASSERT_EQ(cache.find_small_into(exact, len, hash, small), 0u);
      cache.insert(piece, hash, ranks);
      ASSERT_EQ(cache.find_small_into(over, len, hash, small), count) << len << " " << count;
      ASSERT_EQ(cache.find_into(piece, hash, general), count);
      EXPECT_EQ(Ranks(small, small + count), ranks);
      EXPECT_EQ(Ranks(general, general + count), ranks);
      for (std::size_t i = 0; i < len; ++i) {
        std::string other = piece;
        other[i] ^= 0x01;
        const std::uint64_t packed = BytesRankTable::pack_exact(other.data(), len);
        EXPECT_EQ(cache.find_small_into(packed, len, hash, small), 0u) << len << " " << i;
        EXPECT_EQ(cache.find_into(other, hash, general), 0u) << len << " " << i;
      }
      if (len < 8) {
        // The same packed bytes one byte longer (a trailing zero byte).
        EXPECT_EQ(cache.find_small_into(exact, len + 1, hash, small), 0u) << len;
      }
    }
  }
}

// Random pieces of every length the tables take, with random numbers of ranks, stored in
// a small cache (most are displaced again) and stored again with other ranks: every
// lookup (the general one, and the inline ones for pieces of up to sixteen bytes) gives
// nothing or exactly the ranks last stored for the piece, and each of the last pieces
// stored in a bucket is found.
TEST(PieceCache, RandomPiecesGiveTheirLastRanksOrNothing) {
  std::mt19937 rng(2026);
  PieceCache cache(64, 16);
  std::map<std::string, Ranks> last;
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) {
    const std::size_t len = i % 3 == 0 ? 1 + rng() % PieceCache::kMaxPiece : 1 + rng() % PieceCache::kShortPiece;
    std::string piece(len, '\0');
    for (char& c : piece) c = static_cast<char>("ab\0\xE4\xB8\xAD-"[rng() % 7]);
    pieces.push_back(piece);
  }
  std::size_t hits = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string& piece = pieces[std::min(rng() % pieces.size(), rng() % pieces.size())];
    const std::uint64_t hash = PieceCache::hash_of(piece);
    if (rng() % 2 == 0) {
      const std::size_t limit = piece.size() <= PieceCache::kShortPiece ? 12 : 2 * PieceCache::kLongWords;
      Ranks ranks(1 + rng() % limit);
      for (Rank& r : ranks) r = static_cast<Rank>(rng());
      cache.insert(piece, hash, ranks);
      if (PieceCache::fits(piece.size(), ranks.size())) {
        last[piece] = ranks;
        ASSERT_EQ(found(cache, piece), ranks) << piece.size();
      }
      continue;
    }
    const auto it = last.find(piece);
    const Ranks general = found(cache, piece);
    if (!general.empty()) {
      ++hits;
      ASSERT_TRUE(it != last.end());
      ASSERT_EQ(general, it->second);
    }
    Rank got[PieceCache::kMaxWritten];
    std::size_t n = general.size();
    if (piece.size() <= 8) {
      n = cache.find_small_into(BytesRankTable::pack_exact(piece.data(), piece.size()), piece.size(), hash, got);
    } else if (piece.size() <= PieceCache::kShortPiece) {
      n = cache.find_mid_into(piece.data(), piece.size(), hash, got);
    } else {
      std::copy(general.begin(), general.end(), got);
    }
    ASSERT_EQ(Ranks(got, got + n), general) << piece.size();
  }
  EXPECT_GT(hits, 200u);
}

// Threads store and look up short pieces that share a few entries through the inline
// lookup; every rank list found is the one that belongs to the piece, never a mix of two
// writes. Every other lookup asks for the piece the thread stored last, so lookups find
// entries however the threads are scheduled (also all on one CPU, one after the other).
TEST(PieceCache, ConcurrentSmallLookupsSeeWholeEntries) {
  PieceCache cache(4, 2);
  const auto ranks_of = [](const std::string& piece) {
    Ranks r;
    for (std::size_t i = 0; i < piece.size() + 4; ++i) {
      r.push_back(static_cast<Rank>(hash_bytes(piece) >> (i * 5 % 64)) + static_cast<Rank>(i));
    }
    return r;
  };
  std::vector<std::string> pieces;
  for (int i = 0; i < 50; ++i) pieces.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)) + char('0' + i % 10));
  std::atomic<int> bad{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Rank got[PieceCache::kMaxSmallWritten];
      const std::string* stored = nullptr;
      for (int round = 0; round < 20000; ++round) {
        const std::string& next = pieces[(round * 7 + t * 13) % pieces.size()];
        if ((round + t) % 3 == 0) {
          put(cache, next, ranks_of(next));
          stored = &next;
        } else {
          const std::string& piece = round % 2 == 0 && stored != nullptr ? *stored : next;
          const std::uint64_t packed = BytesRankTable::pack_exact(piece.data(), piece.size());
          const std::size_t n = cache.find_small_into(packed, piece.size(), PieceCache::hash_of(piece), got);
          if (n != 0) {
            ++hits;
            if (Ranks(got, got + n) != ranks_of(piece)) ++bad;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

// Threads store and look up pieces that share a few entries; every rank list found is
// the one that belongs to the piece (its ranks are made from its bytes), never a mix of
// two writes.
TEST(PieceCache, ConcurrentReadersAndWritersSeeWholeEntries) {
  PieceCache cache(4, 8);
  const auto ranks_of = [](const std::string& piece) {
    Ranks r;
    for (std::size_t i = 0; i < piece.size() % 23 + 1; ++i) {
      r.push_back(static_cast<Rank>(hash_bytes(piece) >> (i * 3 % 64)) + static_cast<Rank>(i));
    }
    return r;
  };
  std::vector<std::string> pieces;
  // Short pieces and, every fourth, a long one of up to 64 bytes.
  for (int i = 0; i < 64; ++i) {
    pieces.push_back(std::string(i % 4 == 0 ? 17 + i % 48 : 1 + i % 9, static_cast<char>('a' + i % 26)) +
                     std::to_string(i));
  }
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
