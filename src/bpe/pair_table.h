#pragma once
// PairTable: a flat open-addressing hash table from a pair of token ids to a token id.
// PairFilter: a Bloom filter of such pairs.
#include <bit>
#include <cstdint>
#include <vector>

#include "base/table_allocator.h"
#include "bpe/rank.h"

namespace druvo::bpe::detail {

class PairTable {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // The token stored for (a, b), or kNoRank.
  Rank find(Rank a, Rank b) const noexcept {
    if (size_ == 0) {
      return kNoRank;
    }
    const std::uint64_t key = pack(a, b);
    std::size_t i = index_of(key);
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == key) {
        return s.value;
      }
      if (s.key == kFree) {
        return kNoRank;
      }
      i = (i + 1) & mask_;
    }
  }

  // Stores (a, b) -> value, replacing an earlier value.
  void insert(Rank a, Rank b, Rank value) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow();
    }
    const std::uint64_t key = pack(a, b);
    std::size_t i = index_of(key);
    while (slots_[i].key != kFree && slots_[i].key != key) {
      i = (i + 1) & mask_;
    }
    if (slots_[i].key == kFree) {
      slots_[i].key = key;
      ++size_;
    }
    slots_[i].value = value;
  }

  // Room for `count` pairs at a load of at most one half: the size that growing one
  // insertion at a time would reach, allocated once.
  void reserve(std::size_t count) {
    if (count * 2 <= slots_.size()) {
      return;
    }
    std::size_t target = slots_.empty() ? 16 : slots_.size() * 2;
    while (count * 2 > target) {
      target *= 2;
    }
    resize_to(target);
  }

  std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

 private:
  // (kNoRank, kNoRank) is never a pair of real tokens.
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};

  static std::uint64_t pack(Rank a, Rank b) noexcept {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }
  std::size_t index_of(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  struct Slot {
    std::uint64_t key = kFree;
    Rank value = kNoRank;
  };

  void grow() { resize_to(slots_.empty() ? 16 : slots_.size() * 2); }

  void resize_to(std::size_t count) {
    auto old = std::move(slots_);
    slots_.assign(count, Slot{});
    mask_ = count - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(count));
    for (const Slot& s : old) {
      if (s.key != kFree) {
        std::size_t i = index_of(s.key);
        while (slots_[i].key != kFree) {
          i = (i + 1) & mask_;
        }
        slots_[i] = s;
      }
    }
  }

  std::vector<Slot, base::TableAllocator<Slot>> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// A Bloom filter of token pairs with two probes in one 64-bit word, about eight bits per
// pair: "no" is certain, "maybe" needs the table. An empty filter holds every pair.
class PairFilter {
 public:
  PairFilter() = default;
  explicit PairFilter(std::size_t pairs) {
    std::size_t words = 64;
    while (words * 64 < pairs * 8) {
      words *= 2;
    }
    words_.assign(words, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(words));
  }
  void add(Rank a, Rank b) noexcept {
    const std::uint64_t h = mix(a, b);
    words_[h >> shift_] |= bits(h);
  }
  bool may_hold(Rank a, Rank b) const noexcept {
    if (words_.empty()) {
      return true;
    }
    const std::uint64_t h = mix(a, b);
    const std::uint64_t m = bits(h);
    return (words_[h >> shift_] & m) == m;
  }
  std::size_t memory_bytes() const noexcept { return words_.capacity() * sizeof(std::uint64_t); }

 private:
  static std::uint64_t mix(Rank a, Rank b) noexcept {
    std::uint64_t h = (static_cast<std::uint64_t>(a) << 32 | b) * 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 29);
  }
  static std::uint64_t bits(std::uint64_t h) noexcept {
    return (std::uint64_t{1} << (h & 63)) | (std::uint64_t{1} << ((h >> 6) & 63));
  }
  std::vector<std::uint64_t, base::TableAllocator<std::uint64_t>> words_;
  unsigned shift_ = 58;
};

}  // namespace druvo::bpe::detail
