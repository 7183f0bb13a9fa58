#pragma once
// Texts for the differential tests of the scanners' windows of 64 ASCII bytes: the
// snippets that decide where pieces end (contractions, capitals after small letters,
// runs of digits, punctuation with CR, LF and "/" after it, white space with and without
// newlines) placed at every offset of a window and across window ends, characters beyond
// ASCII and invalid bytes at every position, runs crossing one or more windows, every
// short string over the ASCII bytes that decide branches, and random ASCII-heavy text.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::bpe::window_texts {

inline const std::vector<std::string_view>& snippets() {
  static const std::vector<std::string_view> s = {
      "word", " word", "Word", " WORD", "camelCaseWord", "HTTPServer", "iPhone", "don't", "DON'T", "we're",
      "they'Ve", "it'sx", "x'd'd", "I'LL", "'s", " 's", "''s", "!'s", "1's", "o'r", "a'l", "'",
      "12345678", " 1234", "x1y22z333", "1,000", "!!!\n", ";\n/", "_\n//", "*/\n", "a\n/b", ".\n\n  ",
      ".\r\n\r\n", "a//b", "\t(x", " (x", "((x", "\t\t(", "  \n  \n x", "\n \n", "\r\n\r\n", "    return",
      "\n\n\n", "x  ", "x \t y", "  ", "(", "/", "\"abc\"", "a.b", "{\n    x = y;\n}\n", "\v\f", "\x01\x7f",
      " \x0b" "a", "-->", " -- ", "'re'", "s'", "A'B",
  };
  return s;
}

// Characters beyond ASCII that may continue or end an ASCII run: small and capital
// letters, a mark, white space, punctuation, CJK, a four-byte symbol, a titlecase and a
// modifier letter, numbers.
inline const std::vector<std::string_view>& foreign() {
  static const std::vector<std::string_view> f = {
      "\xC3\xA9", "\xC3\x89", "\xCC\x81", "\xC2\xA0", "\xE2\x80\x94", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8", "\xC7\x85", "\xCA\xB0", "\xC2\xB2", "\xD9\xA3", "\xC5\xBF", "\xE3\x80\x80", "\xC2\x85",
  };
  return f;
}

// Sequences that are not UTF-8.
inline const std::vector<std::string_view>& invalid() {
  static const std::vector<std::string_view> b = {"\x80", "\xFF", "\xC3", "\xE4\xB8", "\xED\xA0\x80", "\xC0\xAF"};
  return b;
}

// Each snippet after fillers of several shapes cut to every length from 0 to 140, and
// followed by text, so that it meets the start and the end of a window at every offset.
inline std::vector<std::string> snippets_at_every_offset() {
  const std::string_view fillers[] = {"a ", "ab", " ", "x\n", "1", ".", "Ab c'd 12 ; "};
  std::vector<std::string> texts;
  for (const std::string_view filler : fillers) {
    std::string long_filler;
    while (long_filler.size() < 200) long_filler += filler;
    for (std::size_t k = 0; k <= 140; ++k) {
      for (const std::string_view snippet : snippets()) {
        std::string text = long_filler.substr(0, k);
        text += snippet;
        texts.push_back(text);
        text += " tail of the text, long enough to fill a window of its own after the snippet";
        texts.push_back(std::move(text));
      }
    }
  }
  return texts;
}

// A text of about 200 ASCII bytes with every kind of piece.
inline std::string ascii_base_text() {
  return "The quick brown fox's den, isn't it? HTTPServer parses 12345 bytes;\n\tx = y // z\n"
         "  if (a  &&  b) {\r\n    return 'q';\n  }\n\n\nWe'LL see: 7.5%, 1,000 ... O'Neil\t\t-> done.  ";
}

