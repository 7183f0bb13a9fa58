#include "bpe/char_units.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bpe/backtrack_bpe.h"

namespace druvo::bpe {

namespace {

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0u) == 0x80u; }
// A lead byte of a three-byte character.
bool is_lead3(unsigned char b) noexcept { return (b & 0xF0u) == 0xE0u; }
// The lead byte of a character from U+4000 to U+9FFF: CJK ideographs, most of Chinese text.
// Words of Chinese are short tokens, of one or two characters, so that a piece takes few
// merges of its units. Words of kana and Hangul are long tokens, of many characters each,
// which the backtracking walk takes in one step down its trie where the merge of units
// makes a merge per character (measured: the merge of units is the faster on runs of Han
// characters, up to a third, and the slower on kana and Hangul, up to half): such a piece
// goes the long way.
bool is_han_lead(unsigned char b) noexcept { return b >= 0xE4u && b <= 0xE9u; }
// A byte that can end a unit: ASCII or a continuation byte.
bool is_unit_end(unsigned char b) noexcept { return b < 0x80u || is_continuation(b); }

// Table places. A byte that ends a unit: ASCII bytes 0-127, continuation bytes 128-191.
constexpr std::size_t kUnitEnds = 192;
std::size_t unit_end_index(unsigned char b) noexcept { return b < 0x80u ? b : 128u + (b & 63u); }
std::size_t lead_index(unsigned char b) noexcept { return b & 15u; }
std::size_t continuation_index(unsigned char b) noexcept { return b & 63u; }

void lower(std::vector<Rank>& table, std::size_t at, Rank rank) noexcept { table[at] = std::min(table[at], rank); }

// What a token (or a merged run of units) is made of: whole units of which at least one
// is a three-byte character (a word), only ASCII bytes, or anything else.
constexpr std::uint8_t kBroken = 0;
constexpr std::uint8_t kWord = 1;
constexpr std::uint8_t kAscii = 2;

std::uint8_t kind_of(std::string_view token) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(token.data());
  const std::size_t len = token.size();
  if (len == 0) return kBroken;
  bool wide = false;
  for (std::size_t i = 0; i < len;) {
    if (u[i] < 0x80u) {
      ++i;
      continue;
    }
    if (!is_lead3(u[i]) || len - i < 3 || !is_continuation(u[i + 1]) || !is_continuation(u[i + 2])) return kBroken;
    wide = true;
    i += 3;
  }
  return wide ? kWord : kAscii;
}

// The kind of the merge of two runs.
std::uint8_t merged_kind(std::uint8_t a, std::uint8_t b) noexcept {
  if (a == kBroken || b == kBroken) return kBroken;
  return a == kWord || b == kWord ? kWord : kAscii;
}

}  // namespace

// The ranks that a three-byte character's parts live until (see the header).
struct CharUnitMerge::Exposure {
  Rank last_byte;   // its last byte, alone
  Rank last_pair;   // its last two bytes as one token; kNoRank: never a part
  Rank first_byte;  // its first byte, alone
  Rank first_pair;  // its first two bytes as one token; kNoRank: never a part
};

// What a character's first word says: the character's token, the rank of its first merge
// and whether that merge takes its first two bytes.
struct CharUnitMerge::Character {
  Rank token;
  Rank first_merge;
  bool merges_lead_first;

  Rank inner() const noexcept { return std::max(token, first_merge); }
  Exposure exposure() const noexcept {
    if (merges_lead_first) return Exposure{inner(), kNoRank, first_merge, token};
    return Exposure{first_merge, token, inner(), kNoRank};
  }
};

CharUnitMerge::Character CharUnitMerge::unpack(std::uint64_t word) noexcept {
  return Character{static_cast<Rank>(word), static_cast<Rank>((word >> 32) & 0x7FFFFFFFu), (word >> 63) != 0};
}

