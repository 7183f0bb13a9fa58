#pragma once
// PairTable: a flat open-addressing hash table from a pair of token ids to a token id.
#include <bit>
#include <cstdint>
#include <vector>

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
      const std::uint64_t k = keys_[i];
      if (k == key) {
        return values_[i];
      }
      if (k == kFree) {
        return kNoRank;
      }
      i = (i + 1) & mask_;
    }
  }

  // Stores (a, b) -> value, replacing an earlier value.
  void insert(Rank a, Rank b, Rank value) {
    if ((size_ + 1) * 2 > keys_.size()) {
      grow();
    }
    const std::uint64_t key = pack(a, b);
    std::size_t i = index_of(key);
    while (keys_[i] != kFree && keys_[i] != key) {
      i = (i + 1) & mask_;
    }
    if (keys_[i] == kFree) {
      keys_[i] = key;
      ++size_;
    }
    values_[i] = value;
  }

  void reserve(std::size_t count) {
    while (count * 2 > keys_.size()) {
      grow();
    }
  }

  std::size_t memory_bytes() const noexcept {
    return keys_.capacity() * sizeof(std::uint64_t) + values_.capacity() * sizeof(Rank);
  }

 private:
  // (kNoRank, kNoRank) is never a pair of real tokens.
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};

  static std::uint64_t pack(Rank a, Rank b) noexcept {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }
  std::size_t index_of(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    const std::size_t slots = keys_.empty() ? 16 : keys_.size() * 2;
    std::vector<std::uint64_t> old_keys = std::move(keys_);
    std::vector<Rank> old_values = std::move(values_);
    keys_.assign(slots, kFree);
    values_.assign(slots, kNoRank);
    mask_ = slots - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (std::size_t k = 0; k < old_keys.size(); ++k) {
      if (old_keys[k] != kFree) {
        std::size_t i = index_of(old_keys[k]);
        while (keys_[i] != kFree) {
          i = (i + 1) & mask_;
        }
        keys_[i] = old_keys[k];
        values_[i] = old_values[k];
      }
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<Rank> values_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace druvo::bpe::detail
