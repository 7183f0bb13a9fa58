#pragma once
// PieceCache: the ranks of pieces seen before, shared by every thread that encodes with one
// engine. Running text repeats its pieces; a repeat copies the ranks remembered here
// instead of being looked up in the rank map's larger tables (a token of nine bytes or
// more, or one of its second table) or merged again (a piece that is no token), within one
// encode call and across calls.
//
// Two tables of fixed size, chosen at construction and never grown: one of short entries
// for pieces of up to kShortPiece bytes, one of long entries for longer pieces (runs of
// CJK characters, rules of dashes). An entry has a head word and payload words: the
// piece's bytes zero-padded to whole 8-byte words, then its ranks two to a word. A short
// entry is one cache line, its head the first word; a long entry has 48 payload words
// (384 bytes) and its head in a separate array, so that the heads of a bucket share one
// line. A piece has a few possible entries, side by side in one bucket chosen by the top
// bits of its hash (four short entries, eight long ones), one of them its preferred entry
// (the next bits of the hash); it is stored in the one that holds the same piece, else in
// the first free one from its preferred entry on, else in its preferred entry. A
// piece whose bytes and ranks do not fit in an entry of its table is not kept. Whatever the tables hold, a lookup gives either nothing or exactly the ranks
// that were stored for exactly these bytes, so the cache never changes what an encoder
// yields, only how fast.
//
// Each short entry also has a tag byte, in an array of 16 KiB that stays in the
// processor's near caches: 0 for an entry never filled, else seven bits of the hash of the
// piece last stored there with the top bit set. A lookup whose tag is not among the bytes
// of its bucket ends there, without reading the entries (the lines of a 1 MiB table, mostly
// not yet in cache while a text's pieces are new); a store picks its entry by the tags
// too. The tags are hints, set after an entry is written: a stale one costs a miss or a
// read of an entry whose head then does not match, never a wrong answer.
//
// Concurrency: lock-free. Each entry's head carries a version; a writer claims the entry by
// making its version odd (a writer that finds it odd, or loses the claim, gives up: the
// piece is simply not kept), writes, and makes it even again. A reader reads the head,
// the words it needs and the head again, and keeps what it read only when the version was
// even and unchanged. All fields are atomic words, so readers and writers never race on
// plain memory.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/table_allocator.h"
#include "bpe/bytes_table.h"
#include "bpe/rank.h"

namespace druvo::bpe {

class PieceCache {
 public:
  // Pieces of up to this many bytes go to the table of short entries, longer ones to the
  // table of long entries.
  static constexpr std::size_t kShortPiece = 16;
  // The longest piece kept.
  static constexpr std::size_t kMaxPiece = 248;
  // Payload words (of 8 bytes) of an entry.
  static constexpr std::size_t kShortWords = 7;
  static constexpr std::size_t kLongWords = 48;
  // The most ranks find_into and find_mid_into write, including one past the piece's own.
  static constexpr std::size_t kMaxWritten = 2 * kLongWords;
  static constexpr std::size_t kMaxMidWritten = 2 * (kShortWords - 2);
  // Entries of an engine's cache: 16,384 short entries of 64 bytes and a tag byte (1 MiB
  // and 16 KiB) and 8,192 long entries of 392 bytes (3 MiB and 64 KiB).
  static constexpr std::size_t kDefaultShortEntries = 16384;
  static constexpr std::size_t kDefaultLongEntries = 8192;

  // Tables of `short_entries` and `long_entries` entries (each rounded up to a power of
  // two, at least 2).
  explicit PieceCache(std::size_t short_entries = kDefaultShortEntries,
                      std::size_t long_entries = kDefaultLongEntries);
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Whether a piece of `len` bytes with `count` ranks fits in an entry of its table.
  static constexpr bool fits(std::size_t len, std::size_t count) noexcept {
    if (len == 0 || count == 0 || len > kMaxPiece) return false;
    return (len + 7) / 8 + (count + 1) / 2 <= (len <= kShortPiece ? kShortWords : kLongWords);
  }

  // The hash find and insert take: that of the rank map's tables.
  static std::uint64_t hash_of(std::string_view piece) noexcept { return BytesRankTable::key_hash(piece); }

  // Writes the ranks stored for exactly `piece` (hash as hash_of) to `dst`, which has room
  // for kMaxWritten ranks, and returns their number; returns 0 when none are stored. The
  // rank after the last one returned may be overwritten.
  std::size_t find_into(std::string_view piece, std::uint64_t hash, Rank* dst) const noexcept {
    if (piece.size() <= kShortPiece) return find_short_into(piece, hash, dst);
    return find_long_into(piece, hash, dst);
  }

