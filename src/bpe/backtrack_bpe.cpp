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
  std::vector<Rank> longest_prefix;
  bpe.matcher_ = TokenTrie::build(own, &longest_prefix);
  bpe.info_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<Rank>(i);
    // The spine signatures are made once every merge is known; until then they let
    // nothing pass as apart.
    const std::uint64_t length = std::min(bpe.token_len(t), kLongToken);
    const std::uint64_t prefix_length =
        longest_prefix[t] == kNoRank ? 0 : std::min(bpe.token_len(longest_prefix[t]), kLongToken);
    bpe.info_[t] = TokenInfo{t, t, longest_prefix[t], 0, 0, (length << 56) | kSpineBits,
                             (prefix_length << 56) | kSpineBits};
  }

  // How each token is formed: the first split, from the longest prefix down, whose two
  // parts are lower tokens that byte-pair encoding may place side by side. The right part
  // is found by its exact bytes; of two equal tokens the first one is found. The pair
  // test reads only the merges stored so far, those of the lower tokens.
  bpe.pair_merge_.reserve(n);
  // Most pairs asked about are no merge. Besides the tokens' signatures, a small filter
  // of the merges answers most of those questions without reading the merge table.
  bpe.pair_filter_ = detail::PairFilter(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<Rank>(i);
    bool merged = false;
    for (Rank a = longest_prefix[t]; a != kNoRank; a = longest_prefix[a]) {
      if (a >= t) {
        continue;
      }
      const Rank b = exact(bpe, own[t].substr(bpe.token_len(a)));
      if (b < t && bpe.pair_is_valid(a, b)) {
        bpe.add_merge(a, b, t);
        merged = true;
        break;
      }
    }
    // Of equal tokens only the first is found by its bytes; the others are never given.
    if (!merged && own[t].size() >= 2 && exact(bpe, own[t]) == t) {
      bpe.every_token_is_merged_ = false;
      const auto first = static_cast<unsigned char>(own[t][0]);
      bpe.unmerged_first_bytes_[first >> 6] |= std::uint64_t{1} << (first & 63);
    }
  }
  // The spine signatures, from lower tokens up: a token's parts rank below it.
  for (std::size_t i = 0; i < n; ++i) {
    bpe.info_[i].right_spine_partners_and_length &= ~kSpineBits;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<Rank>(i);
    const TokenInfo& ti = bpe.info_[t];
    if (ti.right != t) {
      bpe.info_[ti.left].right_spine_partners_and_length |= std::uint64_t{1} << spine_bit(ti.right);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<Rank>(i);
    TokenInfo& ti = bpe.info_[t];
    ti.left_spine_members_and_prefix_length =
        (ti.left_spine_members_and_prefix_length & ~kSpineBits) | (std::uint64_t{1} << spine_bit(t));
    if (ti.right != t) {
      ti.right_spine_partners_and_length |= bpe.info_[ti.right].right_spine_partners_and_length & kSpineBits;
      ti.left_spine_members_and_prefix_length |= bpe.info_[ti.left].left_spine_members_and_prefix_length & kSpineBits;
    }
  }
  return bpe;
}

void BacktrackBpe::add_merge(Rank a, Rank b, Rank t) {
  pair_merge_.insert(a, b, t);
  pair_filter_.add(a, b);
  info_[a].right_partners |= static_cast<std::uint16_t>(1u << right_bit(b));
  info_[b].left_partners |= static_cast<std::uint16_t>(1u << left_bit(a));
  info_[t].left = a;
  info_[t].right = b;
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
  if (pair_merge_.empty()) {
    return true;
  }
  // Down the right parts of a and the left parts of b, the higher-ranked side first: the
  // boundary falls when a pair across it merges before the token it was taken from.
  Rank limit = kNoRank;
  const TokenInfo* ia = &info_[a];
  const TokenInfo* ib = &info_[b];
  for (;;) {
    // Every pair still to be asked about lies on these two spines.
    if (spines_apart(*ia, *ib)) {
      return true;
    }
    if (may_merge(a, *ia, b, *ib)) {
      const Rank merged = find_merge(a, b);
      if (merged != kNoRank && merged < limit) {
        return false;
      }
    }
    const bool a_splits = ia->right != a;
    const bool b_splits = ib->left != b;
    if (a_splits && (a > b || !b_splits)) {
      limit = a;
      a = ia->right;
      ia = &info_[a];
    } else if (b_splits) {
      limit = b + 1;
      b = ib->left;
      ib = &info_[b];
    } else {
      return true;
    }
  }
}

std::expected<void, NoEncodingError> BacktrackBpe::encode(std::string_view piece,
                                                          std::vector<Rank>& out) const {
  if (encode_by_units(piece, out)) {
    return {};
  }
  return encode_by_backtracking(piece, out);
}

void BacktrackBpe::enable_char_units() { units_ = CharUnitMerge::build(*this); }

bool BacktrackBpe::encode_by_units(std::string_view piece, std::vector<Rank>& out) const {
  // The merge of units knows only tokens formed by merges, as does this encoder wherever no
  // other token may occur.
  return units_.enabled() && !may_hold_unmerged(piece) && units_.encode(*this, piece, out);
}

std::expected<void, NoEncodingError> BacktrackBpe::encode_by_backtracking(std::string_view piece,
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
  // The candidate and its length; the trie gives both.
  std::size_t len = 0;
  // The pair test reads the candidate's entry first thing: its load starts as soon as
  // the walk meets the token.
  const auto load_info = [this](Rank t) { __builtin_prefetch(&info_[t]); };
  Rank candidate = matcher_.longest_prefix(piece, len, load_info);
  while (pos < m) {
    bool placed = false;
    while (candidate != kNoRank) {
      const std::size_t end = pos + len;
      if (!dead.test(end) && (out.size() == base || pair_is_valid(out.back(), candidate))) {
        out.push_back(candidate);
        pos = end;
        candidate = matcher_.longest_prefix(piece.substr(pos), len, load_info);
        placed = true;
        break;
      }
      const TokenInfo& it = info_[candidate];
      if (it.longest_prefix != kNoRank) {
        len = it.prefix_length() != kLongToken ? it.prefix_length() : token_len(it.longest_prefix);
      }
      candidate = it.longest_prefix;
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
    len = length_of(info_[candidate], candidate);
    pos -= len;
  }
  return {};
}

std::size_t BacktrackBpe::memory_bytes() const noexcept {
  return token_bytes_.capacity() + token_offsets_.capacity() * sizeof(std::uint32_t) +
         info_.capacity() * sizeof(TokenInfo) +
         pair_merge_.memory_bytes() + pair_filter_.memory_bytes() + matcher_.memory_bytes() + units_.memory_bytes();
}

std::string BacktrackBpe::debug() const {
  return fmt::format("BacktrackBpe(tokens={})", token_count());
}

}  // namespace druvo::bpe
