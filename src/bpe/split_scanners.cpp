#include "bpe/split_scanners.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bpe/letter_scan.h"

namespace druvo::bpe {

SplitScanner split_scanner_for(std::string_view pattern) {
  for (const SplitScanner kind : {SplitScanner::kQwen3, SplitScanner::kGlm, SplitScanner::kQwen35,
                                  SplitScanner::kNemotron, SplitScanner::kKimi}) {
    if (pattern == split_scanner_pattern(kind)) return kind;
  }
  return SplitScanner::kNone;
}

std::string_view split_scanner_pattern(SplitScanner kind) {
  switch (kind) {
    case SplitScanner::kQwen3: return kQwen3Pattern;
    case SplitScanner::kGlm: return kGlmPattern;
    case SplitScanner::kQwen35: return kQwen35Pattern;
    case SplitScanner::kNemotron: return kNemotronPattern;
    case SplitScanner::kKimi: return kKimiPattern;
    case SplitScanner::kNone: break;
  }
  return {};
}

namespace {

using base::GeneralCategory;

struct CharClass {
  std::uint32_t len;
  std::uint8_t bits;
};

// The classes of `bmp` (a pattern's table of the Basic Multilingual Plane) for the code
// points of a three-byte sequence, with no class bits where such a sequence is not UTF-8
// (an overlong form below U+0800, a surrogate): a run that asks for a class bit stops
// there, and leaves the sequence to the classifier. One per pattern's classes, built once
// per process (64 KiB).
template <class Classes>
const std::uint8_t* three_byte_classes(const std::uint8_t* bmp) {
  struct Table {
    std::array<std::uint8_t, 0x10000> bytes;
    explicit Table(const std::uint8_t* from) {
      std::memcpy(bytes.data(), from, bytes.size());
      std::memset(bytes.data(), 0, 0x800);
      std::memset(bytes.data() + 0xD800, 0, 0x800);
    }
  };
  static const Table table(bmp);
  return table.bytes.data();
}

// Classifies the characters of a text for one pattern: ASCII by a table of 128 entries,
// the well-formed sequences of two and three bytes (the rest of the Basic Multilingual
// Plane) by the pattern's table of that plane, everything else by the property tables.
// A sequence that is not UTF-8 is noted in `invalid` (and classed as U+FFFD, so that the
// scan goes on to the end of its piece).
template <class Classes>
class Classifier {
 public:
  // `bmp3` is three_byte_table(bmp).
  Classifier(const std::uint8_t* bmp, const std::uint8_t* bmp3, bool& invalid)
      : bmp_(bmp), bmp3_(bmp3), invalid_(invalid) {}

  static const std::uint8_t* three_byte_table(const std::uint8_t* bmp) { return three_byte_classes<Classes>(bmp); }

  // The class and length of the character at pos (pos < text.size()).
  [[gnu::always_inline]] CharClass at(std::string_view text, std::size_t pos) const {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {1, Classes::kAscii[b0]};
    return beyond_ascii(text, pos);
  }

  const std::uint8_t* bmp() const { return bmp_; }
  // The classes of three-byte sequences (three_byte_classes).
  const std::uint8_t* bmp3() const { return bmp3_; }

  // The class of the character at pos, or no class (bits 0) at the end of the text.
  CharClass in_run(std::string_view text, std::size_t pos) const {
    if (pos >= text.size()) return CharClass{0, 0};
    return at(text, pos);
  }

  [[gnu::always_inline]] CharClass beyond_ascii(std::string_view text, std::size_t pos) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const unsigned b0 = p[0];
    const std::size_t left = text.size() - pos;
    if (b0 < 0xE0) {
      if (b0 >= 0xC2 && left >= 2 && (p[1] & 0xC0) == 0x80) {
        return {2, bmp_[((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)]};
      }
    } else if (b0 < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      const unsigned cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      // Neither overlong nor a surrogate.
      if (cp >= 0x800 && cp - 0xD800u >= 0x800u) return {3, bmp_[cp]};
    }
    return other(text, pos);
  }

