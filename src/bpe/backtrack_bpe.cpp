#include "bpe/backtrack_bpe.h"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "base/panic.h"

namespace druvo::bpe {

std::string NoEncodingError::to_text() const {
  if (offset < piece_len) {
    return fmt::format("no token starts at byte {} of a piece of {} bytes", offset, piece_len);
  }
  return fmt::format("no token sequence encodes a piece of {} bytes", piece_len);
}

namespace {

// The offsets of a piece known to be dead ends, one bit each. Nearly every piece is
// shorter than kInlineBits bytes and keeps its bits on the stack.
class DeadEnds {
 public:
  explicit DeadEnds(std::size_t n) {
    if (n >= kInlineBits) {
      heap_.assign(n / 64 + 1, 0);
      words_ = heap_.data();
    }
  }
  DeadEnds(const DeadEnds&) = delete;
  DeadEnds& operator=(const DeadEnds&) = delete;

  bool test(std::size_t p) const noexcept { return (words_[p >> 6] >> (p & 63)) & 1u; }
  void set(std::size_t p) noexcept { words_[p >> 6] |= std::uint64_t{1} << (p & 63); }

 private:
  static constexpr std::size_t kInlineBits = 512;
  std::array<std::uint64_t, kInlineBits / 64> inline_{};
  std::vector<std::uint64_t> heap_;
  std::uint64_t* words_ = inline_.data();
};

}  // namespace

BacktrackBpe BacktrackBpe::from_tokens(std::span<const std::string> tokens) {
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  return from_tokens(std::span<const std::string_view>(views));
}

BacktrackBpe BacktrackBpe::from_tokens(std::span<const std::string_view> tokens) {
  return build(tokens, [](const BacktrackBpe& bpe, std::string_view bytes) { return bpe.matcher_.exact(bytes); });
}

BacktrackBpe BacktrackBpe::from_tokens(std::span<const std::string_view> tokens, const RankMap& ranks) {
  return build(tokens, [&ranks](const BacktrackBpe&, std::string_view bytes) { return ranks.rank_of(bytes); });
}

template <class Exact>
BacktrackBpe BacktrackBpe::build(std::span<const std::string_view> tokens, Exact&& exact) {
  const std::size_t n = tokens.size();
  std::size_t total = 0;
  for (const auto& t : tokens) {
    total += t.size();
  }
  if (n >= kNoRank || total > 0xFFFFFFFFu) {
    panic(fmt::format("failed to build AhoCorasick: {} tokens of {} bytes exceed the "
                      "matcher's 32-bit limits",
                      n, total));
  }

  BacktrackBpe bpe;
  bpe.token_bytes_.reserve(total);
  bpe.token_offsets_.reserve(n + 1);
  bpe.token_offsets_.push_back(0);
  for (const auto& t : tokens) {
    bpe.token_bytes_.append(t);
    bpe.token_offsets_.push_back(static_cast<std::uint32_t>(bpe.token_bytes_.size()));
  }
  // From here on the tokens are read from the encoder's own copy, which lies in one
  // place in rank order.
  std::vector<std::string_view> own(n);
  for (std::size_t t = 0; t < n; ++t) {
    own[t] = bpe.token(static_cast<Rank>(t));
  }

  // The trie, and with it the longest proper prefix of every token that is a token.
  bpe.matcher_ = TokenTrie::build(own, &bpe.longest_prefix_);

  // How each token is formed: the first split, from the longest prefix down, whose two
  // parts are lower tokens that byte-pair encoding may place side by side. The right part
  // is found by its exact bytes; of two equal tokens the first one is found.
  bpe.merge_parts_.resize(n);
  bpe.pair_merge_.reserve(n);
  // Most pairs asked about while building are no merge. A small filter of the merges
  // stored so far answers most of those questions without reading the merge table.
  bpe.pair_filter_ = detail::PairFilter(n);
  const auto find = [&bpe](Rank x, Rank y) { return bpe.pair_merge(x, y); };
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<Rank>(i);
    bpe.merge_parts_[t] = Parts{t, t};
    for (Rank a = bpe.longest_prefix_[t]; a != kNoRank; a = bpe.longest_prefix_[a]) {
      if (a >= t) {
        continue;
      }
      const Rank b = exact(bpe, own[t].substr(bpe.token_len(a)));
      if (b < t && bpe.pair_is_valid_with(a, b, find)) {
        bpe.pair_merge_.insert(a, b, t);
        bpe.pair_filter_.add(a, b);
        bpe.merge_parts_[t] = Parts{a, b};
        break;
      }
    }
  }
  return bpe;
}

