#pragma once
// BytesRankTable: a flat open-addressing hash table from byte strings to ranks. The
// keys live in one byte arena; the slots hold a hash tag and an entry index, so a
// lookup touches one slot and, on a tag match, one entry and its bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/rank.h"

namespace druvo::bpe {

class BytesRankTable {
 public:
  BytesRankTable() = default;

  // Room for `count` keys without growing.
  void reserve(std::size_t count);

  // Adds `key` with `rank`; returns false (and changes nothing) when `key` is present.
  bool insert(std::string_view key, Rank rank);

  // The rank stored under exactly `key`, or kNoRank.
  Rank find(std::string_view key) const noexcept {
    const std::uint32_t k = entry_of(key);
    return k == 0 ? kNoRank : entries_[k - 1].rank;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // Bytes held by the table's buffers.
  std::size_t memory_bytes() const noexcept {
    return slots_.capacity() * sizeof(Slot) + entries_.capacity() * sizeof(Entry) +
           arena_.capacity();
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;  // entry index + 1; 0 marks a free slot
  };
  struct Entry {
    std::uint64_t offset;
    std::uint32_t length;
    Rank rank;
  };

  static std::uint32_t tag_of(std::uint64_t h) noexcept { return static_cast<std::uint32_t>(h); }
  std::size_t slot_of(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>(h >> shift_);
  }
  // Entry index + 1 of `key`, or 0 when absent.
  std::uint32_t entry_of(std::string_view key) const noexcept {
    if (entries_.empty()) {
      return 0;
    }
    const std::uint64_t h = hash_bytes(key);
    const std::uint32_t tag = tag_of(h);
    std::size_t i = slot_of(h);
    for (;;) {
      const Slot s = slots_[i];
      if (s.entry == 0) {
        return 0;
      }
      if (s.tag == tag) {
        const Entry& e = entries_[s.entry - 1];
        if (e.length == key.size() &&
            std::string_view(arena_.data() + e.offset, e.length) == key) {
          return s.entry;
        }
      }
      i = (i + 1) & mask_;
    }
  }
  void rehash(std::size_t slot_count);
  void place(std::uint64_t h, std::uint32_t entry_plus_one);

  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::string arena_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace druvo::bpe
