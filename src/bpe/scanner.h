// The o200k pre-tokenising scanner: cuts text into exactly the pieces that a find-all
// iteration of the o200k split pattern yields, with hand-written character tests over
// the Unicode 16.0 general categories instead of a regular-expression engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace druvo::bpe {

// The o200k split pattern. An engine built with exactly this pattern cuts its pieces
// with O200kScanner.
inline constexpr std::string_view kO200kPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
static_assert(kO200kPattern.size() == 274);

// A piece of the text: the byte range [start, end).
struct Piece {
  std::size_t start;
  std::size_t end;
  friend constexpr bool operator==(const Piece&, const Piece&) = default;
};

// Which of the two letter branches matched.
enum class LetterScanOutcome {
  kLowerRun,  // upper-class characters, then at least one lower-class character
  kUpperRun,  // at least one upper-class character, then lower-class characters
  kNoMatch,
};

struct LetterScan {
  std::size_t end;
  LetterScanOutcome outcome;
};

class O200kScanner {
 public:
  // The text is borrowed and must outlive the scanner. It is expected to be valid
  // UTF-8; an invalid byte sequence is taken as one character that is neither a
  // letter, a number nor whitespace, so the scanner still covers every byte.
  explicit O200kScanner(std::string_view text);

  // The next piece, or nothing once the whole text has been cut.
  std::optional<Piece> next();

  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }

  // The letter branches from `start`, optionally taking one prefix character first.
  static LetterScan scan_letters(std::string_view text, std::size_t start, bool allow_prefix);
  // The offset after the longest run of lower-class characters from `offset`.
  static std::size_t lower_run_end(std::string_view text, std::size_t offset);
  // Length of the contraction ("'s", "'T", "'ll", ...) at the start of `text`, or 0.
  static std::size_t contraction_len(std::string_view text);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  // The class bits of the Basic Multilingual Plane, built once per process.
  const std::uint8_t* classes_;
};

namespace scanner_detail {
// The fixed message of the scanner's invariant failure at byte offset `at`.
std::string no_branch_message(std::string_view text, std::size_t at);
}  // namespace scanner_detail

}  // namespace druvo::bpe