  // find_into for a piece of 9 to 16 bytes at p, whose hash is hash_of(piece), with room
  // at dst for kMaxMidWritten ranks; inline, for the encoder's piece loop.
  [[gnu::always_inline]] std::size_t find_mid_into(const char* p, std::size_t len, std::uint64_t hash,
                                                   Rank* dst) const noexcept {
    const std::uint64_t first = load8(p);
    const std::uint64_t last = load8(p + len - 8) >> (8 * (16 - len));
    return find_short_entry_into<2>(len, hash, dst, [&](const ShortEntry& e) {
      return e.words[0].load(std::memory_order_relaxed) == first && e.words[1].load(std::memory_order_relaxed) == last;
    });
  }

  // find_into for a piece of 1 to 8 bytes whose bytes, packed as a little-endian integer
  // and zero-padded, are `packed` (as BytesRankTable::pack_exact gives them), whose hash is
  // hash_of(piece), with room at dst for kMaxSmallWritten ranks; inline, for the
  // encoder's piece loop.
  [[gnu::always_inline]] std::size_t find_small_into(std::uint64_t packed, std::size_t len, std::uint64_t hash,
                                                     Rank* dst) const noexcept {
    return find_short_entry_into<1>(len, hash, dst, [&](const ShortEntry& e) {
      return e.words[0].load(std::memory_order_relaxed) == packed;
    });
  }
  static constexpr std::size_t kMaxSmallWritten = 2 * (kShortWords - 1);

  // Appends the ranks stored for exactly `piece` to `out` and returns true, or returns
  // false. `hash` is hash_of(piece).
  bool find(std::string_view piece, std::uint64_t hash, std::vector<Rank>& out) const;

  // Stores `ranks` as those of `piece` (hash as for find) when they fit and no other
  // thread is writing the entry; otherwise does nothing.
  void insert(std::string_view piece, std::uint64_t hash, std::span<const Rank> ranks) noexcept;

  std::size_t entry_count() const noexcept { return short_count_ + long_count_; }
  std::size_t memory_bytes() const noexcept {
    return short_count_ * (sizeof(ShortEntry) + sizeof(std::atomic<std::uint8_t>)) + long_count_ * (sizeof(LongPayload) + sizeof(std::uint64_t));
  }

