#pragma once
// CharUnitMerge: byte-pair encoding of a run of Han characters, a character at a time.
//
// A run of Chinese is a long piece of three-byte characters (after at most a space or a
// mark it begins with, with perhaps some ASCII among them). Byte-pair encoding forms nearly
// every such character into its own token before any merge reaches across it, and then
// merges whole characters into words. Where the ranks prove that of a character, it enters
// the merge as one unit, its token; the others enter as their three bytes; the merge of
// these units, with merges as the backtracking encoder knows them (a pair merges into the
// token it forms, at that token's rank; the lowest rank first, the leftmost of equal
// ones), then gives the piece's tokens without a search of the token trie.
//
// What the ranks must show, for a character c (bytes c0 c1 c2) kept whole:
//
// 1. Alone, c merges into its token in two merges: first (c0, c1) or (c1, c2), whichever
//    ranks lower, then the rest. Its highest merge rank is its `inner` rank.
// 2. No token across an edge of c takes in a part of c while c is in parts. A part at the
//    edge (c0 or c0 c1 at the left, c2 or c1 c2 at the right) lives until the merge that
//    takes it in, and while it lives every merge made ranks at most as high as that merge
//    (which is available throughout): its exposure. A token across the edge that takes such
//    a part in must rank above that exposure. Tables per pair of bytes at an edge hold the
//    lowest rank of a token that starts or ends in a part of a character there; where they
//    do not show it, the merges of the parts and units on the two sides are asked one by
//    one (both characters then kept whole).
// 3. Every merge of neighbouring units (or merged runs of units) that holds c ranks above
//    c's inner rank: such a merge could not have come before c was whole. This holds by
//    the encoder's merges alone, each of which forms a token that ranks above both its
//    parts: a run holding c ranks at least as high as c's token, which ranks above c's
//    first merge.
//
// Under 1 and 2 the merges of the bytes never cross into a kept character until it is
// whole, and each becomes its token by its own merges; under 3 every merge the byte merge
// makes while a kept character is in parts ranks below every merge of units that involves
// that character, so the merges of units come in the same order as the merges of the
// bytes. The merge of units then ends where the merge of the bytes ends.
//
// Kana and Hangul are left to the backtracking walk: their words are long tokens of many
// characters, which the walk takes in one step down the trie where the merge of units
// makes a merge per character.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/table_allocator.h"
#include "bpe/pair_table.h"
#include "bpe/rank.h"

namespace druvo::bpe {

class BacktrackBpe;

class CharUnitMerge {
 public:
  CharUnitMerge() = default;
  CharUnitMerge(CharUnitMerge&&) noexcept = default;
  CharUnitMerge& operator=(CharUnitMerge&&) noexcept = default;

  // The edge tables of the encoder's tokens; the characters are looked at when first met.
  static CharUnitMerge build(const BacktrackBpe& bpe);
  // Whether build made the tables (a default-made merge takes no piece).
  bool enabled() const noexcept { return built_; }

  // The most characters of a piece this merge takes (longer pieces go the long way).
  static constexpr std::size_t kMaxUnits = 256;

  // Appends the tokens of `piece` to `out` and returns true when the piece is a run of Han
  // characters (after any first character; ASCII bytes may stand among them) of which at
  // most a quarter go in bytes; otherwise returns false and leaves `out` as it was.
  bool encode(const BacktrackBpe& bpe, std::string_view piece, std::vector<Rank>& out) const;

  std::size_t memory_bytes() const noexcept;

 private:
  // What is known of a three-byte character, in two words. The first: its token (bits
  // 0-31, kNoRank when it is no unit), the rank of its first merge (bits 32-62) and whether
  // that merge is (c0, c1) (bit 63); zero: not yet looked at. The second: the token's merge
  // signatures (right ones in bits 16-31, left ones in bits 0-15), written before the first.
  static constexpr std::uint64_t kFirstMergesLead = std::uint64_t{1} << 63;
  struct Known {
    std::uint64_t word;
    std::uint32_t signatures;
  };
  Known character(const BacktrackBpe& bpe, const unsigned char* c) const noexcept;
  struct Exposure;
  struct Character;
  static Character unpack(std::uint64_t word) noexcept;
  // Whether the tokens across the edge between the three-byte characters at x and y, both
  // kept whole, are each ranked above the life of the parts they would take in.
  bool pair_holds(const BacktrackBpe& bpe, const unsigned char* x, const Character& left, const unsigned char* y,
                  const Character& right) const noexcept;
  static constexpr std::size_t kNoUnit = ~std::size_t{0};

  bool built_ = false;
  // The token of each single byte.
  std::vector<Rank> byte_token_;
  // The lowest rank of a token that starts with a continuation byte x and then: a lead
  // byte E0-EF l (start_lead_[x][l]), an ASCII byte (start_ascii_[x]); or with two
  // continuation bytes x, y and then any other byte (start_pair_[x][y]).
  std::vector<Rank> start_lead_;
  std::vector<Rank> start_ascii_;
  std::vector<Rank> start_pair_;
  // The lowest rank of a token that ends with a lead byte E0-EF l after a byte b that is
  // ASCII or a continuation byte (end_lead_[b][l]), or with such a lead byte and one
  // continuation byte after b (end_lead_pair_[b][l]).
  std::vector<Rank> end_lead_;
  std::vector<Rank> end_lead_pair_;
  // The same for tokens long enough to hold a whole unit on the other side of the edge
  // besides the parts: what remains to be asked at an edge whose short tokens are asked
  // one by one (edge_holds).
  std::vector<Rank> start_lead_long_;
  std::vector<Rank> start_pair_long_;
  std::vector<Rank> end_lead_long_;
  std::vector<Rank> end_lead_pair_long_;
  // The merges of two tokens that are each made of whole units (ASCII bytes and three-byte
  // characters), at least one of them holding a character: every merge that two such
  // neighbours can make, in a table a fraction of the size of the encoder's (the words of
  // CJK text).
  detail::PairTable word_merges_;
  // A filter of those merges that stays in the near caches: most pairs of neighbouring
  // words merge into nothing.
  detail::PairFilter word_filter_;
  // Per three-byte character (its sixteen payload bits), the two words of character();
  // filled when first met, by any thread (every thread writes the same words).
  mutable std::vector<std::atomic<std::uint64_t>, base::TableAllocator<std::atomic<std::uint64_t>>> characters_;
};

}  // namespace druvo::bpe
