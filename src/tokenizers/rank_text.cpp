#include "tokenizers/rank_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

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

// The rank lists of the fast path start at a rank no higher than this.
constexpr std::uint64_t kHighestFirstRank = 1024;

// Decodes the n symbols at p, standard base64 with its canonical padding and zero
// data-less bits, of at least one byte, into out; returns the number of bytes written,
// or nothing for a field that is not such an encoding.
std::optional<std::size_t> decode_plain_base64(const char* p, std::size_t n, char* out) noexcept {
  if (n == 0 || n % 4 != 0) return std::nullopt;
  // Symbols decode to 0-63; an invalid byte (kInvalidSymbol) has the top bits set.
  const auto sym = [p](std::size_t i) -> std::uint32_t { return kDecodeTable[static_cast<unsigned char>(p[i])]; };
  char* o = out;
  const std::size_t body = n - 4;
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint32_t a = sym(i), b = sym(i + 1), c = sym(i + 2), d = sym(i + 3);
    if (((a | b | c | d) & 0xC0) != 0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  const std::uint32_t a = sym(body), b = sym(body + 1);
  if (((a | b) & 0xC0) != 0) return std::nullopt;
  const char third = p[body + 2];
  const char fourth = p[body + 3];
  if (third == kPad) {
    // One byte: "xy==", the low four bits of y unused.
    if (fourth != kPad || (b & 0x0F) != 0) return std::nullopt;
    *o++ = static_cast<char>((a << 2) | (b >> 4));
    return static_cast<std::size_t>(o - out);
  }
  const std::uint32_t c = sym(body + 2);
  if ((c & 0xC0) != 0) return std::nullopt;
  if (fourth == kPad) {
    // Two bytes: "xyz=", the low two bits of z unused.
    if ((c & 0x03) != 0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    return static_cast<std::size_t>(o + 2 - out);
  }
  const std::uint32_t d = sym(body + 3);
  if ((d & 0xC0) != 0) return std::nullopt;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  o[0] = static_cast<char>(v >> 16);
  o[1] = static_cast<char>(v >> 8);
  o[2] = static_cast<char>(v);
  return static_cast<std::size_t>(o + 3 - out);
}

// The rank list of a text in the plain form parse_rank_vocabulary describes, or nothing
// for any other text (the tokens' distinctness is checked by the caller).
struct PlainRankList {
  std::string arena;
  std::vector<std::uint32_t> starts;
  bpe::Rank first_rank = 0;
};

std::optional<PlainRankList> read_plain_rank_list(std::string_view text) {
  if (text.empty() || text.size() > 0xFFFFFFFFu) return std::nullopt;
  PlainRankList list;
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            (text.back() != '\n' ? 1 : 0);
  list.starts.reserve(lines + 1);
  list.starts.push_back(0);
  bool plain = false;
  // Every four symbols give at most three bytes.
  list.arena.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* out, std::size_t) -> std::size_t {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t written = 0;
    std::uint64_t expected = 0;
    while (p < end) {
      // The token field: up to the line's first space, which must come before its end.
      const char* q = p;
      while (q < end && *q != ' ' && *q != '\n') ++q;
      if (q == end || *q != ' ') return 0;
      const auto bytes = decode_plain_base64(p, static_cast<std::size_t>(q - p), out + written);
      if (!bytes) return 0;
      written += *bytes;
      // The rank: one to ten digits, then the line's end.
      const char* const digits = q + 1;
      const char* r = digits;
      std::uint64_t rank = 0;
      while (r < end && r - digits < 10 && *r >= '0' && *r <= '9') rank = rank * 10 + static_cast<unsigned>(*r++ - '0');
      if (r == digits || (r < end && *r != '\n')) return 0;
      if (list.starts.size() == 1) {
        if (rank > kHighestFirstRank) return 0;
        list.first_rank = static_cast<bpe::Rank>(rank);
        expected = rank;
      }
      if (rank != expected++) return 0;
      list.starts.push_back(static_cast<std::uint32_t>(written));
      p = r < end ? r + 1 : end;
    }
    plain = true;
    return written;
  });
  if (!plain) return std::nullopt;
  if (list.arena.capacity() > list.arena.size() + (std::size_t{64} << 10)) list.arena.shrink_to_fit();
  return list;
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

base::StatusOr<bpe::Vocabulary> parse_rank_vocabulary(std::string_view text) {
  if (auto list = read_plain_rank_list(text)) {
    auto vocabulary =
        bpe::Vocabulary::from_rank_list(std::move(list->arena), std::move(list->starts), list->first_rank);
    if (vocabulary) return std::move(*vocabulary);
  }
  auto encoder = parse_rank_text(text);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return bpe::Vocabulary(std::move(*encoder));
}

}  // namespace druvo::tokenizers
