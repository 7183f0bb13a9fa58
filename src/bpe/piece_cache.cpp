#include "bpe/piece_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bpe/rank_output.h"

namespace druvo::bpe {

PieceCache::PieceCache(std::size_t entries)
    : entries_(std::bit_ceil(std::max<std::size_t>(entries, 2))),
      shift_(64 - static_cast<unsigned>(std::countr_zero(entries_.size()))) {}

bool PieceCache::find(std::string_view piece, std::uint64_t hash, std::vector<Rank>& out) const noexcept {
  const Entry& e = entry_of(hash);
  const std::uint64_t head = e.head.load(std::memory_order_acquire);
  const std::uint64_t meta = meta_of(piece.size(), 0, hash);
  // Even version, same length and tag (the count is compared below).
  constexpr std::uint64_t kLenAndTag = 0xFFFF00FF00000001ull;
  if ((head & kLenAndTag) != meta) return false;
  const std::size_t count = (head >> 40) & 0xFF;
  if (!fits(piece.size(), count)) return false;
  std::uint64_t words[kPayloadWords];
  const std::size_t used = (4 * count + piece.size() + 7) / 8;
  for (std::size_t i = 0; i < used; ++i) words[i] = e.payload[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (e.head.load(std::memory_order_relaxed) != head) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  if (std::memcmp(bytes + 4 * count, piece.data(), piece.size()) != 0) return false;
  grow_for(out, count);
  const std::size_t size = out.size();
  out.resize(size + count);
  std::memcpy(out.data() + size, bytes, 4 * count);
  return true;
}

void PieceCache::insert(std::string_view piece, std::uint64_t hash, std::span<const Rank> ranks) noexcept {
  const std::size_t count = ranks.size();
  if (!fits(piece.size(), count)) return;
  Entry& e = entry_of(hash);
  std::uint64_t head = e.head.load(std::memory_order_relaxed);
  if (head & 1) return;
  // Claim the entry: odd version, contents unchanged.
  if (!e.head.compare_exchange_strong(head, head + 1, std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_release);
  std::uint64_t words[kPayloadWords] = {};
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  std::memcpy(bytes, ranks.data(), 4 * count);
  std::memcpy(bytes + 4 * count, piece.data(), piece.size());
  const std::size_t used = (4 * count + piece.size() + 7) / 8;
  for (std::size_t i = 0; i < used; ++i) e.payload[i].store(words[i], std::memory_order_relaxed);
  const std::uint64_t version = (head + 2) & 0xFFFFFFFFu;
  e.head.store(meta_of(piece.size(), count, hash) | version, std::memory_order_release);
}

}  // namespace druvo::bpe
