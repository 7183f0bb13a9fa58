#include "bpe/piece_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bpe/rank_output.h"

namespace druvo::bpe {

namespace {

// The bits of an entry's head compared on lookup: the version's low bit (odd while being
// written), the length and the tag.
constexpr std::uint64_t kLenAndTag = 0xFFFF00FF00000001ull;
constexpr std::uint64_t kLenAndTagOnly = 0xFFFF00FF00000000ull;

template <class T>
T load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the n bytes at a and b are equal (n >= 1), by a few overlapping loads.
bool same_bytes(const unsigned char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
           load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8) &&
           (n <= 16 || std::memcmp(a + 8, b + 8, n - 16) == 0);
  }
  if (n >= 4) {
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  }
  return a[0] == static_cast<unsigned char>(b[0]) && a[n / 2] == static_cast<unsigned char>(b[n / 2]) &&
         a[n - 1] == static_cast<unsigned char>(b[n - 1]);
}

}  // namespace

PieceCache::PieceCache(std::size_t entries)
    : entries_(std::bit_ceil(std::max<std::size_t>(entries, 2))),
      shift_(64 - static_cast<unsigned>(std::countr_zero(entries_.size()))) {}

bool PieceCache::read(const Entry& e, std::string_view piece, std::uint64_t meta, std::vector<Rank>& out) noexcept {
  const std::uint64_t head = e.head.load(std::memory_order_acquire);
  if ((head & kLenAndTag) != meta) return false;
  const std::size_t count = (head >> 40) & 0xFF;
  if (!fits(piece.size(), count)) return false;
  std::uint64_t words[kPayloadWords];
  const std::size_t used = (4 * count + piece.size() + 7) / 8;
  for (std::size_t i = 0; i < used; ++i) words[i] = e.payload[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (e.head.load(std::memory_order_relaxed) != head) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  if (!same_bytes(bytes + 4 * count, piece.data(), piece.size())) return false;
  grow_for(out, count);
  const std::size_t size = out.size();
  out.resize(size + count);
  std::memcpy(out.data() + size, bytes, 4 * count);
  return true;
}

bool PieceCache::find(std::string_view piece, std::uint64_t hash, std::vector<Rank>& out) const noexcept {
  const std::uint64_t meta = meta_of(piece.size(), 0, hash);
  const Entry& second = entries_[second_of(hash)];
  __builtin_prefetch(&second);
  return read(entries_[first_of(hash)], piece, meta, out) || read(second, piece, meta, out);
}

bool PieceCache::free_or_same(const Entry& e, std::uint64_t meta) noexcept {
  const std::uint64_t head = e.head.load(std::memory_order_relaxed);
  return (head & 0xFF00000000ull) == 0 || (head & kLenAndTagOnly) == (meta & kLenAndTagOnly);
}

void PieceCache::write(Entry& e, std::string_view piece, std::uint64_t meta, std::span<const Rank> ranks) noexcept {
  const std::size_t count = ranks.size();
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
  e.head.store(meta | (std::uint64_t{count} << 40) | version, std::memory_order_release);
}

void PieceCache::insert(std::string_view piece, std::uint64_t hash, std::span<const Rank> ranks) noexcept {
  if (!fits(piece.size(), ranks.size())) return;
  const std::uint64_t meta = meta_of(piece.size(), 0, hash);
  Entry& first = entries_[first_of(hash)];
  Entry& second = entries_[second_of(hash)];
  if (free_or_same(first, meta)) {
    write(first, piece, meta, ranks);
  } else if (free_or_same(second, meta)) {
    write(second, piece, meta, ranks);
  } else {
    // Both hold other pieces: displace one of them, chosen by a bit of the hash.
    write((hash >> 48) & 1 ? second : first, piece, meta, ranks);
  }
}

}  // namespace druvo::bpe