 private:
  // A character of four bytes, or a sequence that is not UTF-8 (which decodes as U+FFFD
  // with the length of its maximal subpart; a well-formed U+FFFD has three bytes and never
  // comes here).
  [[gnu::noinline]] CharClass other(std::string_view text, std::size_t pos) const {
    const base::Utf8Char ch = base::decode_utf8_at(text, pos);
    if (ch.cp == base::kReplacementCharacter) invalid_ = true;
    return {ch.len, Classes::classify(ch.cp)};
  }

  const std::uint8_t* bmp_;
  const std::uint8_t* bmp3_;
  bool& invalid_;
};

inline bool is_cr_or_lf(char c) { return c == '\r' || c == '\n'; }

// Runs of characters of two and three bytes (Cyrillic, Greek, accented Latin, CJK, kana)
// without the classifier's tests one byte at a time: the bytes of a character are read as
// one word and tested with one mask. A character is taken when it is well-formed (not
// overlong, no surrogate: three_byte_classes has no class for those) and its class in the
// classifier's tables has the bit `bit`; anything else (ASCII, a character of four bytes,
// a sequence that is not UTF-8, a character outside the class, the last three bytes of
// the text) ends the run there, and is the caller's to classify.
struct WideRun {
  std::size_t end;
  // The end of the last character taken whose class also has the bit `also` (0 if none).
  std::size_t last_also_end;
};

template <std::uint8_t kAlso = 0, class Cls>
[[gnu::always_inline]] inline WideRun wide_run(const Cls& cls, std::string_view text, std::size_t i,
                                               std::uint8_t bit) {
  const std::uint8_t* bmp = cls.bmp();
  const std::uint8_t* bmp3 = cls.bmp3();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t last_also_end = 0;
  while (i + 4 <= n) {
    std::uint32_t w;
    std::memcpy(&w, s + i, sizeof w);
    if constexpr (std::endian::native != std::endian::little) w = std::byteswap(w);
    std::uint8_t bits;
    std::size_t len;
    if ((w & 0xC0C0F0u) == 0x8080E0u) {
      bits = bmp3[((w & 0x0Fu) << 12) | ((w >> 2) & 0xFC0u) | ((w >> 16) & 0x3Fu)];
      len = 3;
    } else if ((w & 0xC0E0u) == 0x80C0u) {
      const unsigned cp = ((w & 0x1Fu) << 6) | ((w >> 8) & 0x3Fu);
      if (cp < 0x80) break;
      bits = bmp[cp];
      len = 2;
    } else {
      break;
    }
    if (!(bits & bit)) break;
    i += len;
    if constexpr (kAlso != 0) {
      if (bits & kAlso) last_also_end = i;
    }
  }
  return {i, last_also_end};
}

// The end of the run of ASCII letters (either case) from i. Eight bytes at a time: most
// words take one step, without a mispredicted branch at their unforeseeable end.
inline std::size_t ascii_letters_end(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    // Each byte folded to small letters (bit 5 set): bit 7 of (low seven bits + 0x80 -
    // 'a') is set from 'a' on, bit 7 of (low seven bits + 0x80 - 'z' - 1) past 'z'; no sum
    // carries into the next byte. Bytes of 0x80 and above are no letter.
    const std::uint64_t low = (w | (kOnes * 0x20)) & ~kHigh;
    const std::uint64_t letter = (low + kOnes * (0x80 - 'a')) & ~(low + kOnes * (0x80 - 'z' - 1)) & ~w & kHigh;
    const std::uint64_t other = ~letter & kHigh;
    if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    i += 8;
  }
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]) | 0x20u;
    if (b < 'a' || b > 'z') break;
    ++i;
  }
  return i;
}

[[noreturn]] void no_branch(std::size_t at) {
  panic(fmt::format("split scanner: no branch matched at byte {}", at));
}

// The white-space branches at p, `white` being the class bit of white space:
//   \s*[\r\n]+    up to the last CR or LF of the run of white space, if it holds one;
//   \s+(?!\S)      else the whole run at the end of the text, or all of it but its last
//                  character, which is then the leading character of what follows;
//   \s+            else the run, which is one character.
// Every other character having been taken by an earlier branch, the run is not empty.
template <class Cls>
std::size_t white_space_end(const Cls& cls, std::string_view text, std::size_t p, std::uint8_t white) {
  const std::size_t n = text.size();
  std::size_t w = p;
  std::size_t after_last_newline = 0;
  std::size_t last_start = p;
  while (w < n) {
    const CharClass c = cls.at(text, w);
    if (!(c.bits & white)) break;
    if (is_cr_or_lf(text[w])) after_last_newline = w + 1;
    last_start = w;
    w += c.len;
  }
  if (after_last_newline != 0) return after_last_newline;
  if (w == p) no_branch(p);
  if (w == n || last_start == p) return w;
  return last_start;
}