CharUnitMerge CharUnitMerge::build(const BacktrackBpe& bpe) {
  CharUnitMerge m;
  m.byte_token_.assign(256, kNoRank);
  for (std::size_t b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const Rank t = bpe.longest_match(std::string_view(&byte, 1));
    if (t != kNoRank && bpe.token_len(t) == 1) m.byte_token_[b] = t;
  }
  m.start_lead_.assign(64 * 16, kNoRank);
  m.start_ascii_.assign(64, kNoRank);
  m.start_pair_.assign(64 * 64, kNoRank);
  m.end_lead_.assign(kUnitEnds * 16, kNoRank);
  m.end_lead_pair_.assign(kUnitEnds * 16, kNoRank);
  m.start_lead_long_.assign(64 * 16, kNoRank);
  m.start_pair_long_.assign(64 * 64, kNoRank);
  m.end_lead_long_.assign(kUnitEnds * 16, kNoRank);
  m.end_lead_pair_long_.assign(kUnitEnds * 16, kNoRank);
  const std::size_t n = bpe.token_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view t = bpe.token(static_cast<Rank>(i));
    const std::size_t len = t.size();
    if (len < 2) continue;
    const auto* u = reinterpret_cast<const unsigned char*>(t.data());
    const auto rank = static_cast<Rank>(i);
    if (is_continuation(u[0])) {
      if (is_lead3(u[1])) {
        const std::size_t at = continuation_index(u[0]) * 16 + lead_index(u[1]);
        lower(m.start_lead_, at, rank);
        // A byte, a whole character and at least one byte more.
        if (len >= 5) lower(m.start_lead_long_, at, rank);
      } else if (u[1] < 0x80u) {
        lower(m.start_ascii_, continuation_index(u[0]), rank);
      } else if (is_continuation(u[1]) && len >= 3 && !is_continuation(u[2])) {
        const std::size_t at = continuation_index(u[0]) * 64 + continuation_index(u[1]);
        lower(m.start_pair_, at, rank);
        if (len >= 6) lower(m.start_pair_long_, at, rank);
      }
    }
    // Before the edge, a whole unit and at least one byte more: two bytes when the unit
    // is ASCII, four when it is a character.
    if (is_lead3(u[len - 1]) && is_unit_end(u[len - 2])) {
      const std::size_t at = unit_end_index(u[len - 2]) * 16 + lead_index(u[len - 1]);
      lower(m.end_lead_, at, rank);
      if (len >= (u[len - 2] < 0x80u ? 3u : 5u)) lower(m.end_lead_long_, at, rank);
    }
    if (len >= 3 && is_continuation(u[len - 1]) && is_lead3(u[len - 2]) && is_unit_end(u[len - 3])) {
      const std::size_t at = unit_end_index(u[len - 3]) * 16 + lead_index(u[len - 2]);
      lower(m.end_lead_pair_, at, rank);
      if (len >= (u[len - 3] < 0x80u ? 4u : 6u)) lower(m.end_lead_pair_long_, at, rank);
    }
  }
  // Which tokens are made of whole units, and which of those hold a character.
  std::vector<std::uint8_t> kinds(n, kBroken);
  std::size_t words = 0;
  for (std::size_t i = 0; i < n; ++i) {
    kinds[i] = kind_of(bpe.token(static_cast<Rank>(i)));
    words += kinds[i] == kWord ? 1 : 0;
  }
  // Every such merge forms a token made of whole units with a character: at most `words`.
  m.word_merges_.reserve(words);
  m.word_filter_ = detail::PairFilter(words);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<Rank>(i);
    const BacktrackBpe::Parts parts = bpe.merge_parts(t);
    if (parts.left == t) continue;
    const std::uint8_t left = kinds[parts.left];
    const std::uint8_t right = kinds[parts.right];
    if (left != kBroken && right != kBroken && (left == kWord || right == kWord)) {
      m.word_merges_.insert(parts.left, parts.right, t);
      m.word_filter_.add(parts.left, parts.right);
    }
  }
  m.characters_ = decltype(m.characters_)(std::size_t{2} << 16);
  m.built_ = true;
  return m;
}

