#pragma once
// BytesRankTable: a flat open-addressing hash table from byte strings to ranks. A slot
// holds the rank, the key's length and either the key itself (up to 8 bytes, packed
// into an integer) or the key's place in a byte arena, so a lookup of a short key
// touches one slot and nothing else.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/table_allocator.h"
#include "bpe/rank.h"

namespace druvo::bpe {

class BytesRankTable {
 public:
  BytesRankTable() = default;

  // Room for `count` keys without growing.
  void reserve(std::size_t count);

  // From now on the table may be up to three quarters full rather than one half: for a
  // table that most lookups miss and its filter answers, half the memory for somewhat
  // longer probes. Takes effect at the next reserve or growth.
  void allow_dense_load();

  // Adds `key` with `rank`; returns false (and changes nothing) when `key` is present.
  bool insert(std::string_view key, Rank rank);

  // The rank stored under exactly `key`, or kNoRank.
  Rank find(std::string_view key) const noexcept {
    const Slot* s = slot_of_key(key);
    return s == nullptr ? kNoRank : s->rank;
  }

  // The rank stored under the key of `len` bytes (1 to 8) whose bytes, packed as a
  // little-endian integer and zero-padded, are `packed`; or kNoRank.
  Rank find_packed(std::uint64_t packed, std::size_t len) const noexcept {
    if (size_ == 0) {
      return kNoRank;
    }
    const std::uint64_t h = (packed + len) * kMul;
    if (!may_hold(h)) {
      return kNoRank;
    }
    return packed_finder().find(packed, len);
  }

  // key_hash of the key of `len` bytes (1 to 8) packed as find_packed takes it.
  static std::uint64_t packed_hash(std::uint64_t packed, std::size_t len) noexcept { return (packed + len) * kMul; }

  // The bytes of a key of 1 to 8 bytes at p as find_packed takes them, reading the eight
  // bytes at p (all of which must be readable) and keeping the first `len`.
  static std::uint64_t pack_over(const char* p, std::size_t len) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v & (~std::uint64_t{0} >> (64 - 8 * len));
  }
  // The same without reading past the key.
  static std::uint64_t pack_exact(const char* p, std::size_t len) noexcept { return pack(p, len); }

  // Builds a filter of the keys held (about twelve bits per key) that lookups ask first:
  // a key it rules out is absent without a read of the table. For a table that most
  // lookups miss. Keys inserted afterwards drop the filter.
  void build_filter();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Bytes held by the table's buffers.
  std::size_t memory_bytes() const noexcept {
    return slots_.capacity() * sizeof(Slot) + arena_.capacity() + filter_.capacity() * sizeof(std::uint64_t);
  }

 private:
  struct Slot {
    std::uint64_t key = 0;  // packed bytes (length <= 8) or arena offset
    Rank rank = 0;
    std::uint32_t length = kFree;  // kFree marks a free slot
  };
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
  static constexpr std::size_t kInline = 8;
  // What an empty table's PackedFinder reads.
  static const Slot kNoSlots[2];

 public:
  // find_packed without the filter, from a copy of the table's address and shape that a
  // loop asking many keys keeps in registers (the table itself is reloaded after every
  // store the loop makes). Valid while the table is neither changed nor destroyed.
  class PackedFinder {
   public:
    [[gnu::always_inline]] Rank find(std::uint64_t packed, std::size_t len) const noexcept {
      std::size_t i = static_cast<std::size_t>(((packed + len) * kMul) >> shift_);
      for (;;) {
        const Slot& s = slots_[i];
        if (s.length == len && s.key == packed) {
          return s.rank;
        }
        if (s.length == kFree) {
          return kNoRank;
        }
        i = (i + 1) & mask_;
      }
    }

   private:
    friend class BytesRankTable;
    const Slot* slots_;
    std::size_t mask_;
    unsigned shift_;
  };
  PackedFinder packed_finder() const noexcept {
    PackedFinder f;
    if (slots_.empty()) {
      // Two free slots, so that the top bit of any hash finds one.
      f.slots_ = kNoSlots;
      f.mask_ = 1;
      f.shift_ = 63;
    } else {
      f.slots_ = slots_.data();
      f.mask_ = mask_;
      f.shift_ = shift_;
    }
    return f;
  }

 private:

  // The bytes of a key of at most 8 bytes as a little-endian integer, zero-padded.
  static std::uint64_t pack(const char* p, std::size_t n) noexcept {
    auto load = [](const char* q, auto v) {
      std::memcpy(&v, q, sizeof(v));
      return static_cast<std::uint64_t>(v);
    };
    if (n >= 8) {
      return load(p, std::uint64_t{});
    }
    if (n >= 4) {
      return load(p, std::uint32_t{}) | (load(p + n - 4, std::uint32_t{}) << ((n - 4) * 8));
    }
    if (n >= 2) {
      return load(p, std::uint16_t{}) | (load(p + n - 2, std::uint16_t{}) << ((n - 2) * 8));
    }
    return n == 1 ? static_cast<std::uint8_t>(p[0]) : 0;
  }