// ---------------------------------------------------------------------------------------
// The word patterns (Qwen 3, GLM, Qwen 3.5):
//
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)     a contraction
//   |[^\r\n\p{L}\p{N}]?\p{L}+        letters (Qwen 3.5: letters and marks), after an
//                                    optional character that is neither CR, LF, a letter
//                                    nor a number
//   |\p{N} (GLM: \p{N}{1,3})         numbers
//   | ?[^\s\p{L}\p{N}]+[\r\n]*       punctuation (anything else; Qwen 3.5: nor a mark),
//                                    then CR and LF
//   |\s*[\r\n]+|\s+(?!\S)|\s+        white space
//
// tried in this order at each position. Every character is a letter, a number, white
// space or punctuation (or, for Qwen 3.5, a mark), so some branch always matches and
// the pieces cover the text. The optional leading character of the letters can be taken
// or left: if the character at the position is itself a letter it is taken as the
// first letter (as the leading character, which Qwen 3.5's marks can also be, it would
// give the same run), so the letters run from the position; otherwise it leads them
// when a letter follows.

namespace word {

enum : std::uint8_t {
  kWhite = 1 << 0,   // White_Space
  kWord = 1 << 1,    // \p{L} (Qwen 3.5: and \p{M})
  kNumber = 1 << 2,  // \p{N}
  kLead = 1 << 3,    // neither CR, LF, a letter nor a number: may lead the letters
  kPunct = 1 << 4,   // neither white space, a letter nor a number (Qwen 3.5: nor a mark)
};

template <bool kMarkIsWord>
constexpr std::uint8_t category_bits(GeneralCategory gc) {
  switch (gc) {
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me: return kMarkIsWord ? kWord | kLead : kLead | kPunct;
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo: return kWord;
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No: return kNumber;
    default: return kLead | kPunct;
  }
}

template <bool kMarkIsWord>
struct Classes {
  static constexpr std::array<std::uint8_t, 128> kAscii = [] {
    std::array<std::uint8_t, 128> bits{};
    for (int c = 0; c < 128; ++c) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        bits[c] = kWord;
      } else if (c >= '0' && c <= '9') {
        bits[c] = kNumber;
      } else if (c == '\r' || c == '\n') {
        bits[c] = kWhite;
      } else if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
        bits[c] = kWhite | kLead;
      } else {
        bits[c] = kLead | kPunct;
      }
    }
    return bits;
  }();

  static std::uint8_t classify(char32_t cp) {
    if (cp == '\r' || cp == '\n') return kWhite;
    if (base::is_white_space(cp)) return kWhite | kLead;
    return category_bits<kMarkIsWord>(base::general_category(cp));
  }
};

template <SplitScanner Kind>
constexpr int kMaxNumbers = Kind == SplitScanner::kGlm ? 3 : 1;

template <SplitScanner Kind>
using WordClassifier = Classifier<Classes<Kind == SplitScanner::kQwen35>>;

// ASCII is classed alike in all three.
constexpr const std::array<std::uint8_t, 128>& kAscii = Classes<false>::kAscii;
static_assert(Classes<false>::kAscii == Classes<true>::kAscii);

// The end of the run of letters from i.
template <class WordClassifier>
inline std::size_t word_end(const WordClassifier& cls, std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      const std::size_t end = ascii_letters_end(text, i);
      if (end == i) return i;
      i = end;
      continue;
    }
    i = wide_run(cls, text, i, kWord).end;
    if (i == n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    const CharClass c = cls.beyond_ascii(text, i);
    if (!(c.bits & kWord)) return i;
    i += c.len;
  }
  return i;
}