 private:
  // The inline lookups' walk of a piece's short bucket, its preferred entry first: the
  // ranks of the entry whose head matches the piece's length and tag and whose first
  // kKeyWords words hold the piece (`holds_piece`), copied to dst, or 0. A copy that a
  // writer changed meanwhile counts as no entry.
  template <std::size_t kKeyWords, class HoldsPiece>
  [[gnu::always_inline]] std::size_t find_short_entry_into(std::size_t len, std::uint64_t hash, Rank* dst,
                                                           HoldsPiece&& holds_piece) const noexcept {
    const std::size_t index = hash >> short_shift_;
    const ShortEntry* bucket = &short_table_[index & ~(kShortWays - 1)];
    const std::uint8_t tag = tag_of(hash);
    const std::atomic<std::uint8_t>* tags = &short_tags_[index & ~(kShortWays - 1)];
    if (tags[index & (kShortWays - 1)].load(std::memory_order_relaxed) != tag && !has_tag(tags, tag)) {
      // A miss, which the caller follows with a store to this bucket, most often to the
      // preferred entry: its line is asked for now, to arrive while the piece is merged.
      __builtin_prefetch(&bucket[index & (kShortWays - 1)], 1);
      return 0;
    }
    const std::uint64_t meta = meta_of(len, hash);
    for (std::size_t i = 0; i < kShortWays; ++i) {
      const ShortEntry& e = bucket[(index ^ i) & (kShortWays - 1)];
      const std::uint64_t head = e.head.load(std::memory_order_acquire);
      if ((head & kLenTagAndBusy) != meta || !holds_piece(e)) continue;
      const std::size_t count = count_of(head);
      if (count > 2 * (kShortWords - kKeyWords)) continue;
      for (std::size_t w = 0; w < (count + 1) / 2; ++w) {
        store8(dst + 2 * w, e.words[kKeyWords + w].load(std::memory_order_relaxed));
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (e.head.load(std::memory_order_relaxed) != head) return 0;
      return count;
    }
    return 0;
  }

  // head: bits 0-31 the version (odd while a writer fills the entry), 32-39 the piece's
  // length (0: empty), 40-47 the number of ranks, 48-63 a tag taken from the piece's
  // hash. words: the piece's bytes, then its ranks.
  struct alignas(64) ShortEntry {
    std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> words[kShortWords] = {};
  };
  struct alignas(64) LongPayload {
    std::atomic<std::uint64_t> words[kLongWords] = {};
  };
  static_assert(sizeof(ShortEntry) == 64 && sizeof(LongPayload) == 8 * kLongWords);
  static constexpr std::size_t kShortWays = 4;
  static constexpr std::size_t kLongWays = 8;

  // Where the entries of a bucket are: head(i) and words(i) of its i-th way. Lookups try
  // the ways in the order preferred ^ 0, preferred ^ 1, ...; a piece goes to the first free
  // one of them, so that most lookups end at their first way.
  struct ShortBucket {
    static constexpr std::size_t kWords = kShortWords;
    static constexpr std::size_t kWays = kShortWays;
    ShortEntry* entries;
    std::size_t preferred;
    std::atomic<std::uint8_t>* tags;
    std::atomic<std::uint64_t>& head(std::size_t i) const noexcept { return entries[i].head; }
    std::atomic<std::uint64_t>* words(std::size_t i) const noexcept { return entries[i].words; }
    // Whether the bucket, or its i-th way, may hold the piece of this hash (by the tags).
    bool may_hold(std::uint64_t hash) const noexcept { return has_tag(tags, tag_of(hash)); }
    bool may_hold_at(std::size_t i, std::uint64_t hash) const noexcept {
      return tags[i].load(std::memory_order_relaxed) == tag_of(hash);
    }
    // Whether the i-th way was never filled.
    bool is_free(std::size_t i) const noexcept { return tags[i].load(std::memory_order_relaxed) == 0; }
    // Called once the i-th way holds the piece of this hash.
    void filled(std::size_t i, std::uint64_t hash) const noexcept {
      tags[i].store(tag_of(hash), std::memory_order_relaxed);
    }
  };
  struct LongBucket {
    static constexpr std::size_t kWords = kLongWords;
    static constexpr std::size_t kWays = kLongWays;
    std::atomic<std::uint64_t>* heads;
    LongPayload* payloads;
    std::size_t preferred;
    std::atomic<std::uint64_t>& head(std::size_t i) const noexcept { return heads[i]; }
    std::atomic<std::uint64_t>* words(std::size_t i) const noexcept { return payloads[i].words; }
    // Without tags: any way may hold any piece, and a free way is one of length 0.
    bool may_hold(std::uint64_t) const noexcept { return true; }
    bool may_hold_at(std::size_t, std::uint64_t) const noexcept { return true; }
    bool is_free(std::size_t i) const noexcept {
      return (heads[i].load(std::memory_order_relaxed) & kLen) == 0;
    }
    void filled(std::size_t, std::uint64_t) const noexcept {}
  };
  ShortBucket short_bucket(std::uint64_t hash) const noexcept;
  LongBucket long_bucket(std::uint64_t hash) const noexcept;

  // The bits of a head compared on lookup: the version's low bit (odd while being
  // written), the length and the tag.
  static constexpr std::uint64_t kLenTagAndBusy = 0xFFFF00FF00000001ull;
  static constexpr std::uint64_t kLenAndTag = 0xFFFF00FF00000000ull;
  // The length alone: 0 in an entry never filled.
  static constexpr std::uint64_t kLen = 0x000000FF00000000ull;

  static std::uint64_t meta_of(std::size_t len, std::uint64_t hash) noexcept {
    return (std::uint64_t{len} << 32) | (((hash >> 16) & 0xFFFF) << 48);
  }
  static std::size_t count_of(std::uint64_t head) noexcept { return (head >> 40) & 0xFF; }

  // The tag byte of a short piece: seven bits of its hash (below the bucket's and above the
  // head's tag bits), the top bit set so that it is never 0.
  static std::uint8_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint8_t>((hash >> 43) | 0x80u); }
  // Whether one of the tags of a short bucket is `tag`.
  static bool has_tag(const std::atomic<std::uint8_t>* tags, std::uint8_t tag) noexcept {
    bool found = false;
    for (std::size_t way = 0; way < kShortWays; ++way) found |= tags[way].load(std::memory_order_relaxed) == tag;
    return found;
  }
  static std::uint64_t load8(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store8(Rank* p, std::uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

  std::size_t find_short_into(std::string_view piece, std::uint64_t hash, Rank* dst) const noexcept;
  std::size_t find_long_into(std::string_view piece, std::uint64_t hash, Rank* dst) const noexcept;
  template <class Bucket>
  static std::size_t read(const Bucket& bucket, std::string_view piece, std::uint64_t hash, Rank* dst) noexcept;
  template <class Bucket>
  static void write(const Bucket& bucket, std::string_view piece, std::uint64_t hash,
                    std::span<const Rank> ranks) noexcept;

  // Mutable: lookups read the entries through the same accessors as the writer.
  mutable std::vector<ShortEntry, base::TableAllocator<ShortEntry>> short_table_;
  // The tag bytes of the short entries.
  mutable std::vector<std::atomic<std::uint8_t>> short_tags_;
  mutable std::vector<std::atomic<std::uint64_t>, base::TableAllocator<std::atomic<std::uint64_t>>> long_heads_;
  mutable std::vector<LongPayload, base::TableAllocator<LongPayload>> long_table_;
  std::size_t short_count_ = 0;
  std::size_t long_count_ = 0;
  unsigned short_shift_ = 64;
  unsigned long_shift_ = 64;
};

}  // namespace druvo::bpe
