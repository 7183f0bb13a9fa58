#pragma once
// Bitfield: one bit per byte offset of a piece, in (n + 64) / 64 words of 64 bits; bit p
// is bit p % 64 of word p / 64. Neighbour searches scan word by word.
#include <bit>
#include <cstdint>
#include <vector>

namespace druvo::bpe {

class Bitfield {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // Bits for offsets 0..n, all set or all clear.
  Bitfield(std::uint64_t n, bool set) : words_((n + 64) / 64, set ? ~std::uint64_t{0} : 0) {}

  bool test(std::uint64_t p) const noexcept { return (words_[p >> 6] >> (p & 63)) & 1u; }
  void set(std::uint64_t p) noexcept { words_[p >> 6] |= std::uint64_t{1} << (p & 63); }
  void clear(std::uint64_t p) noexcept { words_[p >> 6] &= ~(std::uint64_t{1} << (p & 63)); }

  // The lowest set bit above p, or kNone.
  std::uint64_t next_after(std::uint64_t p) const noexcept {
    std::uint64_t q = p + 1;
    std::size_t w = q >> 6;
    if (w >= words_.size()) {
      return kNone;
    }
    std::uint64_t bits = words_[w] & (~std::uint64_t{0} << (q & 63));
    while (bits == 0) {
      if (++w == words_.size()) {
        return kNone;
      }
      bits = words_[w];
    }
    return (static_cast<std::uint64_t>(w) << 6) + std::countr_zero(bits);
  }

  // The highest set bit below p, or kNone.
  std::uint64_t prev_before(std::uint64_t p) const noexcept {
    if (p == 0) {
      return kNone;
    }
    std::uint64_t q = p - 1;
    std::size_t w = q >> 6;
    std::uint64_t bits = words_[w] & (~std::uint64_t{0} >> (63 - (q & 63)));
    while (bits == 0) {
      if (w == 0) {
        return kNone;
      }
      bits = words_[--w];
    }
    return (static_cast<std::uint64_t>(w) << 6) + 63 - std::countl_zero(bits);
  }

  std::size_t word_count() const noexcept { return words_.size(); }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace druvo::bpe
