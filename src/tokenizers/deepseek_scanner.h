#pragma once
// The DeepSeek staged split done by hand: deepseek_scan cuts a text into exactly the
// pieces that deepseek_split gives with the three stage patterns below, with character
// tests over the Unicode 16.0 general categories and the White_Space property instead
// of three pattern searches over the text.
#include <span>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "bpe/scanner.h"

namespace druvo::tokenizers {

// The stage patterns the scanner implements, in stage order, as the DeepSeek
// split-pattern document holds them (the carriage returns and line feeds of the third
// are the characters themselves).
inline constexpr std::string_view kDeepSeekNumberPattern = "\\p{N}{1,3}";
inline constexpr std::string_view kDeepSeekHanKanaPattern = "[一-龥぀-ゟ゠-ヿ]+";
inline constexpr std::string_view kDeepSeekWordPattern =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+"
    "|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*"
    "|\\s*[\r\n]+"
    "|\\s+(?!\\S)"
    "|\\s+";

// True when `stages` were compiled from exactly the three patterns above, in order:
// only then may deepseek_scan stand in for deepseek_split.
bool deepseek_scanner_implements(std::span<const base::Regex> stages);

// Takes the pieces of a text from deepseek_scan, in order, a batch at a time (each piece
// as its start and end offsets in the text; the span lives only for the call).
class DeepSeekPieceSink {
 public:
  virtual void take(std::span<const bpe::Piece> pieces) = 0;

 protected:
  ~DeepSeekPieceSink() = default;
};

// Hands the pieces of `text` to `sink`: the pieces deepseek_split gives with the three
// stage patterns above, in order, as views into `text`. Returns false when `text` is
// not valid UTF-8 (which the pattern stages refuse with an error); the sink may then
// have taken some pieces, which mean nothing.
bool deepseek_scan(std::string_view text, DeepSeekPieceSink& sink);

// The same, appending the pieces to `pieces`.
bool deepseek_scan(std::string_view text, std::vector<std::string_view>& pieces);

// The same cuts made character by character, without reading stretches of ASCII a
// window of 64 bytes at a time: the path the windows replace, kept for the tests that
// compare the two.
bool deepseek_scan_by_character(std::string_view text, std::vector<std::string_view>& pieces);

}  // namespace druvo::tokenizers
