/*
 * Keeps a BytesRankTable's storage up to date. insert checks for the key, grows the slot array to
 * hold its load factor, packs short keys into the slot or appends long ones to the arena, and
 * places the slot by linear probing from the top bits of its hash. rehash rebuilds each occupied
 * slot's hash from its stored key. build_filter sets two bits per key, and any insert discards the
 * filter.
 */
#include "bpe/bytes_table.h"

#include <algorithm>
#include <bit>

#include "base/panic.h"

namespace druvo::bpe {

namespace {

// Slots for `count` keys at a load factor of at most one half, or three quarters.
std::size_t slots_for(std::size_t count, bool dense) {
  // Example: 100 keys want 200 slots, rounded up to 256; dense, they want 100 + 33 + 1 = 134, also
  // 256.
  std::size_t want = count < 4 ? 8 : dense ? count + count / 3 + 1 : count * 2;
  return std::bit_ceil(want);
}

}  // namespace

void BytesRankTable::reserve(std::size_t count) {
  if (slots_for(count, dense_) > slots_.size()) {
    rehash(slots_for(count, dense_));
  }
}

void BytesRankTable::allow_dense_load() { dense_ = true; }

std::string_view BytesRankTable::key_of(const Slot& s) const noexcept {
  if (s.length <= kInline) {
    return std::string_view(reinterpret_cast<const char*>(&s.key), s.length);
  }
  return std::string_view(arena_.data() + s.key, s.length);
}

void BytesRankTable::place(const Slot& slot, std::uint64_t h) {
  std::size_t i = index_of(h);
  // The load factor leaves free slots, so this probe always ends.
  while (slots_[i].length != kFree) {
    i = (i + 1) & mask_;
  }
  slots_[i] = slot;
}

void BytesRankTable::rehash(std::size_t slot_count) {
  auto old = std::move(slots_);
  slots_.assign(slot_count, Slot{});
  mask_ = slot_count - 1;
  // index_of takes the hash's top log2(slot_count) bits: 1024 slots give a shift of 54.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slot_count));
  for (const Slot& s : old) {
    if (s.length != kFree) {
      place(s, hash_of(key_of(s)));
    }
  }
}

void BytesRankTable::build_filter() {
  // About twelve bits per key before rounding: 1000 keys give 187 words, rounded up to 256.
  const std::size_t words = std::bit_ceil(std::max<std::size_t>(2, size_ * 12 / 64));
  filter_.assign(words, 0);
  filter_shift_ = 64 - static_cast<unsigned>(std::countr_zero(words));
  for (const Slot& s : slots_) {
    if (s.length == kFree) continue;
    const std::uint64_t h = hash_of(key_of(s));
    filter_[h >> filter_shift_] |= filter_bits(h);
  }
}

bool BytesRankTable::insert(std::string_view key, Rank rank) {
  static_assert(std::endian::native == std::endian::little);
  // The filter is dropped first because the new key would be missing from it, and later lookups
  // would wrongly rule that key out.
  filter_ = {};
  filter_shift_ = 64;
  if (slot_of_key(key) != nullptr) {
    return false;
  }
  // kFree marks a free slot, so no key may have that length.
  if (key.size() >= kFree) {
    panic("byte-string table is full");
  }
  if (slots_for(size_ + 1, dense_) > slots_.size()) {
    rehash(slots_for(size_ + 1, dense_));
  }
  Slot slot;
  slot.rank = rank;
  slot.length = static_cast<std::uint32_t>(key.size());
  if (key.size() <= kInline) {
    slot.key = pack(key.data(), key.size());
  } else {
    slot.key = arena_.size();
    arena_.append(key);
  }
  place(slot, hash_of(key));
  ++size_;
  return true;
}

}  // namespace druvo::bpe
