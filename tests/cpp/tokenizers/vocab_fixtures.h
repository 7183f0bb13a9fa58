/*
 * Builds rank texts in the line format parse_rank_text reads: a base64 token, a space, a decimal
 * rank and a line feed. o200k_rank_text reads the package file on its first call and returns the
 * same string afterwards. byte_rank_text builds small vocabularies from the 256 single bytes plus
 * any merges.
 */
#pragma once
// Rank texts for the tokenizer tests: the package's o200k text read from the source
// tree, and small synthetic vocabularies.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::tokenizers::testing {

// Nothing checks that the file opened; an unreadable path yields an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const std::string& o200k_rank_text() {
  static const std::string text = read_file(std::string(DRUVO_SOURCE_DIR) + "/python/druvo_renderers/data/o200k_base.tiktoken");
  return text;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes forms a 24-bit value whose four 6-bit slices index the
  // alphabet.
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==": byte 0xFF gives v = 0xFF0000, slices 63 and
  // 48, so "/w==".
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The 256 single bytes at ranks 0 to 255, then `merges` numbered on from `next_rank`.
inline std::string byte_rank_text(const std::vector<std::string>& merges = {}, unsigned next_rank = 256) {
  std::string out;
  for (unsigned b = 0; b < 256; ++b) {
    out += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  }
  // next_rank++ numbers the merges consecutively; with the default start, two merges get ranks 256
  // and 257.
  for (const auto& m : merges) out += base64(m) + " " + std::to_string(next_rank++) + "\n";
  return out;
}

}  // namespace druvo::tokenizers::testing