// The piece at p when it is an ASCII word: an optional ASCII leading character (not an
// apostrophe, which may start a contraction), then ASCII letters, followed by the end of
// the text or by an ASCII character. Anything else returns nothing.
inline std::optional<std::size_t> ascii_word_end(std::string_view text, std::size_t p) {
  const auto b = static_cast<unsigned char>(text[p]);
  if (b >= 0x80 || b == '\'') return std::nullopt;
  std::size_t i = p + ((kAscii[b] & kLead) ? 1 : 0);
  const std::size_t letters = i;
  i = ascii_letters_end(text, i);
  if (i == letters) return std::nullopt;
  if (i == text.size() || static_cast<unsigned char>(text[i]) < 0x80) return i;
  return std::nullopt;
}

// The end of the piece that starts at p (p < text.size()).
template <SplitScanner Kind>
[[gnu::always_inline]] inline std::size_t piece_end(const WordClassifier<Kind>& cls, std::string_view text,
                                                    std::size_t p) {
  const std::size_t n = text.size();
  if (const auto end = ascii_word_end(text, p)) return *end;

  const CharClass first = cls.at(text, p);
  // A contraction.
  if (text[p] == '\'') {
    if (const std::size_t len = O200kScanner::contraction_len(text.substr(p))) return p + len;
  }
  // Letters, from p or after the character at p.
  if (first.bits & kWord) return word_end(cls, text, p + first.len);
  if ((first.bits & kLead) && p + first.len < n) {
    const CharClass second = cls.at(text, p + first.len);
    if (second.bits & kWord) return word_end(cls, text, p + first.len + second.len);
  }
  // Numbers.
  if (first.bits & kNumber) {
    std::size_t end = p + first.len;
    for (int k = 1; k < kMaxNumbers<Kind> && end < n; ++k) {
      const CharClass c = cls.at(text, end);
      if (!(c.bits & kNumber)) break;
      end += c.len;
    }
    return end;
  }
  // An optional space, punctuation, then any CR and LF.
  {
    const std::size_t q = text[p] == ' ' ? p + 1 : p;
    std::size_t end = q;
    while (end < n) {
      const CharClass c = cls.at(text, end);
      if (!(c.bits & kPunct)) break;
      end += c.len;
    }
    if (end > q) {
      while (end < n && is_cr_or_lf(text[end])) ++end;
      return end;
    }
  }
  return white_space_end(cls, text, p, kWhite);
}

template <SplitScanner Kind>
const std::uint8_t* bmp_classes() {
  return base::bmp_byte_table<Classes<Kind == SplitScanner::kQwen35>::classify>();
}

}  // namespace word

// ---------------------------------------------------------------------------------------
// The letter-case patterns (Nemotron 3, Kimi): the o200k pattern's branches,
//
//   [\p{Han}]+                                                        (Kimi only)
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+C
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*C
//   |\p{N} (Kimi: \p{N}{1,3})
//   | ?[^\s\p{L}\p{N}]+[\r\n/]* (Kimi: [\r\n]*)
//   |\s*[\r\n]+|\s+(?!\S)|\s+
//
// tried in this order at each position: (for Kimi, a run of Han characters;) a run of
// upper-class characters ending in (or followed by) lower-class ones, after an optional
// leading character, with (for Kimi) an optional contraction C, (?i:'s|'t|'re|'ve|'m|'ll|'d)?;
// numbers; punctuation; white space. Marks, and modifier and other letters, are in both
// letter classes, and a mark can also be the leading character. Kimi takes the Han
// characters out of both letter classes (`&&[^\p{Han}]`); they stay letters, numbers or
// punctuation for the other branches. The letter branches are scanned as the o200k
// scanner scans them, by the same scan_letters (letter_scan.h).

