#include "bpe/bytes_table.h"

#include <bit>

#include "base/panic.h"

namespace druvo::bpe {

namespace {

// Slots for `count` keys at a load factor of at most one half.
std::size_t slots_for(std::size_t count) {
  std::size_t want = count < 4 ? 8 : count * 2;
  return std::bit_ceil(want);
}

}  // namespace

void BytesRankTable::reserve(std::size_t count) {
  entries_.reserve(count);
  if (slots_for(count) > slots_.size()) {
    rehash(slots_for(count));
  }
}

void BytesRankTable::place(std::uint64_t h, std::uint32_t entry_plus_one) {
  std::size_t i = slot_of(h);
  while (slots_[i].entry != 0) {
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{tag_of(h), entry_plus_one};
}

void BytesRankTable::rehash(std::size_t slot_count) {
  slots_.assign(slot_count, Slot{});
  mask_ = slot_count - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slot_count));
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const Entry& e = entries_[k];
    place(hash_bytes(std::string_view(arena_.data() + e.offset, e.length)),
          static_cast<std::uint32_t>(k + 1));
  }
}

bool BytesRankTable::insert(std::string_view key, Rank rank) {
  if (entry_of(key) != 0) {
    return false;
  }
  if (entries_.size() >= 0xFFFFFFFEu || key.size() > 0xFFFFFFFFu) {
    panic("byte-string table is full");
  }
  if (slots_for(entries_.size() + 1) > slots_.size()) {
    rehash(slots_for(entries_.size() + 1));
  }
  entries_.push_back(Entry{arena_.size(), static_cast<std::uint32_t>(key.size()), rank});
  arena_.append(key);
  place(hash_bytes(key), static_cast<std::uint32_t>(entries_.size()));
  return true;
}

}  // namespace druvo::bpe
