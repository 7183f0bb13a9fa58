// Hand-written pre-tokenising scanners for the split patterns of the fixed-vocabulary
// families and of Kimi. Each cuts a text into exactly the pieces that a find-all
// iteration of its pattern yields when the pattern is compiled by the system's pattern
// engine (base::Regex: Unicode 16.0 general categories, `\s` as White_Space, `\p{Han}` as
// the Han script), with character tests over those same tables instead of the engine.
//
// An engine built with one of these patterns, byte for byte, cuts with its scanner and
// keeps the compiled pattern for what the scanner does not do: reporting a text that is
// not valid UTF-8 (the compiled pattern's error is the engine's error for such a text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "bpe/scanner.h"

namespace druvo::bpe {

// Qwen 3: contractions, letters after an optional leading character, single numbers,
// punctuation runs, white space.
inline constexpr std::string_view kQwen3Pattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";
// GLM: Qwen 3's pattern with runs of up to three numbers.
inline constexpr std::string_view kGlmPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";
// Qwen 3.5: Qwen 3's pattern with marks counted as letters.
inline constexpr std::string_view kQwen35Pattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Nemotron 3: the o200k pattern without contractions and with single numbers.
inline constexpr std::string_view kNemotronPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+|[^\\r\\n\\p{L}\\p{N}]?"
    "[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Kimi: runs of Han characters first, then the o200k pattern with Han taken out of its
// letter classes and without the "/" after punctuation.
inline constexpr std::string_view kKimiPattern =
    R"([\p{Han}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+)"
    R"([\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|)"
    R"(\s*[\r\n]+|\s+(?!\S)|\s+)";
static_assert(kQwen3Pattern.size() == 110);
static_assert(kGlmPattern.size() == 115);
static_assert(kQwen35Pattern.size() == 122);
static_assert(kNemotronPattern.size() == 211);
static_assert(kKimiPattern.size() == 332);

// The split patterns with a hand-written scanner.
enum class SplitScanner : std::uint8_t { kNone, kQwen3, kGlm, kQwen35, kNemotron, kKimi };

// The scanner of a split pattern: the one whose pattern equals `pattern` byte for byte,
// else kNone (a pattern that differs in a single character is the engine's).
SplitScanner split_scanner_for(std::string_view pattern);
// The pattern a scanner stands in for (empty for kNone).
std::string_view split_scanner_pattern(SplitScanner kind);

// The scanner of one pattern over one text. The text is borrowed and must outlive the
// scanner. Pieces are byte ranges [start, end) that follow each other from 0 to the end
// of the text. Only a valid UTF-8 text is cut: once the scanner meets a sequence that is
// not UTF-8 it stops (`next` then gives nothing and `saw_invalid_utf8` is true); the
// pieces handed out before it are not those of any pattern and are to be dropped.
template <SplitScanner Kind>
class PatternScanner {
 public:
  explicit PatternScanner(std::string_view text);

  std::optional<Piece> next();
  // Writes the next pieces, at most `capacity`, to `out`; returns how many (0 once the
  // text is cut or refused). A window of ASCII text is taken only while there is room for
  // all of its pieces (or when it is the first of the call, then cut short where the room
  // ends): give room for a few hundred.
  std::size_t fill(Piece* out, std::size_t capacity);

  bool saw_invalid_utf8() const { return invalid_; }
  std::size_t position() const { return pos_; }

 private:
  friend struct SplitFill;

  std::string_view text_;
  std::size_t pos_ = 0;
  bool invalid_ = false;
  // The class bits of the Basic Multilingual Plane for this pattern, and the same for
  // three-byte sequences only (none where such a sequence is not UTF-8), built once per
  // process.
  const std::uint8_t* bmp_;
  const std::uint8_t* bmp3_;
};

extern template class PatternScanner<SplitScanner::kQwen3>;
extern template class PatternScanner<SplitScanner::kGlm>;
extern template class PatternScanner<SplitScanner::kQwen35>;
extern template class PatternScanner<SplitScanner::kNemotron>;
extern template class PatternScanner<SplitScanner::kKimi>;

// Calls on_piece(Piece) for every piece of `text` cut by the scanner of `kind` (not
// kNone) and returns true; returns false, having stopped, when the text is not valid
// UTF-8.
template <class OnPiece>
bool for_each_scanned_piece(SplitScanner kind, std::string_view text, OnPiece&& on_piece) {
  const auto run = [&]<SplitScanner K>() {
    PatternScanner<K> scanner(text);
    // Room for several windows of ASCII pieces per call.
    Piece pieces[256];
    while (const std::size_t count = scanner.fill(pieces, std::size(pieces))) {
      for (std::size_t i = 0; i < count; ++i) on_piece(pieces[i]);
    }
    return !scanner.saw_invalid_utf8();
  };
  switch (kind) {
    case SplitScanner::kQwen3: return run.template operator()<SplitScanner::kQwen3>();
    case SplitScanner::kGlm: return run.template operator()<SplitScanner::kGlm>();
    case SplitScanner::kQwen35: return run.template operator()<SplitScanner::kQwen35>();
    case SplitScanner::kNemotron: return run.template operator()<SplitScanner::kNemotron>();
    case SplitScanner::kKimi: return run.template operator()<SplitScanner::kKimi>();
    case SplitScanner::kNone: break;
  }
  return false;
}

}  // namespace druvo::bpe