  static constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

  static std::uint64_t load8(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // Keys of 9 to 16 bytes are hashed and compared as their first and their last eight
  // bytes (which overlap below 16), without a loop.
  static std::uint64_t hash_of_mid(const char* p, std::size_t n) noexcept {
    return (load8(p) ^ (std::rotl(load8(p + n - 8), 29) + n)) * kMul;
  }

  static std::uint64_t hash_of(std::string_view key) noexcept {
    if (key.size() <= kInline) {
      return (pack(key.data(), key.size()) + key.size()) * kMul;
    }
    if (key.size() <= 2 * kInline) {
      return hash_of_mid(key.data(), key.size());
    }
    return hash_bytes(key);
  }

 public:
  // The hash of a key as the table computes it, for find_long.
  static std::uint64_t key_hash(std::string_view key) noexcept { return hash_of(key); }
  // key_hash of the key of 9 to 16 bytes at p.
  static std::uint64_t mid_key_hash(const char* p, std::size_t n) noexcept { return hash_of_mid(p, n); }

  // find for a key of nine bytes or more whose key_hash is `h`.
  Rank find_long(std::string_view key, std::uint64_t h) const noexcept {
    if (size_ == 0 || !may_hold(h)) {
      return kNoRank;
    }
    std::size_t i = index_of(h);
    const std::size_t n = key.size();
    if (n <= 2 * kInline) {
      const std::uint64_t first = load8(key.data());
      const std::uint64_t last = load8(key.data() + n - 8);
      for (;;) {
        const Slot& s = slots_[i];
        if (s.length == n) {
          const char* stored = arena_.data() + s.key;
          if (load8(stored) == first && load8(stored + n - 8) == last) {
            return s.rank;
          }
        }
        if (s.length == kFree) {
          return kNoRank;
        }
        i = (i + 1) & mask_;
      }
    }
    for (;;) {
      const Slot& s = slots_[i];
      if (s.length == kFree) {
        return kNoRank;
      }
      if (s.length == n && std::memcmp(arena_.data() + s.key, key.data(), n) == 0) {
        return s.rank;
      }
      i = (i + 1) & mask_;
    }
  }

 private:

  std::size_t index_of(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>(h >> shift_);
  }

  // The filter's two bits of a hash, in the word its top bits choose.
  static std::uint64_t filter_bits(std::uint64_t h) noexcept {
    return (std::uint64_t{1} << ((h >> 20) & 63)) | (std::uint64_t{1} << ((h >> 26) & 63));
  }
  // False when the filter rules the key of hash h out; true without a filter.
  bool may_hold(std::uint64_t h) const noexcept {
    if (filter_.empty()) {
      return true;
    }
    const std::uint64_t bits = filter_bits(h);
    return (filter_[h >> filter_shift_] & bits) == bits;
  }

  const Slot* slot_of_key(std::string_view key) const noexcept {
    if (size_ == 0) {
      return nullptr;
    }
    const std::uint64_t h = hash_of(key);
    if (!may_hold(h)) {
      return nullptr;
    }
    std::size_t i = index_of(h);
    if (key.size() <= kInline) {
      const std::uint64_t packed = pack(key.data(), key.size());
      for (;;) {
        const Slot& s = slots_[i];
        if (s.length == key.size() && s.key == packed) {
          return &s;
        }
        if (s.length == kFree) {
          return nullptr;
        }
        i = (i + 1) & mask_;
      }
    }
    for (;;) {
      const Slot& s = slots_[i];
      if (s.length == kFree) {
        return nullptr;
      }
      if (s.length == key.size() &&
          std::memcmp(arena_.data() + s.key, key.data(), key.size()) == 0) {
        return &s;
      }
      i = (i + 1) & mask_;
    }
  }
  std::string_view key_of(const Slot& s) const noexcept;
  void rehash(std::size_t slot_count);
  void place(const Slot& slot, std::uint64_t h);

  std::vector<Slot, base::TableAllocator<Slot>> slots_;
  std::string arena_;  // keys longer than 8 bytes
  std::vector<std::uint64_t, base::TableAllocator<std::uint64_t>> filter_;
  unsigned filter_shift_ = 64;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  bool dense_ = false;
};

inline constexpr BytesRankTable::Slot BytesRankTable::kNoSlots[2] = {};

}  // namespace druvo::bpe
