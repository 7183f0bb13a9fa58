#pragma once
// PieceLookup: what an encoder does with each piece of one text, over the rank map and the
// engine's PieceCache, with the encoder's own merge for the pieces that are no token.
//
// The lookups that most pieces of running text end in are made inline in the loop over the
// pieces (run): the rank map's HotFinder and then the PieceCache for a piece of up to eight
// bytes (the cache holds the pieces that are no token and the tokens of the rank map's
// second table once they are met), the PieceCache for one of nine to sixteen. Everything
// else is out of line (beyond): the whole-token lookups the inline ones leave, the cache
// for a longer piece, the merge, whose ranks are then cached.
//
// Ranks are gathered in a buffer and appended to the output a block at a time: an inline
// append is a store and a step of a pointer held in a register, with one check of the room
// left per piece.
//
// The merge is a type of the encoder's (inlined, no virtual call), with two steps:
//   std::size_t short_into(std::string_view piece, Rank* dst)
//       the ranks of a piece that the merge takes on the stack, written to dst (room for
//       kShortMergeMaxLen ranks), and their number; 0 for a piece that goes the long way;
//   void long_way(std::string_view piece, std::vector<Rank>& out)
//       appends the ranks of any other piece.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/byte_pair_merge.h"
#include "bpe/bytes_table.h"
#include "bpe/piece_cache.h"
#include "bpe/rank.h"
#include "bpe/rank_map.h"

namespace druvo::bpe {

// Which of the pieces the inline lookups leave are looked up whole, and which of the tokens
// found so are cached.
struct WholeTokenLookups {
  static constexpr std::size_t kNoLimit = SIZE_MAX;

  // Pieces of this many bytes or more go to the cache and the merge without a lookup of the
  // whole piece. For a merge that gives a piece that is a token whole (the backtracking
  // encoder, whose first walk down its trie takes the whole piece): a long piece is seldom
  // a token (runs of CJK characters, rare words), and the lookup, a read at random in a
  // table of megabytes, is saved. No limit for a merge that does not.
  std::size_t unlooked_from = kNoLimit;
  // Whether a token of more than PieceCache::kShortPiece bytes that its lookup finds is
  // cached as well (a shorter one always is, so that it is settled inline when it recurs).
  bool caches_long_tokens = false;
};

// Appends the ranks of `piece`, a piece that is no token: by the merge's short step on the
// stack, else the long way.
template <class Merge>
void append_merge(const Merge& merge, std::string_view piece, std::vector<Rank>& out) {
  Rank ranks[kShortMergeMaxLen];
  if (const std::size_t n = merge.short_into(piece, ranks)) {
    out.insert(out.end(), ranks, ranks + n);
    return;
  }
  merge.long_way(piece, out);
}

// Appends the ranks that `cache` holds for `piece`, a piece that is no token; else its
// merge, which is then cached.
template <class Merge>
void append_cached_merge(PieceCache& cache, const Merge& merge, std::string_view piece, std::vector<Rank>& out) {
  const std::uint64_t hash = PieceCache::hash_of(piece);
  if (cache.find(piece, hash, out)) return;
  const std::size_t first = out.size();
  append_merge(merge, piece, out);
  cache.insert(piece, hash, std::span<const Rank>(out).subspan(first));
}

template <class Merge>
class PieceLookup {
 public:
  // Encodes pieces of `text` into `out` with these tables. The rank map, the cache and the
  // text outlive the lookup.
  PieceLookup(const RankMap& ranks, PieceCache& cache, std::string_view text, std::vector<Rank>& out, Merge merge,
              WholeTokenLookups whole)
      : ranks_(ranks),
        cache_(cache),
        hot_(ranks.hot_finder()),
        text_(text.data()),
        text_end_(text.data() + text.size()),
        out_(out),
        merge_(std::move(merge)),
        whole_(whole) {}
  PieceLookup(const PieceLookup&) = delete;
  PieceLookup& operator=(const PieceLookup&) = delete;

