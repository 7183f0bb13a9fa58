#pragma once
// A deterministic mixed-language text for cross-checks and benchmarks: prose, code,
// numbers, white-space runs, many scripts, emoji, decomposed accents, and special-token
// spellings (whole, partial and glued to words).
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::tokenizers::testing {

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// About `target_bytes` of text; the same seed always gives the same text. Characters
// are drawn from long-assigned blocks so that every Unicode version agrees on them.
// `specials` are inserted now and then.
// With `random_runs` false the text holds no runs of random characters: closer to prose
// and code.
inline std::string mixed_text(std::size_t target_bytes, const std::vector<std::string>& specials,
                              std::uint32_t seed = 20240601, bool random_runs = true) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const std::vector<std::string_view> kPhrases = {
      "The quick brown fox jumps over the lazy dog. ",
      "It's what they'd've wanted, isn't it? ",
      "WE'LL SEE WHAT YOU'RE DOING. ",
      "def encode(self, text: str) -> list[int]:\n    return self._core.encode(text)\n",
      "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }\n",
      "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 3}}",
      "Der Größenwahn über Änderungen führt zu Ärger. ",
      "Ça coûte 12,50 € — très cher ! ",
      "Привет, как дела? Всё хорошо. ",
      "東京は日本の首都です。人工知能の研究が進んでいる。",
      "你好，世界！今天的天气很好。",
      "안녕하세요, 반갑습니다. ",
      "مرحبا بالعالم، كيف حالك؟ ",
      "नमस्ते दुनिया, आप कैसे हैं? ",
      "สวัสดีครับ ยินดีที่ได้รู้จัก ",
      "Emoji: 😀😃😄 👍🏽 👨‍👩‍👧 🇫🇷 ",
      "x = 3.14159e-10; y = 1234567890123; z = 0xDEADBEEF;\n",
      "    indented line with trailing spaces   \n",
      "\t\ttabs\tand\tmore\ttabs\r\n",
      "\n\n\n",
      "https://example.com/path/to/page?query=1&b=2#frag ",
      "re\u0301sume\u0301 cafe\u0301 na\u0308ive ",  // decomposed accents (NFC composes them)
      "\u1100\u1161\u11a8 ",                        // conjoining jamo
      "\u212b\u2126 ",                              // singletons that NFC replaces
      "1st 2nd 3rd 4th ٠١٢٣ १२३ ²³ ½ ",
      "   ",
      "a  b   c    d     e\n",
  };
  // Blocks fully assigned for many Unicode versions (U+0338 is left out: it composes
  // with a preceding ">").
  static const std::vector<std::pair<char32_t, char32_t>> kRanges = {
      {0x21, 0x7E},       {0xA1, 0xFF},       {0x100, 0x17F},     {0x391, 0x3A1},     {0x3B1, 0x3C9},
      {0x410, 0x44F},     {0x5D0, 0x5EA},     {0x621, 0x63A},     {0x905, 0x939},     {0xE01, 0xE2E},
      {0x3041, 0x3094},   {0x30A1, 0x30F6},   {0x4E00, 0x9FA5},   {0xAC00, 0xD7A3},   {0x2010, 0x2027},
      {0x2200, 0x22FF},   {0x2500, 0x257F},   {0xFF01, 0xFF5E},   {0x1F600, 0x1F64F}, {0x300, 0x337},
      {0x339, 0x34E},     {0x660, 0x669},
  };
  // White space and its near misses (U+180E, U+200B and U+FEFF are not White_Space).
  static const std::vector<std::string_view> kSpaces = {
      " ",      "  ",     "\n",     "\t",     "\r\n",   " \n ",   "\u00a0", "\u3000", "\u2003", "\n\n",
      "\u0085", "\u2028", "\u2029", "\u205f", "\u180e", "\u200b", "\ufeff", "\v",     "\f",     "\x1c"};

  std::string out;
  out.reserve(target_bytes + 256);
  while (out.size() < target_bytes) {
    const std::size_t what = pick(100);
    if (what < 45 || (what < 70 && !random_runs)) {
      out += kPhrases[pick(kPhrases.size())];
    } else if (what < 70 && random_runs) {
      // A run of random characters from one block.
      const auto [lo, hi] = kRanges[pick(kRanges.size())];
      const std::size_t len = 1 + pick(12);
      for (std::size_t i = 0; i < len; ++i) append_utf8(out, lo + static_cast<char32_t>(pick(hi - lo + 1)));
    } else if (what < 80) {
      out += kSpaces[pick(kSpaces.size())];
    } else if (what < 88) {
      out += std::to_string(rng() % 100000000);
    } else if (!specials.empty()) {
      const std::string& s = specials[pick(specials.size())];
      switch (pick(4)) {
        case 0: out += s; break;                                      // whole
        case 1:  // glued to words
          out.append("word").append(s).append("word");
          break;
        case 2: out += s.substr(0, 1 + pick(s.size() - 1)); break;    // a partial spelling
        default: out.append(s).append(s); break;                      // back to back
      }
    }
  }
  return out;
}

}  // namespace druvo::tokenizers::testing