CharUnitMerge::Known CharUnitMerge::character(const BacktrackBpe& bpe, const unsigned char* c) const noexcept {
  const std::size_t code = (std::size_t{c[0] & 15u} << 12) | (std::size_t{c[1] & 63u} << 6) | (c[2] & 63u);
  std::atomic<std::uint64_t>* slot = &characters_[2 * code];
  if (const std::uint64_t known = slot[0].load(std::memory_order_acquire)) {
    return Known{known, static_cast<std::uint32_t>(slot[1].load(std::memory_order_relaxed))};
  }
  const Rank b0 = byte_token_[c[0]];
  const Rank b1 = byte_token_[c[1]];
  const Rank b2 = byte_token_[c[2]];
  Known out{kNoRank, 0};  // no unit
  if (b0 != kNoRank && b1 != kNoRank && b2 != kNoRank) {
    const Rank lead_pair = bpe.pair_merge(b0, b1);
    const Rank tail_pair = bpe.pair_merge(b1, b2);
    Rank whole = kNoRank;
    Rank first = kNoRank;
    bool lead_first = false;
    if (lead_pair != kNoRank && (tail_pair == kNoRank || lead_pair < tail_pair)) {
      first = lead_pair;
      lead_first = true;
      whole = bpe.pair_merge(lead_pair, b2);
    } else if (tail_pair != kNoRank) {
      first = tail_pair;
      whole = bpe.pair_merge(b0, tail_pair);
    }
    if (whole != kNoRank && first < 0x80000000u) {
      out.word = std::uint64_t{whole} | (std::uint64_t{first} << 32) | (lead_first ? kFirstMergesLead : 0);
      const BacktrackBpe::MergeSignatures s = bpe.merge_signatures(whole);
      out.signatures = (std::uint32_t{s.right} << 16) | s.left;
    }
  }
  slot[1].store(out.signatures, std::memory_order_relaxed);
  slot[0].store(out.word, std::memory_order_release);
  return out;
}