  // Calls cut(step), where step(start, end) encodes the piece [start, end) of the text,
  // inline. What the step reads is held in locals of this call, so that the caller's loop
  // keeps it in registers, as long as `cut` is inlined here (a lambda that is not would
  // take the step by reference, and its loop would read that state from memory). Ranks
  // stay buffered until finish().
  template <class Cut>
  void run(Cut&& cut) {
    const char* const text = text_;
    const char* const text_end = text_end_;
    const RankMap::HotFinder hot = hot_;
    const PieceCache& cache = cache_;
    Rank* end = end_;
    const auto step = [&](std::size_t start, std::size_t stop) __attribute__((always_inline)) {
      if (end > buf_ + (kBuffer - PieceCache::kMaxWritten)) [[unlikely]] end = flush(end);
      const std::string_view piece(text + start, stop - start);
      const std::size_t len = piece.size();
      if (len <= 8) {
        const Rank r = hot.find(piece, text_end);
        if (r != kNoRank) [[likely]] {
          *end++ = r;
          return;
        }
        if (len != 0) {
          const std::uint64_t packed = RankMap::HotFinder::pack(piece, text_end);
          const std::size_t n = cache.find_small_into(packed, len, BytesRankTable::packed_hash(packed, len), end);
          if (n != 0) {
            end += n;
            return;
          }
        }
      } else if (len <= PieceCache::kShortPiece) {
        const std::size_t n =
            cache.find_mid_into(piece.data(), len, BytesRankTable::mid_key_hash(piece.data(), len), end);
        if (n != 0) [[likely]] {
          end += n;
          return;
        }
      }
      end = beyond(piece, end);
    };
    cut(step);
    end_ = end;
  }

  // Appends the ranks still buffered to the output.
  void finish() { end_ = flush(end_); }

 private:
  // Room for the ranks of one piece written inline: kMaxWritten.
  static constexpr std::size_t kBuffer = 1024;

  // Appends the ranks buffered in [buf_, end) to the output; returns the buffer's start.
  Rank* flush(Rank* end) {
    out_.insert(out_.end(), buf_, end);
    return buf_;
  }
  std::vector<Rank>& flushed(Rank* end) {
    flush(end);
    return out_;
  }

  // A piece the inline lookups did not settle, with the ranks so far buffered in
  // [buf_, end): a token of three to eight bytes in the rank map's second table, a piece of
  // up to sixteen bytes that is no token or not yet cached, a longer piece. A piece of
  // three bytes or more below whole_.unlooked_from is looked up whole, and a token found so
  // is cached as whole_ says; a piece that is no token is looked up in the cache (if the
  // inline lookups did not), merged and cached. Returns the end of the buffered ranks.
  [[gnu::noinline]] Rank* beyond(std::string_view piece, Rank* end) {
    const std::size_t len = piece.size();
    if (len == 0) {
      if (const Rank r = ranks_.rank_of(piece); r != kNoRank) {
        *end++ = r;
        return end;
      }
      return merge(piece, 0, end);
    }
    // Every token of one or two bytes is in the first table, which the inline lookup asked.
    if (len >= 3 && len < whole_.unlooked_from) {
      if (const Rank r = ranks_.piece_rank_beyond_hot(piece, text_end_); r != kNoRank) {
        *end++ = r;
        if (len <= PieceCache::kShortPiece || whole_.caches_long_tokens) {
          cache_.insert(piece, PieceCache::hash_of(piece), std::span<const Rank>(&r, 1));
        }
        return end;
      }
    }
    const std::uint64_t hash = PieceCache::hash_of(piece);
    if (len > PieceCache::kShortPiece) {
      // Not asked inline.
      if (const std::size_t n = cache_.find_into(piece, hash, end)) return end + n;
    }
    return merge(piece, hash, end);
  }

  // Merges `piece` and caches its ranks. The buffer has room for kMaxWritten ranks here.
  Rank* merge(std::string_view piece, std::uint64_t hash, Rank* end) {
    static_assert(kShortMergeMaxLen <= PieceCache::kMaxWritten);
    if (const std::size_t n = merge_.short_into(piece, end)) {
      cache_.insert(piece, hash, std::span<const Rank>(end, n));
      return end + n;
    }
    std::vector<Rank>& out = flushed(end);
    const std::size_t first = out.size();
    merge_.long_way(piece, out);
    cache_.insert(piece, hash, std::span<const Rank>(out).subspan(first));
    return buf_;
  }

  const RankMap& ranks_;
  PieceCache& cache_;
  const RankMap::HotFinder hot_;
  const char* const text_;
  const char* const text_end_;
  std::vector<Rank>& out_;
  const Merge merge_;
  const WholeTokenLookups whole_;
  Rank* end_ = buf_;
  Rank buf_[kBuffer];
};

}  // namespace druvo::bpe
