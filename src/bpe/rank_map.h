#pragma once
// RankMap: ranks of byte strings, with flat tables for the one- and two-byte tokens
// (most lookups of a merge) and a hash table for every other length. The first hash
// table holds the one- and two-byte tokens as well, for the lookups of whole pieces.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bpe/bytes_table.h"
#include "bpe/rank.h"

namespace druvo::bpe {

class RankMap {
 public:
  // Builds the map from a vocabulary; the vocabulary is only read. A rank of
  // 0xFFFFFFFF cannot be told from "no token" and reads as absent.
  static RankMap from_encoder(const EncoderMap& encoder);
  // The same map for distinct tokens listed by rank: token i has the rank first_rank + i
  // and the bytes arena[starts[i], starts[i + 1]). Nothing when two of the tokens are
  // equal (their bytes then have no single rank) or a rank would be 0xFFFFFFFF.
  static std::optional<RankMap> from_rank_list(std::string_view arena, std::span<const std::uint32_t> starts,
                                               Rank first_rank);

  // The rank of `span`; no rank for no span. A one- or two-byte span is answered by
  // its table alone, every other length by the hash table (skipped when it is empty).
  std::optional<Rank> get(std::optional<std::string_view> span) const noexcept {
    if (!span.has_value()) {
      return std::nullopt;
    }
    const Rank r = rank_of(*span);
    if (r == kNoRank) {
      return std::nullopt;
    }
    return r;
  }

  // The same cascade with kNoRank for "no token".
  Rank rank_of(std::string_view bytes) const noexcept {
    switch (bytes.size()) {
      case 1:
        return one_byte_rank(static_cast<std::uint8_t>(bytes[0]));
      case 2:
        return two_byte_rank(static_cast<std::uint8_t>(bytes[0]),
                             static_cast<std::uint8_t>(bytes[1]));
      default: {
        const Rank hot = hot_.find(bytes);
        if (hot != kNoRank) {
          return hot;
        }
        return rest_.empty() ? kNoRank : rest_.find(bytes);
      }
    }
  }

  // rank_of for a whole piece of running text, which lies within [piece, text_end):
  // the same answer, found faster: a piece of at most eight bytes with eight readable
  // bytes from its start is read in one load.
  Rank piece_rank(std::string_view piece, const char* text_end) const noexcept {
    const std::size_t len = piece.size();
    if (len <= 2) {
      return rank_of(piece);
    }
    if (len <= 8) {
      const std::uint64_t packed = text_end - piece.data() >= 8 ? BytesRankTable::pack_over(piece.data(), len)
                                                                : BytesRankTable::pack_exact(piece.data(), len);
      const Rank hot = hot_.find_packed(packed, len);
      if (hot != kNoRank) {
        return hot;
      }
      return rest_.find_packed(packed, len);
    }
    const std::uint64_t h = BytesRankTable::key_hash(piece);
    const Rank hot = hot_.find_long(piece, h);
    if (hot != kNoRank) {
      return hot;
    }
    return rest_.find_long(piece, h);
  }

  // The lookups that most whole pieces of running text end in, for a loop over many
  // pieces: the first hash table, whose address it holds. Valid while its map lives.
  class HotFinder {
   public:
    // The rank of `piece`, which lies within [piece, text_end), when it is a token of one
    // or two bytes or one of three to eight bytes in the first hash table; otherwise
    // kNoRank, and piece_rank_beyond_hot completes the answer. Every piece of one to eight
    // bytes takes the same path (one probe sequence of the first table, which holds every
    // token of one or two bytes): in running text the lengths of successive pieces
    // alternate unpredictably, and a branch on the length costs more than the probe.
    [[gnu::always_inline]] Rank find(std::string_view piece, const char* text_end) const noexcept {
      const std::size_t len = piece.size();
      if (len - 1 > 7) {
        return kNoRank;
      }
      return hot_.find(pack(piece, text_end), len);
    }

    // The bytes of a piece of 1 to 8 bytes within [piece, text_end) as find packs them.
    [[gnu::always_inline]] static std::uint64_t pack(std::string_view piece, const char* text_end) noexcept {
      return text_end - piece.data() >= 8 ? BytesRankTable::pack_over(piece.data(), piece.size())
                                          : BytesRankTable::pack_exact(piece.data(), piece.size());
    }

   private:
    friend class RankMap;
    BytesRankTable::PackedFinder hot_;
  };
  HotFinder hot_finder() const noexcept {
    HotFinder f;
    f.hot_ = hot_.packed_finder();
    return f;
  }

  // piece_rank for a piece that the HotFinder did not find: the same answer, without
  // asking again what it asked.
  Rank piece_rank_beyond_hot(std::string_view piece, const char* text_end) const noexcept {
    const std::size_t len = piece.size();
    if (len == 0) {
      return rank_of(piece);
    }
    if (len <= 2) {
      return kNoRank;
    }
    if (len <= 8) {
      const std::uint64_t packed = text_end - piece.data() >= 8 ? BytesRankTable::pack_over(piece.data(), len)
                                                                : BytesRankTable::pack_exact(piece.data(), len);
      return rest_.find_packed(packed, len);
    }
    return piece_rank(piece, text_end);
  }

  // How many of the lowest-ranked tokens of three bytes or more the first table holds,
  // besides every token of one or two bytes: with up to 6,144 of those (the published
  // vocabularies have 3,900 to 5,400) the table has 262,144 slots (4 MiB).
  static constexpr std::size_t kHotTokens = 124928;

  Rank one_byte_rank(std::uint8_t b) const noexcept { return one_byte_[b]; }
  Rank two_byte_rank(std::uint8_t b0, std::uint8_t b1) const noexcept {
    return two_byte_[(static_cast<std::size_t>(b0) << 8) | b1];
  }

  // Number of tokens held by the hash tables (three bytes or more, or empty).
  std::size_t rest_size() const noexcept { return hot_.size() - hot_short_ + rest_.size(); }

  // "RankMap(rest={})" with the number of hash-table entries.
  std::string debug() const;

 private:
  RankMap() = default;
  // Builds the filters of both hash tables, once every token is in.
  void build_filters();

  std::array<Rank, 256> one_byte_{};
  std::unique_ptr<Rank[]> two_byte_;  // 65,536 entries, index 256 * b0 + b1
  // The tokens of every other length, in two tables asked in turn: the kHotTokens
  // lowest ranks (the frequent tokens, which most lookups of running text find), then the
  // others, in a table up to three quarters full (its filter answers most lookups). The
  // first also holds the one- and two-byte tokens (hot_short_ of them), for
  // the HotFinder. A lookup that ends in the first reads a table half the size of one holding
  // every token, which the processor's caches and address translation serve markedly
  // better. Both tables have a filter (build_filters), which every lookup but the
  // HotFinder's asks first.
  BytesRankTable hot_;
  BytesRankTable rest_;
  std::size_t hot_short_ = 0;
};

}  // namespace druvo::bpe