bool CharUnitMerge::encode(const BacktrackBpe& bpe, std::string_view piece, std::vector<Rank>& out) const {
  using Signatures = BacktrackBpe::MergeSignatures;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t m = piece.size();
  // Two characters at least, the second a Han character (the first may be a space or a
  // mark the run begins with): anything else goes the long way before any table is read.
  if (!built_ || m < 6) return false;
  const std::size_t second = p[0] < 0x80u ? 1 : 3;
  if ((p[0] >= 0x80u && !is_lead3(p[0])) || !is_han_lead(p[second])) return false;

  // The characters of the piece: ASCII bytes and three-byte characters (any other byte
  // ends the attempt), with what is known of each three-byte one.
  struct Char {
    std::uint32_t at;        // its first byte in the piece
    bool wide;               // a three-byte character
    bool whole;              // kept whole: a unit of its own (else its bytes are units)
    Character c;             // for a three-byte character: c.token is kNoRank when it forms no unit
    std::uint32_t signatures;
  };
  Char chars[kMaxUnits];
  std::size_t count = 0;
  for (std::size_t i = 0; i < m;) {
    if (count == kMaxUnits) return false;
    const unsigned char b = p[i];
    if (b < 0x80u) {
      chars[count++] = Char{static_cast<std::uint32_t>(i), false, true, Character{byte_token_[b], 0, false}, 0};
      if (byte_token_[b] == kNoRank) return false;
      ++i;
      continue;
    }
    if (!is_lead3(b) || m - i < 3 || !is_continuation(p[i + 1]) || !is_continuation(p[i + 2])) return false;
    // Han characters (U+4000 to U+9FFF) after the first character (is_han_lead).
    if (count > 0 && !is_han_lead(b)) return false;
    const Known known = character(bpe, p + i);
    const Character c = unpack(known.word);
    chars[count++] = Char{static_cast<std::uint32_t>(i), true, c.token != kNoRank, c, known.signatures};
    i += 3;
  }

  // Rule 2, edge by edge: whether no token across the edge may take in a part of the
  // character on its left (`left_holds`) or on its right (`right_holds`) while that part
  // lives, whatever is on the other side; and, where the tables do not show it, whether
  // the tokens across the edge, asked one by one, show it for both characters when both
  // are kept whole (`pair_holds`).
  enum : std::uint8_t { kLeftHolds = 1, kRightHolds = 2, kPairHolds = 4 };
  std::uint8_t edges[kMaxUnits];  // edges[k]: the edge between chars k - 1 and k
  for (std::size_t k = 1; k < count; ++k) {
    const Char& x = chars[k - 1];
    const Char& y = chars[k];
    const unsigned char last = p[x.at + (x.wide ? 2 : 0)];
    const unsigned char first = p[y.at];
    std::uint8_t holds = 0;
    if (!x.whole || !x.wide) {
      holds |= kLeftHolds;
    } else {
      const Exposure e = x.c.exposure();
      const Rank after_byte =
          y.wide ? start_lead_[continuation_index(last) * 16 + lead_index(first)] : start_ascii_[continuation_index(last)];
      const unsigned char middle = p[x.at + 1];
      if (after_byte > e.last_byte &&
          (e.last_pair == kNoRank ||
           start_pair_[continuation_index(middle) * 64 + continuation_index(last)] > e.last_pair)) {
        holds |= kLeftHolds;
      }
    }
    if (!y.whole || !y.wide) {
      holds |= kRightHolds;
    } else {
      const Exposure e = y.c.exposure();
      const std::size_t at = unit_end_index(last) * 16 + lead_index(first);
      if (end_lead_[at] > e.first_byte && (e.first_pair == kNoRank || end_lead_pair_[at] > e.first_pair)) {
        holds |= kRightHolds;
      }
    }
    if (holds != (kLeftHolds | kRightHolds) && x.whole && y.whole && x.wide && y.wide &&
        pair_holds(bpe, p + x.at, x.c, p + y.at, y.c)) {
      holds |= kPairHolds;
    }
    edges[k] = holds;
  }
  // The characters kept whole: the largest set in which every character's edges hold,
  // by the tables or (with the neighbour kept whole too) one by one. Dropping a character
  // can only take the one-by-one answer from its neighbours, so drop until none is left
  // to drop.
  std::size_t broken = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = 0; k < count; ++k) {
      Char& ch = chars[k];
      if (!ch.whole || !ch.wide) continue;
      const bool left_edge = k == 0 || (edges[k] & kRightHolds) || ((edges[k] & kPairHolds) && chars[k - 1].whole);
      const bool right_edge =
          k + 1 == count || (edges[k + 1] & kLeftHolds) || ((edges[k + 1] & kPairHolds) && chars[k + 1].whole);
      if (!left_edge || !right_edge) {
        ch.whole = false;
        changed = true;
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) broken += chars[k].wide && !chars[k].whole ? 1 : 0;
  // Characters in bytes merge byte by byte: where many are, the walk of the trie is the
  // cheaper way.
  if (broken * 4 > count) return false;

  // The units: a character kept whole, or the bytes of one that is not, or an ASCII byte.
  Rank tokens[3 * kMaxUnits];
  Signatures signatures[3 * kMaxUnits];
  std::uint8_t kinds[3 * kMaxUnits];
  bool has_signatures[3 * kMaxUnits];
  std::size_t n = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Char& ch = chars[k];
    if (ch.whole) {
      tokens[n] = ch.c.token;
      kinds[n] = ch.wide ? kWord : kAscii;
      if (ch.wide) {
        signatures[n] = Signatures{static_cast<std::uint16_t>(ch.signatures >> 16),
                                   static_cast<std::uint16_t>(ch.signatures)};
        has_signatures[n] = true;
      } else {
        has_signatures[n] = false;
      }
      ++n;
      continue;
    }
    for (std::size_t j = 0; j < 3; ++j) {
      tokens[n] = byte_token_[p[ch.at + j]];
      if (tokens[n] == kNoRank) return false;
      kinds[n] = kBroken;
      has_signatures[n] = false;
      ++n;
    }
  }

  // The merge of the units. (Rule 3 needs no check: the encoder keeps only merges that form
  // a token of higher rank than both its parts, so a run of units ranks at least as high as
  // each character's token in it, which ranks above the character's first merge, and a
  // merge of two runs ranks higher still.) Units are linked in order; `pending` marks the units whose pair with the next unit
  // merges (few of them: most neighbours in running text form no token), at `ranks[k]`.
  std::uint16_t next[3 * kMaxUnits];
  std::uint16_t prev[3 * kMaxUnits];
  for (std::size_t k = 0; k < n; ++k) {
    next[k] = static_cast<std::uint16_t>(k + 1);
    prev[k] = static_cast<std::uint16_t>(k - 1);
  }
  Rank ranks[3 * kMaxUnits];
  constexpr std::size_t kWords = 3 * kMaxUnits / 64;
  std::uint64_t pending[kWords] = {};
  const auto mark = [&pending](std::size_t k, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
    pending[k >> 6] = on ? (pending[k >> 6] | bit) : (pending[k >> 6] & ~bit);
  };
  // The merge signatures of unit k, read when first asked: pairs of words never ask.
  const auto signatures_of = [&](std::size_t k) {
    if (!has_signatures[k]) {
      signatures[k] = bpe.merge_signatures(tokens[k]);
      has_signatures[k] = true;
    }
    return signatures[k];
  };
  // Looks at the pair of unit k and the next.
  const auto consider = [&](std::size_t k) {
    const std::size_t j = next[k];
    // Two words, or a word and ASCII: the table of their merges holds every one.
    const std::uint8_t kind = merged_kind(kinds[k], kinds[j]);
    Rank rank;
    if (kind == kWord) {
      rank = word_filter_.may_hold(tokens[k], tokens[j]) ? word_merges_.find(tokens[k], tokens[j]) : kNoRank;
    } else {
      rank = bpe.pair_merge(tokens[k], signatures_of(k), tokens[j], signatures_of(j));
    }
    mark(k, rank != kNoRank);
    ranks[k] = rank;
  };
  for (std::size_t k = 0; k + 1 < n; ++k) consider(k);
  const std::size_t words = (n + 63) / 64;
  for (;;) {
    // The lowest rank, the leftmost of equal ones (units are numbered left to right).
    // Rank and place in one key, compared without a branch.
    std::uint64_t best = ~std::uint64_t{0};
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = pending[w]; bits != 0; bits &= bits - 1) {
        const std::size_t k = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        best = std::min(best, (std::uint64_t{ranks[k]} << 32) | k);
      }
    }
    if (best == ~std::uint64_t{0}) break;
    const auto k = static_cast<std::size_t>(best & 0xFFFFFFFFu);
    const std::size_t j = next[k];
    tokens[k] = ranks[k];
    has_signatures[k] = false;
    kinds[k] = merged_kind(kinds[k], kinds[j]);
    mark(j, false);
    next[k] = next[j];
    if (next[k] < n) {
      prev[next[k]] = static_cast<std::uint16_t>(k);
      consider(k);
    } else {
      mark(k, false);
    }
    if (k > 0) consider(prev[k]);
  }
  for (std::size_t k = 0; k < n; k = next[k]) out.push_back(tokens[k]);
  return true;
}

