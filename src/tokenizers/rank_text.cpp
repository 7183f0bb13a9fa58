#include "tokenizers/rank_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace druvo::tokenizers {

namespace {

using base::CanonicalCode;
using base::Status;

constexpr unsigned char kInvalidSymbol = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<unsigned char, 256> make_decode_table() {
  std::array<unsigned char, 256> table{};
  table.fill(kInvalidSymbol);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
  return table;
}

constexpr std::array<unsigned char, 256> kDecodeTable = make_decode_table();

Base64Error invalid_byte(std::size_t offset, unsigned char byte) {
  return Base64Error{Base64Error::Kind::InvalidByte, offset, byte};
}

// Decodes the last one to four symbols of a field, where padding may appear.
// `start` is the offset of `suffix` in the field.
std::expected<void, Base64Error> decode_suffix(std::string_view suffix, std::size_t start,
                                               std::string& out) {
  std::array<std::uint32_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; k < suffix.size(); ++k) {
    const auto c = static_cast<unsigned char>(suffix[k]);
    if (c == kPad) {
      // Padding may only follow two or three symbols of the last quad.
      if (k < 2) {
        return std::unexpected(invalid_byte(start + k, c));
      }
      if (padding == 0) {
        first_padding = k;
      }
      ++padding;
      continue;
    }
    if (padding > 0) {
      // A symbol after padding: the first "=" is misplaced.
      return std::unexpected(invalid_byte(start + first_padding, kPad));
    }
    last_symbol = c;
    const unsigned char morsel = kDecodeTable[c];
    if (morsel == kInvalidSymbol) {
      return std::unexpected(invalid_byte(start + k, c));
    }
    morsels[count++] = morsel;
  }
  if (count < 2) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, start + count, 0});
  }
  if ((padding + count) % 4 != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});
  }
  const std::size_t bytes = count * 6 / 8;
  const std::uint32_t value = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) |
                              (morsels[3] << 8);
  // Bits of the last symbol that carry no data must be zero (canonical encoding).
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if ((value & unused) != 0) {
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidLastSymbol, start + count - 1, last_symbol});
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (24 - 8 * i)) & 0xFF));
  }
  return {};
}

}  // namespace

std::string Base64Error::to_text() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";  // not reached: every kind is handled above
}

std::expected<std::string, Base64Error> decode_base64(std::string_view field) {
  std::string out;
  const std::size_t n = field.size();
  if (n == 0) {
    return out;
  }
  const std::size_t rem = n % 4;
  // A stray last symbol (one past whole quads) is reported before anything else.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(field[n - 1]);
    if (last != kPad && kDecodeTable[last] == kInvalidSymbol) {
      return std::unexpected(invalid_byte(n - 1, last));
    }
  }
  // Whole quads before the last (possibly padded) group hold no padding.
  const std::size_t body = rem == 0 ? n - 4 : n - rem;
  out.reserve((n / 4 + 1) * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(field[i + k]);
      const unsigned char morsel = kDecodeTable[c];
      if (morsel == kInvalidSymbol) {
        return std::unexpected(invalid_byte(i + k, c));
      }
      value = (value << 6) | morsel;
    }
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
  }
  if (auto done = decode_suffix(field.substr(body), body, out); !done) {
    return std::unexpected(done.error());
  }
  return out;
}

std::string_view int_parse_error_text(IntParseError error) {
  switch (error) {
    case IntParseError::Empty:
      return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit:
      return "invalid digit found in string";
    case IntParseError::PosOverflow:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";  // not reached: every error is handled above
}

std::expected<std::uint32_t, IntParseError> parse_u32_decimal(std::string_view field) {
  if (field.empty()) {
    return std::unexpected(IntParseError::Empty);
  }
  std::string_view digits = field;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) {
      return std::unexpected(IntParseError::InvalidDigit);
    }
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected(IntParseError::InvalidDigit);
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(IntParseError::PosOverflow);
    }
  }
  return static_cast<std::uint32_t>(value);
}

base::StatusOr<RankEncoder> parse_rank_text(std::string_view text) {
  RankEncoder encoder;
  encoder.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t next_index = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
    }
    const std::size_t index = next_index++;
    if (line.empty()) {
      continue;
    }

    // A non-empty line always yields a token field (possibly empty): the text before
    // the first space, or the whole line.
    const std::size_t space = line.find(' ');
    auto token = decode_base64(line.substr(0, space));
    if (!token) {
      return std::unexpected(
          Status(CanonicalCode::InvalidArgument, token.error().to_text())
              .add_context(fmt::format("invalid base64 token on BPE vocab line {}", index)));
    }
    if (space == std::string_view::npos) {
      return std::unexpected(Status(CanonicalCode::InvalidArgument,
                                    fmt::format("BPE vocab line {} missing rank", index)));
    }
    std::string_view rank_field = line.substr(space + 1);
    rank_field = rank_field.substr(0, rank_field.find(' '));
    auto rank = parse_u32_decimal(rank_field);
    if (!rank) {
      return std::unexpected(
          Status(CanonicalCode::InvalidArgument, std::string(int_parse_error_text(rank.error())))
              .add_context(fmt::format("invalid rank in BPE vocab line {}", index)));
    }
    encoder.insert_or_assign(std::move(*token), *rank);
  }
  return encoder;
}

}  // namespace druvo::tokenizers