namespace cased {

enum : std::uint8_t {
  kWhite = 1 << 0,   // White_Space
  kLetter = 1 << 1,  // \p{L}
  kNumber = 1 << 2,  // \p{N}
  kMark = 1 << 3,    // \p{M}
  kUpper = 1 << 4,   // Lu Lt Lm Lo and marks
  kLower = 1 << 5,   // Ll Lm Lo and marks
  kLead = 1 << 6,    // neither CR, LF, a letter nor a number
  kHan = 1 << 7,     // Script=Han (Kimi only; then out of kUpper, kLower and kMark)
};

constexpr std::uint8_t category_bits(GeneralCategory gc) {
  switch (gc) {
    case GeneralCategory::Lu:
    case GeneralCategory::Lt: return kLetter | kUpper;
    case GeneralCategory::Ll: return kLetter | kLower;
    case GeneralCategory::Lm:
    case GeneralCategory::Lo: return kLetter | kUpper | kLower;
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me: return kMark | kUpper | kLower | kLead;
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No: return kNumber;
    default: return kLead;
  }
}

template <bool kHanApart>
struct Classes {
  static constexpr std::array<std::uint8_t, 128> kAscii = [] {
    std::array<std::uint8_t, 128> bits{};
    for (int c = 0; c < 128; ++c) {
      if (c >= 'A' && c <= 'Z') {
        bits[c] = kLetter | kUpper;
      } else if (c >= 'a' && c <= 'z') {
        bits[c] = kLetter | kLower;
      } else if (c >= '0' && c <= '9') {
        bits[c] = kNumber;
      } else if (c == '\r' || c == '\n') {
        bits[c] = kWhite;
      } else if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
        bits[c] = kWhite | kLead;
      } else {
        bits[c] = kLead;
      }
    }
    return bits;
  }();

  static std::uint8_t classify(char32_t cp) {
    if (cp == '\r' || cp == '\n') return kWhite;
    auto bits = static_cast<std::uint8_t>(category_bits(base::general_category(cp)) |
                                          (base::is_white_space(cp) ? kWhite : 0));
    if (kHanApart && base::is_han_script(cp)) bits = (bits & ~(kUpper | kLower | kMark)) | kHan;
    return bits;
  }
};

template <SplitScanner Kind>
constexpr bool kKimi = Kind == SplitScanner::kKimi;

template <SplitScanner Kind>
using CasedClassifier = Classifier<Classes<kKimi<Kind>>>;

// ASCII is classed alike in both.
constexpr const std::array<std::uint8_t, 128>& kAscii = Classes<false>::kAscii;
static_assert(Classes<false>::kAscii == Classes<true>::kAscii);

template <SplitScanner Kind>
constexpr int kMaxNumbers = kKimi<Kind> ? 3 : 1;
// Whether "/" follows punctuation like CR and LF.
template <SplitScanner Kind>
constexpr bool kSlashAfterPunct = !kKimi<Kind>;
// Whether a contraction may follow the letters.
template <SplitScanner Kind>
constexpr bool kContractions = kKimi<Kind>;

// The end of the run of ASCII small letters from i, eight bytes at a time.
inline std::size_t small_letters_end(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    const std::uint64_t low = w & ~kHigh;
    const std::uint64_t small = (low + kOnes * (0x80 - 'a')) & ~(low + kOnes * (0x80 - 'z' - 1)) & ~w & kHigh;
    const std::uint64_t other = ~small & kHigh;
    if (other != 0) return i + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    i += 8;
  }
  while (i < n && text[i] >= 'a' && text[i] <= 'z') ++i;
  return i;
}

// The piece at p when it is the most common piece of ASCII text: an optional leading
// character, ASCII capitals, then ASCII small letters, followed by the end of the text or
// by an ASCII character (not an apostrophe where a contraction may follow). The first
// letter branch matches exactly that. Anything else returns nothing.
template <SplitScanner Kind>
inline std::optional<std::size_t> ascii_word_end(std::string_view text, std::size_t p) {
  const std::size_t n = text.size();
  std::size_t i = p;
  const auto b = static_cast<unsigned char>(text[i]);
  if (b >= 0x80) return std::nullopt;
  if (kAscii[b] & kLead) ++i;
  while (i < n && text[i] >= 'A' && text[i] <= 'Z') ++i;
  const std::size_t lower_start = i;
  i = small_letters_end(text, i);
  if (i == lower_start) return std::nullopt;
  if (i == n) return i;
  const auto after = static_cast<unsigned char>(text[i]);
  if (after < 0x80 && !(kContractions<Kind> && after == '\'')) return i;
  return std::nullopt;
}

