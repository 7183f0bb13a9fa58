#include "bpe/piece_cache.h"

#include <algorithm>
#include <bit>

#include "bpe/rank_output.h"

namespace druvo::bpe {

namespace {

// A table holds at least one whole bucket of `ways` entries.
std::size_t table_size(std::size_t entries, std::size_t ways) { return std::bit_ceil(std::max(entries, ways)); }

unsigned shift_for(std::size_t entries) { return 64 - static_cast<unsigned>(std::countr_zero(entries)); }

// The bytes of `piece` zero-padded to whole words, in `words`; returns their number.
std::size_t key_words(std::string_view piece, std::uint64_t* words) noexcept {
  const std::size_t n = (piece.size() + 7) / 8;
  words[n - 1] = 0;
  std::memcpy(words, piece.data(), piece.size());
  return n;
}

}  // namespace

PieceCache::PieceCache(std::size_t short_entries, std::size_t long_entries)
    : short_table_(table_size(short_entries, kShortWays)),
      short_tags_(short_table_.size()),
      long_heads_(table_size(long_entries, kLongWays)),
      long_table_(table_size(long_entries, kLongWays)),
      short_count_(short_table_.size()),
      long_count_(long_table_.size()),
      short_shift_(shift_for(short_table_.size())),
      long_shift_(shift_for(long_table_.size())) {}

PieceCache::ShortBucket PieceCache::short_bucket(std::uint64_t hash) const noexcept {
  const std::size_t index = hash >> short_shift_;
  const std::size_t first = index & ~(kShortWays - 1);
  return ShortBucket{&short_table_[first], index & (kShortWays - 1), &short_tags_[first]};
}

PieceCache::LongBucket PieceCache::long_bucket(std::uint64_t hash) const noexcept {
  const std::size_t index = hash >> long_shift_;
  const std::size_t first = index & ~(kLongWays - 1);
  return LongBucket{&long_heads_[first], &long_table_[first], index & (kLongWays - 1)};
}

template <class Bucket>
std::size_t PieceCache::read(const Bucket& bucket, std::string_view piece, std::uint64_t hash, Rank* dst) noexcept {
  constexpr std::size_t kWords = Bucket::kWords;
  if (piece.empty() || piece.size() > 8 * (kWords - 1)) return 0;
  if (!bucket.may_hold(hash)) return 0;
  const std::uint64_t meta = meta_of(piece.size(), hash);
  std::uint64_t key[kWords];
  const std::size_t kw = key_words(piece, key);
  for (std::size_t i = 0; i < Bucket::kWays; ++i) {
    const std::size_t way = bucket.preferred ^ i;
    const std::atomic<std::uint64_t>& h = bucket.head(way);
    const std::uint64_t head = h.load(std::memory_order_acquire);
    if ((head & kLenTagAndBusy) != meta) continue;
    const std::size_t count = count_of(head);
    if (kw + (count + 1) / 2 > kWords) continue;
    const std::atomic<std::uint64_t>* words = bucket.words(way);
    bool same = true;
    for (std::size_t i = 0; i < kw && same; ++i) same = words[i].load(std::memory_order_relaxed) == key[i];
    if (!same) continue;
    for (std::size_t i = 0; i < (count + 1) / 2; ++i) store8(dst + 2 * i, words[kw + i].load(std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (h.load(std::memory_order_relaxed) != head) return 0;
    return count;
  }
  return 0;
}

std::size_t PieceCache::find_short_into(std::string_view piece, std::uint64_t hash, Rank* dst) const noexcept {
  return read(short_bucket(hash), piece, hash, dst);
}

std::size_t PieceCache::find_long_into(std::string_view piece, std::uint64_t hash, Rank* dst) const noexcept {
  const LongBucket bucket = long_bucket(hash);
  // Most pieces sit in their preferred entry: its lines (the piece's bytes and about as
  // many bytes of ranks) are asked for before the bucket's heads are read, so that the two
  // reads from memory overlap.
  const char* payload = reinterpret_cast<const char*>(bucket.payloads + bucket.preferred);
  const std::size_t lines = std::min<std::size_t>((2 * piece.size() + 63) / 64, sizeof(LongPayload) / 64);
  for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(payload + 64 * i);
  return read(bucket, piece, hash, dst);
}

bool PieceCache::find(std::string_view piece, std::uint64_t hash, std::vector<Rank>& out) const {
  Rank ranks[kMaxWritten];
  const std::size_t count = find_into(piece, hash, ranks);
  if (count == 0) return false;
  grow_for(out, count);
  out.insert(out.end(), ranks, ranks + count);
  return true;
}

template <class Bucket>
void PieceCache::write(const Bucket& bucket, std::string_view piece, std::uint64_t hash,
                       std::span<const Rank> ranks) noexcept {
  constexpr std::size_t kWays = Bucket::kWays;
  const std::uint64_t meta = meta_of(piece.size(), hash);
  // The entry that holds the same piece (or one with its length and tag), else the first
  // free one in the order lookups take, else the preferred one. Of a short bucket only the
  // heads of the entries whose tag is the piece's are read.
  std::size_t target = kWays;
  for (std::size_t way = 0; way < kWays && target == kWays; ++way) {
    if (bucket.may_hold_at(way, hash) && (bucket.head(way).load(std::memory_order_relaxed) & kLenAndTag) == meta) {
      target = way;
    }
  }
  for (std::size_t i = 0; i < kWays && target == kWays; ++i) {
    if (bucket.is_free(bucket.preferred ^ i)) target = bucket.preferred ^ i;
  }
  if (target == kWays) target = bucket.preferred;
  std::atomic<std::uint64_t>& h = bucket.head(target);
  std::uint64_t head = h.load(std::memory_order_relaxed);
  if (head & 1) return;
  // Claim the entry: odd version, contents unchanged.
  if (!h.compare_exchange_strong(head, head + 1, std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_release);
  std::uint64_t words[Bucket::kWords] = {};
  const std::size_t kw = key_words(piece, words);
  std::memcpy(words + kw, ranks.data(), 4 * ranks.size());
  const std::size_t used = kw + (ranks.size() + 1) / 2;
  std::atomic<std::uint64_t>* dst = bucket.words(target);
  for (std::size_t i = 0; i < used; ++i) dst[i].store(words[i], std::memory_order_relaxed);
  const std::uint64_t version = (head + 2) & 0xFFFFFFFFu;
  h.store(meta | (std::uint64_t{ranks.size()} << 40) | version, std::memory_order_release);
  bucket.filled(target, hash);
}

void PieceCache::insert(std::string_view piece, std::uint64_t hash, std::span<const Rank> ranks) noexcept {
  if (!fits(piece.size(), ranks.size())) return;
  if (piece.size() <= kShortPiece) {
    write(short_bucket(hash), piece, hash, ranks);
  } else {
    write(long_bucket(hash), piece, hash, ranks);
  }
}

}  // namespace druvo::bpe
