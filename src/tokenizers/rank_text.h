#pragma once
// Rank texts: one vocabulary token per line, "<base64 token> <decimal rank>".
//
// parse_rank_text turns such a text into the encoder map of the BPE engine: token
// bytes to rank. Lines end in LF (a CR directly before the LF is dropped too); empty
// lines are skipped but keep their number; text after a second space is ignored; a
// token that occurs twice keeps the rank of its last line. Ranks need not be unique,
// ordered or contiguous: the family builders check what they need.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/status.h"
#include "bpe/rank.h"
#include "bpe/vocabulary.h"

namespace druvo::tokenizers {

using bpe::Rank;

// Token bytes to rank: the encoder map the BPE engine takes over.
using RankEncoder = bpe::EncoderMap;

// The decoder error of decode_base64; its text is the message of the parse failure.
struct Base64Error {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol: offset in the field; InvalidLength: length
  unsigned char byte = 0;  // InvalidByte, InvalidLastSymbol: the offending byte

  std::string to_text() const;
  bool operator==(const Base64Error&) const = default;
};

// Standard base64 (A-Z a-z 0-9 + /) with canonical "=" padding and zero trailing bits.
// The empty field decodes to the empty byte string.
std::expected<std::string, Base64Error> decode_base64(std::string_view field);

// The error of parse_u32_decimal; its text is the message of the parse failure.
enum class IntParseError : std::uint8_t { Empty, InvalidDigit, PosOverflow };
std::string_view int_parse_error_text(IntParseError error);

// Decimal digits of an unsigned 32-bit value, optionally preceded by one "+".
std::expected<std::uint32_t, IntParseError> parse_u32_decimal(std::string_view field);

// The encoder map of a rank text, or INVALID_ARGUMENT naming the first bad line.
base::StatusOr<RankEncoder> parse_rank_text(std::string_view text);

// The same entries and errors as parse_rank_text, as the engine's vocabulary. A text whose
// lines all read "<token> <rank>" plainly (canonical base64 of a non-empty token, one
// space, decimal digits, a line feed or the end of the text; no carriage return, empty
// line, "+" or third field), with distinct tokens and ranks that ascend one at a time from
// a first rank of at most 1024, reads to a rank list in one pass, without building the
// map; every other text goes through parse_rank_text.
base::StatusOr<bpe::Vocabulary> parse_rank_vocabulary(std::string_view text);

}  // namespace druvo::tokenizers
