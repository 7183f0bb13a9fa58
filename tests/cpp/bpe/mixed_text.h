#pragma once
// Mixed text for the differential tests and benchmarks: the source tree's own files,
// vocabulary tokens glued at random, words in several scripts, numbers, punctuation,
// stray bytes and long runs, plus a simple cut of such text into pieces.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::bpe::toy {

inline void append_utf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Text files of the source tree (C++, CMake, Markdown, Python), concatenated.
inline std::string source_tree_text(std::size_t limit) {
  std::string out;
#ifdef DRUVO_SOURCE_DIR
  std::error_code ec;
  for (const char* dir : {"src", "tests", "bench", "cmake", "python", "scripts", "tools"}) {
    const auto root = std::filesystem::path(DRUVO_SOURCE_DIR) / dir;
    if (!std::filesystem::is_directory(root, ec)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      const auto ext = e.path().extension().string();
      if (e.is_regular_file() &&
          (ext == ".cpp" || ext == ".h" || ext == ".txt" || ext == ".md" || ext == ".py" ||
           ext == ".cmake")) {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
      if (out.size() >= limit) return out.substr(0, limit);
    }
  }
#endif
  return out;
}

// About `bytes` bytes of mixed text; `tokens` are the vocabulary's tokens by rank.
inline std::string mixed_text(const std::vector<std::string>& tokens, std::uint32_t seed,
                              std::size_t bytes) {
  std::mt19937 rng(seed);
  std::string s = source_tree_text(bytes / 4);
  struct Block {
    std::uint32_t lo, hi;
  };
  const Block scripts[] = {{0xC0, 0xFF},       {0x391, 0x3C9},   {0x410, 0x44F},
                           {0x627, 0x64A},     {0x905, 0x939},   {0x4E00, 0x9FFF},
                           {0x3041, 0x3096},   {0xAC00, 0xD7A3}, {0x1F600, 0x1F64F},
                           {0x0E01, 0x0E30}};
  const char* punct[] = {".", ",", "!", "?", "...", " - ", "--", "();", "{}", "\"", "'s", "'ll",
                         "://", "==", "\n", "\n\n", "\t", "  ", "    "};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  while (s.size() < bytes) {
    switch (pick(8)) {
      case 0:
      case 1:
      case 2: {  // vocabulary tokens glued together, mostly common ones
        for (int k = 1 + static_cast<int>(pick(6)); k > 0; --k) {
          const std::size_t t = pick(4) == 0 ? pick(tokens.size()) : pick(std::min<std::size_t>(20000, tokens.size()));
          s += tokens[t];
        }
        if (pick(3) == 0) s += " ";
        break;
      }
      case 3: {  // words in one script
        const Block& b = scripts[pick(std::size(scripts))];
        for (int w = 1 + static_cast<int>(pick(5)); w > 0; --w) {
          for (int k = 1 + static_cast<int>(pick(8)); k > 0; --k) {
            append_utf8(s, b.lo + static_cast<std::uint32_t>(pick(b.hi - b.lo + 1)));
          }
          s += pick(4) == 0 ? punct[pick(std::size(punct))] : " ";
        }
        break;
      }
      case 4: {  // numbers and punctuation
        s += std::to_string(rng() % 1000000);
        s += punct[pick(std::size(punct))];
        if (pick(2) == 0) s += std::to_string(rng()) + "." + std::to_string(rng() % 1000);
        break;
      }
      case 5: {  // stray bytes, often invalid UTF-8
        for (int k = 1 + static_cast<int>(pick(6)); k > 0; --k) s.push_back(static_cast<char>(rng()));
        break;
      }
      case 6: {  // a run of one token or character
        const std::string unit = pick(2) == 0 ? tokens[pick(std::min<std::size_t>(5000, tokens.size()))]
                                              : std::string(1, " -=*#0a\n"[pick(8)]);
        for (std::size_t k = 1 + pick(pick(20) == 0 ? 3000 : 40); k > 0; --k) s += unit;
        break;
      }
      default: {  // plain English-like words
        static const char* words[] = {"the", "encoding", "token", "merge", "Hello", "world",
                                      "of", "and", "tokenizer", "isn't", "we're", "GPU"};
        for (int k = 1 + static_cast<int>(pick(10)); k > 0; --k) {
          s += words[pick(std::size(words))];
          s += pick(5) == 0 ? punct[pick(std::size(punct))] : " ";
        }
      }
    }
  }
  return s;
}

// A simple cut into pieces: an optional space with a run of letters (ASCII letters and
// every byte from 0x80), up to three digits, a run of white space, or an optional space
// with a run of other bytes. Now and then a stretch of up to `long_max` bytes is taken
// whole, whatever it holds.
inline std::vector<std::string_view> split_pieces(std::string_view text, std::uint32_t seed,
                                                  std::size_t long_max) {
  auto cls = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return 0;
    if (c >= '0' && c <= '9') return 1;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 2;
    return 3;
  };
  std::mt19937 rng(seed);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (rng() % 500 == 0) {
      j = std::min(text.size(), i + 1 + rng() % long_max);
    } else {
      const auto c = [&](std::size_t k) { return cls(static_cast<unsigned char>(text[k])); };
      if (text[j] == ' ' && j + 1 < text.size() && (c(j + 1) == 0 || c(j + 1) == 3)) ++j;
      const int k = c(j);
      const std::size_t start = j;
      while (j < text.size() && c(j) == k && (k != 1 || j - start < 3)) ++j;
    }
    pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  return pieces;
}

}  // namespace druvo::bpe::toy
