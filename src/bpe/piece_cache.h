#pragma once
// PieceCache: the ranks of recently merged pieces, shared by every thread that encodes
// with one engine. Running text repeats the pieces that are no token (inflected words,
// names, identifiers, runs of CJK characters); a repeat copies the ranks remembered here
// instead of being merged again, within one encode call and across calls.
//
// The table has a fixed number of entries, chosen at construction and never grown: each
// entry is one cache line (64 bytes) holding a piece's bytes and its ranks. A piece has
// two possible entries, chosen by two parts of its hash; it is stored in the first that
// is free or holds the same piece, else in one of the two, displacing the piece there (so
// that two pieces that share an entry do not keep displacing each other). A piece whose
// bytes and ranks do not fit in an entry is not kept. Whatever the table holds, a lookup gives
// either nothing or exactly the ranks that were stored for exactly these bytes, so the
// cache never changes what an encoder yields, only how fast.
//
// Concurrency: lock-free. Each entry carries a version; a writer claims the entry by
// making its version odd (a writer that finds it odd, or loses the claim, gives up: the
// piece is simply not kept), writes, and makes it even again. A reader copies the entry
// and keeps the copy only when the version was even and unchanged around the copy. All
// fields are atomic words, so readers and writers never race on plain memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/table_allocator.h"
#include "bpe/bytes_table.h"
#include "bpe/rank.h"

namespace druvo::bpe {

class PieceCache {
 public:
  // Bytes of an entry, and of the piece's ranks and bytes together within it.
  static constexpr std::size_t kEntryBytes = 64;
  static constexpr std::size_t kPayloadBytes = 56;
  // Entries of an engine's cache: 16,384 of 64 bytes, 1 MiB.
  static constexpr std::size_t kDefaultEntries = 16384;

  // A table of `entries` entries (rounded up to a power of two, at least 2).
  explicit PieceCache(std::size_t entries = kDefaultEntries);
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Whether a piece of `len` bytes with `count` ranks fits in an entry.
  static constexpr bool fits(std::size_t len, std::size_t count) noexcept {
    return len > 0 && count > 0 && len + 4 * count <= kPayloadBytes;
  }

  // The hash find and insert take: that of the rank map's tables.
  static std::uint64_t hash_of(std::string_view piece) noexcept { return BytesRankTable::key_hash(piece); }

  // Appends the ranks stored for exactly `piece` to `out` and returns true, or returns
  // false. `hash` is hash_of(piece).
  bool find(std::string_view piece, std::uint64_t hash, std::vector<Rank>& out) const noexcept;

  // Stores `ranks` as those of `piece` (hash as for find) when they fit and no other
  // thread is writing the entry; otherwise does nothing.
  void insert(std::string_view piece, std::uint64_t hash, std::span<const Rank> ranks) noexcept;

  std::size_t entry_count() const noexcept { return entries_.size(); }
  std::size_t memory_bytes() const noexcept { return entries_.size() * sizeof(Entry); }

 private:
  static constexpr std::size_t kPayloadWords = kPayloadBytes / 8;

  // head: bits 0-31 the version (odd while a writer fills the entry), 32-39 the piece's
  // length (0: empty), 40-47 the number of ranks, 48-63 a tag taken from the piece's
  // hash. payload: the ranks, then the piece's bytes, then zeros.
  struct alignas(kEntryBytes) Entry {
    std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> payload[kPayloadWords] = {};
  };
  static_assert(sizeof(Entry) == kEntryBytes);

  static std::uint64_t meta_of(std::size_t len, std::size_t count, std::uint64_t hash) noexcept {
    return (std::uint64_t{len} << 32) | (std::uint64_t{count} << 40) | (((hash >> 16) & 0xFFFF) << 48);
  }
  // The two entries of a piece: by the top bits of its hash, and by bits 32 and up (the
  // tag is bits 16-31).
  std::size_t first_of(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }
  std::size_t second_of(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(hash >> 32) & (entries_.size() - 1);
  }
  // Appends the ranks in `e` when it holds `piece` (meta as meta_of with no count).
  static bool read(const Entry& e, std::string_view piece, std::uint64_t meta, std::vector<Rank>& out) noexcept;
  // Whether `e` is free or holds a piece of the same length and tag.
  static bool free_or_same(const Entry& e, std::uint64_t meta) noexcept;
  // Stores the piece in `e` unless another thread is writing it.
  static void write(Entry& e, std::string_view piece, std::uint64_t meta, std::span<const Rank> ranks) noexcept;

  std::vector<Entry, base::TableAllocator<Entry>> entries_;
  unsigned shift_ = 64;
};

}  // namespace druvo::bpe