// The base text with one character beyond ASCII (or, with `with_invalid`, also an
// invalid sequence) inserted at every position.
inline std::vector<std::string> foreign_at_every_position(bool with_invalid) {
  const std::string base = ascii_base_text();
  std::vector<std::string_view> inserts = foreign();
  if (with_invalid) inserts.insert(inserts.end(), invalid().begin(), invalid().end());
  std::vector<std::string> texts;
  for (std::size_t i = 0; i <= base.size(); ++i) {
    for (const std::string_view c : inserts) {
      std::string text = base.substr(0, i);
      text += c;
      text += base.substr(i);
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

// Runs of one unit, of lengths around one, two and three windows, between several leads
// and ends.
inline std::vector<std::string> runs_across_windows() {
  const std::string_view units[] = {"a", "A", "aB", "1", " ", "\t", "\n", " \n", "\r\n", "!", "/", "'s",
                                    "\n/", "-", "ab'", "a ", " \n ", "x'd"};
  const std::string_view leads[] = {"", "x", " ", "(", "\n", "1", "'", "\xC3\xA9"};
  const std::string_view ends[] = {"", "x", " y", "!", "\n", "\xC3\xA9", "'s"};
  std::vector<std::size_t> lengths = {1, 2, 3, 4};
  for (std::size_t n = 58; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n = 124; n <= 132; ++n) lengths.push_back(n);
  for (std::size_t n : {190u, 192u, 195u}) lengths.push_back(n);
  std::vector<std::string> texts;
  for (const std::string_view unit : units) {
    for (const std::size_t n : lengths) {
      std::string run;
      for (std::size_t k = 0; k < n; ++k) run += unit;
      // Units of several bytes: runs of every byte length too.
      const std::string cut = run.substr(0, n);
      for (const std::string_view lead : leads) {
        for (const std::string_view end : ends) {
          texts.push_back(std::string(lead) + run + std::string(end));
          if (unit.size() > 1) texts.push_back(std::string(lead) + cut + std::string(end));
        }
      }
    }
  }
  return texts;
}

// Every string of 1 to `max_len` characters of `alphabet`.
inline std::vector<std::string> all_strings(const std::vector<std::string_view>& alphabet, std::size_t max_len) {
  std::vector<std::string> all;
  std::vector<std::string> level = {""};
  for (std::size_t len = 1; len <= max_len; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : level) {
      for (const std::string_view c : alphabet) longer.push_back(t + std::string(c));
    }
    level = std::move(longer);
    all.insert(all.end(), level.begin(), level.end());
  }
  return all;
}

// The ASCII bytes that decide branches, for all_strings.
inline const std::vector<std::string_view>& deciding_bytes() {
  static const std::vector<std::string_view> a = {"a", "Z", "s", "e", "l", "0", " ", "\t", "\n", "\r", "/", "'", "!"};
  return a;
}

// Every string of up to four deciding bytes, alone and after fillers that put it across
// the end of the first window, with text after it.
inline std::vector<std::string> short_strings_across_window_ends() {
  std::vector<std::string> texts;
  const std::vector<std::string> shorts = all_strings(deciding_bytes(), 4);
  for (const std::string& s : shorts) texts.push_back(s);
  const std::string filler = "a b c d e f g h i j k l m n o p q r s t u v w x y z A B C D E F G H ";
  for (const std::size_t k : {59u, 61u, 62u, 63u}) {
    for (const std::string& s : shorts) texts.push_back(filler.substr(0, k) + s + " and more text after it, to go on");
  }
  return texts;
}

// Random texts of snippets, deciding bytes and now and then a character beyond ASCII.
inline std::vector<std::string> random_ascii_heavy(std::uint64_t seed, std::size_t total) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  while (bytes < total) {
    std::string text;
    const std::size_t parts = 1 + rng() % 80;
    for (std::size_t k = 0; k < parts; ++k) {
      const unsigned what = static_cast<unsigned>(rng() % 20);
      if (what < 9) {
        text += snippets()[rng() % snippets().size()];
      } else if (what < 18) {
        text += deciding_bytes()[rng() % deciding_bytes().size()];
      } else {
        text += foreign()[rng() % foreign().size()];
      }
    }
    bytes += text.size();
    texts.push_back(std::move(text));
  }
  return texts;
}

// A text whole and then line by line (each line with its newline).
inline std::vector<std::string> whole_and_lines(const std::string& text) {
  std::vector<std::string> out{text};
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Windows of many pieces (up to one per byte): each unit repeated each number of times in
// `reps`, alone and after a few bytes.
inline std::vector<std::string> repeated_units(std::initializer_list<std::string_view> units,
                                               std::initializer_list<std::size_t> reps) {
  std::vector<std::string> out;
  for (const std::string_view unit : units) {
    for (const std::size_t lead : {0u, 1u, 5u, 63u}) {
      for (const std::size_t n : reps) {
        std::string text(lead, 'q');
        for (std::size_t r = 0; r < n; ++r) text += unit;
        out.push_back(std::move(text));
      }
    }
  }
  return out;
}

// 3,000 random texts of up to 299 bytes, each byte taken from `common` or, one time in
// `one_in`, any byte at all (so mostly text that is not UTF-8).
inline std::vector<std::string> random_byte_texts(std::uint64_t seed, std::string_view common, unsigned one_in) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int k = 0; k < 3000; ++k) {
    std::string text;
    const std::size_t len = rng() % 300;
    for (std::size_t i = 0; i < len; ++i) {
      text += rng() % one_in == 0 ? static_cast<char>(rng()) : common[rng() % common.size()];
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace druvo::bpe::window_texts