bool CharUnitMerge::pair_holds(const BacktrackBpe& bpe, const unsigned char* x, const Character& left,
                               const unsigned char* y, const Character& right) const noexcept {
  // The parts at the edge, each with the rank it lives until (kNoRank: a whole unit): the
  // last byte of x, its last two bytes when they are a part, x itself; the same at the
  // front of y. Every merge of a part of one with a part or the whole of the other must
  // rank at least as high as the shorter life of the two; tokens longer than a unit and a
  // part are asked of the tables.
  struct Part {
    Rank token;
    Rank lives;
  };
  const Exposure ex = left.exposure();
  const Exposure ey = right.exposure();
  if (start_lead_long_[continuation_index(x[2]) * 16 + lead_index(y[0])] <= ex.last_byte) return false;
  if (ex.last_pair != kNoRank &&
      start_pair_long_[continuation_index(x[1]) * 64 + continuation_index(x[2])] <= ex.last_pair) {
    return false;
  }
  const std::size_t at = unit_end_index(x[2]) * 16 + lead_index(y[0]);
  if (end_lead_long_[at] <= ey.first_byte) return false;
  if (ey.first_pair != kNoRank && end_lead_pair_long_[at] <= ey.first_pair) return false;
  Part lefts[3];
  std::size_t nl = 0;
  lefts[nl++] = Part{byte_token_[x[2]], ex.last_byte};
  if (ex.last_pair != kNoRank) lefts[nl++] = Part{left.first_merge, ex.last_pair};
  lefts[nl++] = Part{left.token, kNoRank};
  Part rights[3];
  std::size_t nr = 0;
  rights[nr++] = Part{byte_token_[y[0]], ey.first_byte};
  if (ey.first_pair != kNoRank) rights[nr++] = Part{right.first_merge, ey.first_pair};
  rights[nr++] = Part{right.token, kNoRank};
  for (std::size_t i = 0; i < nl; ++i) {
    for (std::size_t j = 0; j < nr; ++j) {
      const Rank lives = std::min(lefts[i].lives, rights[j].lives);
      if (lives == kNoRank) continue;  // two whole units: the merge of units asks them
      const Rank rank = bpe.pair_merge(lefts[i].token, rights[j].token);
      if (rank != kNoRank && rank < lives) return false;
    }
  }
  return true;
}

std::size_t CharUnitMerge::memory_bytes() const noexcept {
  return (byte_token_.capacity() + start_lead_.capacity() + start_ascii_.capacity() + start_pair_.capacity() +
          end_lead_.capacity() + end_lead_pair_.capacity() + start_lead_long_.capacity() +
          start_pair_long_.capacity() + end_lead_long_.capacity() + end_lead_pair_long_.capacity()) *
             sizeof(Rank) +
         characters_.capacity() * sizeof(std::atomic<std::uint64_t>) + word_merges_.memory_bytes() +
         word_filter_.memory_bytes();
}

}  // namespace druvo::bpe