// The pattern's letter branches (scan_letters): with a contraction where the pattern has
// one, the runs beyond ASCII going on by wide_run where they can.
template <SplitScanner Kind>
struct LetterRules {
  static constexpr std::uint8_t kLead = cased::kLead;
  static constexpr std::uint8_t kUpper = cased::kUpper;
  static constexpr std::uint8_t kLower = cased::kLower;
  static constexpr bool kContractions = cased::kContractions<Kind>;
  static constexpr bool kWideRuns = true;
  template <class Cls>
  [[gnu::always_inline]] static WideRun upper_run(const Cls& cls, std::string_view text, std::size_t i) {
    return wide_run<kLower>(cls, text, i, kUpper);
  }
  template <class Cls>
  [[gnu::always_inline]] static std::size_t lower_run(const Cls& cls, std::string_view text, std::size_t i) {
    return wide_run(cls, text, i, kLower).end;
  }
};

// The end of the piece that starts at p (p < text.size()).
template <SplitScanner Kind>
[[gnu::always_inline]] inline std::size_t piece_end(const CasedClassifier<Kind>& cls, std::string_view text,
                                                    std::size_t p) {
  const std::size_t n = text.size();
  if (const auto end = ascii_word_end<Kind>(text, p)) return *end;

  const CharClass first = cls.at(text, p);
  // A run of Han characters.
  if constexpr (kKimi<Kind>) {
    if (first.bits & kHan) {
      std::size_t end = p + first.len;
      while (end < n) {
        end = wide_run(cls, text, end, kHan).end;
        if (end == n) break;
        const CharClass c = cls.at(text, end);
        if (!(c.bits & kHan)) break;
        end += c.len;
      }
      return end;
    }
  }
  // The letter branches.
  const LetterScan with_lead = scanner_detail::scan_letters<LetterRules<Kind>>(cls, text, p, first, true);
  if (first.bits & kMark) {
    // A mark can be the leading character or the first letter-class character: the four
    // combinations in the pattern's order.
    const LetterScan without_lead = scanner_detail::scan_letters<LetterRules<Kind>>(cls, text, p, first, false);
    if (with_lead.outcome == LetterScanOutcome::kLowerRun) return with_lead.end;
    if (without_lead.outcome == LetterScanOutcome::kLowerRun) return without_lead.end;
    if (with_lead.outcome == LetterScanOutcome::kUpperRun) return with_lead.end;
    if (without_lead.outcome == LetterScanOutcome::kUpperRun) return without_lead.end;
  } else if (with_lead.outcome != LetterScanOutcome::kNoMatch) {
    return with_lead.end;
  }
  // Numbers.
  if (first.bits & kNumber) {
    std::size_t end = p + first.len;
    for (int k = 1; k < kMaxNumbers<Kind> && end < n; ++k) {
      const CharClass c = cls.at(text, end);
      if (!(c.bits & kNumber)) break;
      end += c.len;
    }
    return end;
  }
  // An optional space, characters that are neither white space, letters nor numbers,
  // then any CR and LF (and "/").
  {
    const std::size_t q = text[p] == ' ' ? p + 1 : p;
    std::size_t end = q;
    while (end < n) {
      const CharClass c = cls.at(text, end);
      if (c.bits & (kWhite | kLetter | kNumber)) break;
      end += c.len;
    }
    if (end > q) {
      while (end < n && (is_cr_or_lf(text[end]) || (kSlashAfterPunct<Kind> && text[end] == '/'))) ++end;
      return end;
    }
  }
  return white_space_end(cls, text, p, kWhite);
}

template <SplitScanner Kind>
const std::uint8_t* bmp_classes() {
  return base::bmp_byte_table<Classes<kKimi<Kind>>::classify>();
}

}  // namespace cased

}  // namespace

// Which of the two scanners serves a pattern.
template <SplitScanner Kind>
constexpr bool kWordPattern =
    Kind == SplitScanner::kQwen3 || Kind == SplitScanner::kGlm || Kind == SplitScanner::kQwen35;

using scanner_detail::AsciiRules;
using scanner_detail::high_byte_in_8;
using scanner_detail::take_ascii_window;

// What decides the ASCII pieces of each pattern.
template <SplitScanner Kind>
constexpr AsciiRules kAsciiRules =
    kWordPattern<Kind>
        ? AsciiRules{false, true, false, word::kMaxNumbers<Kind>, false}
        : AsciiRules{true, false, cased::kContractions<Kind>, cased::kMaxNumbers<Kind>, cased::kSlashAfterPunct<Kind>};

template <SplitScanner Kind>
using ClassifierOf =
    std::conditional_t<kWordPattern<Kind>, word::WordClassifier<Kind>, cased::CasedClassifier<Kind>>;