std::optional<BacktrackBpe> BacktrackBpe::from_encoder(const EncoderMap& encoder) {
  std::vector<std::string_view> tokens(encoder.size());
  std::vector<bool> seen(encoder.size(), false);
  for (const auto& [bytes, rank] : encoder) {
    if (rank >= tokens.size() || seen[rank]) {
      return std::nullopt;
    }
    seen[rank] = true;
    tokens[rank] = bytes;
  }
  return from_tokens(std::span<const std::string_view>(tokens));
}

bool BacktrackBpe::pair_is_valid(Rank a, Rank b) const noexcept {
  return pair_is_valid_with(a, b, [this](Rank x, Rank y) { return pair_merge(x, y); });
}

template <class Find>
bool BacktrackBpe::pair_is_valid_with(Rank a, Rank b, Find&& find) const noexcept {
  if (pair_merge_.empty()) {
    return true;
  }
  Rank limit = kNoRank;
  for (;;) {
    const Rank merged = find(a, b);
    if (merged != kNoRank && merged < limit) {
      return false;
    }
    if (a > b) {
      if (merge_parts_[a].right != a) {
        limit = a;
        a = merge_parts_[a].right;
      } else if (merge_parts_[b].left != b) {
        limit = b + 1;
        b = merge_parts_[b].left;
      } else {
        return true;
      }
    } else {
      if (merge_parts_[b].left != b) {
        limit = b + 1;
        b = merge_parts_[b].left;
      } else if (merge_parts_[a].right != a) {
        limit = a;
        a = merge_parts_[a].right;
      } else {
        return true;
      }
    }
  }
}

std::expected<void, NoEncodingError> BacktrackBpe::encode(std::string_view piece,
                                                          std::vector<Rank>& out) const {
  const std::size_t m = piece.size();
  if (m == 0) {
    return {};
  }
  // The tokens placed so far sit at the end of `out`, from `base` on: the stack that a
  // dead end pops.
  const std::size_t base = out.size();
  DeadEnds dead(m + 1);
  std::size_t pos = 0;
  Rank candidate = longest_match(piece);
  while (pos < m) {
    bool placed = false;
    while (candidate != kNoRank) {
      const std::size_t end = pos + token_len(candidate);
      if (!dead.test(end) && (out.size() == base || pair_is_valid(out.back(), candidate))) {
        out.push_back(candidate);
        pos = end;
        candidate = longest_match(piece.substr(pos));
        placed = true;
        break;
      }
      candidate = longest_prefix_[candidate];
    }
    if (placed) {
      continue;
    }
    // Nothing fits at pos: no token sequence continues from here.
    dead.set(pos);
    if (out.size() == base) {
      std::size_t offset = 0;
      while (offset < m && longest_match(piece.substr(offset)) != kNoRank) {
        ++offset;
      }
      return std::unexpected(NoEncodingError{m, offset});
    }
    candidate = out.back();
    out.pop_back();
    pos -= token_len(candidate);
  }
  return {};
}

std::size_t BacktrackBpe::memory_bytes() const noexcept {
  return token_bytes_.capacity() + token_offsets_.capacity() * sizeof(std::uint32_t) +
         longest_prefix_.capacity() * sizeof(Rank) + merge_parts_.capacity() * sizeof(Parts) +
         pair_merge_.memory_bytes() + pair_filter_.memory_bytes() + matcher_.memory_bytes();
}

std::string BacktrackBpe::debug() const {
  return fmt::format("BacktrackBpe(tokens={})", token_count());
}

}  // namespace druvo::bpe