template <SplitScanner Kind>
PatternScanner<Kind>::PatternScanner(std::string_view text) : text_(text) {
  if constexpr (kWordPattern<Kind>) {
    bmp_ = word::bmp_classes<Kind>();
  } else {
    bmp_ = cased::bmp_classes<Kind>();
  }
  bmp3_ = ClassifierOf<Kind>::three_byte_table(bmp_);
}

template <SplitScanner Kind>
[[gnu::always_inline]] inline std::size_t any_piece_end(const ClassifierOf<Kind>& cls, std::string_view text,
                                                        std::size_t p) {
  if constexpr (kWordPattern<Kind>) {
    return word::piece_end<Kind>(cls, text, p);
  } else {
    return cased::piece_end<Kind>(cls, text, p);
  }
}

// One piece at a time, each decided on its own (the pieces of `fill`, found without the
// class masks of a window).
template <SplitScanner Kind>
std::optional<Piece> PatternScanner<Kind>::next() {
  const std::size_t p = pos_;
  if (p >= text_.size() || invalid_) return std::nullopt;
  bool invalid = false;
  const ClassifierOf<Kind> cls(bmp_, bmp3_, invalid);
  const std::size_t end = any_piece_end<Kind>(cls, text_, p);
  pos_ = end;
  invalid_ = invalid;
  return Piece{p, end};
}

// The loop of PatternScanner::fill, once per way of classifying the windows.
struct SplitFill {
  template <SplitScanner Kind, WindowIsa Isa>
  [[gnu::always_inline]] static std::size_t run(PatternScanner<Kind>& scanner, Piece* out, std::size_t capacity) {
    const std::string_view text = scanner.text_;
    const std::size_t n = text.size();
    std::size_t p = scanner.pos_;
    bool invalid = scanner.invalid_;
    const ClassifierOf<Kind> cls(scanner.bmp_, scanner.bmp3_, invalid);
    std::size_t count = 0;
    while (count < capacity && p < n && !invalid) {
      // ASCII text by windows; where a byte beyond ASCII is near, piece by piece.
      if (static_cast<unsigned char>(text[p]) < 0x80 && (p + 8 > n || !high_byte_in_8(text.data() + p))) {
        // A window gives out all its pieces (at most 64) in one go: one cut short by the
        // room left would be classified again from where it stopped.
        if (capacity - count < 64 && count != 0) break;
        if (take_ascii_window<kAsciiRules<Kind>, Isa>(text, p, out, count, capacity)) continue;
      }
      const std::size_t end = any_piece_end<Kind>(cls, text, p);
      out[count++] = Piece{p, end};
      p = end;
    }
    scanner.pos_ = p;
    scanner.invalid_ = invalid;
    return count;
  }

  template <SplitScanner Kind>
  static std::size_t sse2(PatternScanner<Kind>& scanner, Piece* out, std::size_t capacity) {
    return run<Kind, WindowIsa::kSse2>(scanner, out, capacity);
  }

#if defined(DRUVO_WIDE_WINDOW_TARGET)
  // The loop built for the wide path, which inlines the window's classification (not
  // flattened: the whole of the piece-by-piece branches inlined into it runs slower).
  template <SplitScanner Kind>
  [[gnu::target(DRUVO_WIDE_WINDOW_TARGET)]] static std::size_t avx512(PatternScanner<Kind>& scanner,
                                                                                   Piece* out,
                                                                                   std::size_t capacity) {
    return run<Kind, WindowIsa::kAvx512>(scanner, out, capacity);
  }
#endif
};

template <SplitScanner Kind>
std::size_t PatternScanner<Kind>::fill(Piece* out, std::size_t capacity) {
#if defined(DRUVO_WIDE_WINDOW_TARGET)
  if (window_isa() == WindowIsa::kAvx512) return SplitFill::avx512(*this, out, capacity);
#endif
  return SplitFill::sse2(*this, out, capacity);
}

template class PatternScanner<SplitScanner::kQwen3>;
template class PatternScanner<SplitScanner::kGlm>;
template class PatternScanner<SplitScanner::kQwen35>;
template class PatternScanner<SplitScanner::kNemotron>;
template class PatternScanner<SplitScanner::kKimi>;

}  // namespace druvo::bpe
