#include "bpe/core_bpe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/utf8.h"
#include "bpe/mixed_text.h"
#include "bpe/scanner.h"
#include "bpe/split_scanners.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe {
namespace {

using Ranks = std::vector<Rank>;

// The 256 single bytes at their byte values, then a few merged tokens:
// "ab" 256, "cd" 257, "abcd" 258, "  " 259, "xy" 260.
EncoderMap small_vocab() {
  EncoderMap v;
  for (int b = 0; b < 256; ++b) v.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  v.emplace("ab", 256);
  v.emplace("cd", 257);
  v.emplace("abcd", 258);
  v.emplace("  ", 259);
  v.emplace("xy", 260);
  return v;
}

SpecialTokensMap small_specials() { return {{"<|s|>", 1000}, {"<|s|>>", 1001}, {"<|t|>", 1002}}; }

// Splits at blanks: runs of non-blanks, runs of blanks.
constexpr std::string_view kWordsPattern = "\\S+|\\s+";

CoreBPE build(EncoderMap v, SpecialTokensMap s, std::string_view pattern, TokenizerOpts opts = {}) {
  auto e = CoreBPE::new_with_options(std::move(v), std::move(s), pattern, opts);
  if (!e) {
    ADD_FAILURE() << e.error().to_text();
    std::abort();
  }
  return std::move(*e);
}

Ranks ordinary(const CoreBPE& e, std::string_view text) {
  auto r = e.encode_ordinary(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_text());
  return r ? *r : Ranks{};
}

Ranks special(const CoreBPE& e, std::string_view text) {
  auto r = e.encode_with_special_tokens(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_text());
  return r ? *r : Ranks{};
}

const TokenizerOpts kAllOptions[] = {
    {false, false, false}, {false, false, true}, {false, true, false}, {false, true, true},
    {true, false, false},  {true, false, true},  {true, true, false},  {true, true, true},
};

TEST(CoreBpe, EncodeWithSpecialTokensTable) {
  const CoreBPE e = build(small_vocab(), small_specials(), kWordsPattern);
  struct Row {
    std::string text;
    Ranks with_special;
    Ranks ordinary;
  };
  const Rank lt = '<', bar = '|', s = 's', t = 't', gt = '>';
  const Row rows[] = {
      {"", {}, {}},
      {"abcd ab", {258, ' ', 256}, {258, ' ', 256}},
      {"<|s|>", {1000}, {lt, bar, s, bar, gt}},
      // Back to back, with stretches before and after.
      {"ab<|s|><|t|>cd", {256, 1000, 1002, 257}, {256, lt, bar, s, bar, gt, lt, bar, t, bar, gt, 257}},
      // The longer of two spellings that start at one place wins.
      {"<|s|>>", {1001}, {lt, bar, s, bar, gt, gt}},
      // No piece crosses a special token: "ab" and "cd" around it are pieces of their own.
      {"a<|t|>bcd", {'a', 1002, 'b', 257}, {'a', lt, bar, t, bar, gt, 'b', 257}},
      {"xy   x", {260, 259, ' ', 'x'}, {260, 259, ' ', 'x'}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(special(e, row.text), row.with_special);
    EXPECT_EQ(ordinary(e, row.text), row.ordinary);
  }
}

TEST(CoreBpe, AllowedSubsetEncodesOtherSpellingsAsText) {
  const CoreBPE e = build(small_vocab(), small_specials(), kWordsPattern);
  const Rank lt = '<', bar = '|', s = 's', gt = '>';
  auto r = e.encode_with_allowed_special("<|s|>ab<|t|>", SpellingSet{"<|t|>"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Ranks{lt, bar, s, bar, gt, 256, 1002}));
  // "<|s|>>" is allowed but "<|s|>" is not: the longer spelling is found first.
  r = e.encode_with_allowed_special("<|s|>> <|s|>", SpellingSet{"<|s|>>"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Ranks{1001, ' ', lt, bar, s, bar, gt}));
  // An empty set allows nothing.
  r = e.encode_with_allowed_special("<|t|>", SpellingSet{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ordinary(e, "<|t|>"));
}

TEST(CoreBpe, NoSpecialTokensEncodesEverythingOrdinarily) {
  const CoreBPE e = build(small_vocab(), {}, kWordsPattern);
  EXPECT_EQ(special(e, "<|s|> abcd"), ordinary(e, "<|s|> abcd"));
  EXPECT_EQ(special(e, ""), Ranks{});
}

TEST(CoreBpe, EveryOptionGivesTheSameRanks) {
  const std::string texts[] = {"abcd", "abcdab", "cdab xy  abab", "zzz", "a", "abcabcdxyxy"};
  const Ranks expected[] = {{258}, {258, 256}, {257, 256, ' ', 260, 259, 256, 256}, {'z', 'z', 'z'},
                            {'a'}, {256, 'c', 258, 260, 260}};
  for (const auto& opts : kAllOptions) {
    SCOPED_TRACE(opts.debug());
    const CoreBPE e = build(small_vocab(), small_specials(), kWordsPattern, opts);
    EXPECT_EQ(e.common().backtrack_bpe.has_value(), opts.use_backtrack_bpe);
    for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(ordinary(e, texts[i]), expected[i]) << texts[i];
  }
}

// A long piece that is a token is that token, even where no merge forms it: the engine
// need not look it up whole before merging, but must give it whole. The text is long
// enough for repeats to be remembered within the call.
TEST(CoreBpe, ALongPieceThatIsATokenIsThatToken) {
  const std::string lone = "qwertyuiopasdfghjklzx";  // 21 bytes; none of its pairs is a token
  EncoderMap v = small_vocab();
  v.emplace(lone, 261);
  v.emplace("abababababababababab", 262);  // 20 bytes that merges would cut into "ab"s
  std::string text;
  Ranks expected;
  for (int i = 0; i < 400; ++i) {
    text += lone + " abababababababababab ";
    expected.insert(expected.end(), {261, ' ', 262, ' '});
  }
  for (const auto& opts : kAllOptions) {
    SCOPED_TRACE(opts.debug());
    const CoreBPE e = build(v, {}, kWordsPattern, opts);
    EXPECT_EQ(ordinary(e, lone), (Ranks{261}));
    EXPECT_EQ(ordinary(e, "abababababababababab"), (Ranks{262}));
    EXPECT_EQ(ordinary(e, text), expected);
  }
}

// The pieces of `text` as the engine's compiled split pattern cuts them, or as the
// o200k scanner does.
std::vector<std::string_view> pieces_of(const CoreBPE& e, std::string_view text) {
  std::vector<std::string_view> pieces;
  if (const base::Regex* split = e.split_regex()) {
    auto r = split->for_each_match(text, [&](base::RegexMatch m) { pieces.push_back(text.substr(m.start, m.end - m.start)); });
    EXPECT_TRUE(r.has_value());
  } else {
    O200kScanner scanner(text);
    while (auto p = scanner.next()) pieces.push_back(text.substr(p->start, p->end - p->start));
  }
  return pieces;
}

// The ranks of `text` with every piece encoded as a text of its own: too short for the
// engine to remember pieces within the call.
Ranks piece_by_piece(const CoreBPE& e, std::string_view text) {
  Ranks out;
  for (const std::string_view piece : pieces_of(e, text)) {
    const Ranks part = ordinary(e, piece);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A long text of one short piece that is no token, repeated: every occurrence after the
// first takes the ranks remembered from an earlier one. Whatever merges the piece, the
// ranks are those of the piece encoded alone.
TEST(CoreBpe, RepeatedPiecesThatAreNoTokensWithEveryOption) {
  const std::string units[] = {"zzq ", "abcab ", "xyx\n", "zq\tzq "};
  for (const auto& opts : kAllOptions) {
    SCOPED_TRACE(opts.debug());
    const CoreBPE e = build(small_vocab(), {}, kWordsPattern, opts);
    for (const std::string& unit : units) {
      std::string text;
      while (text.size() < 64 * 1024) text += unit;
      EXPECT_EQ(ordinary(e, text), piece_by_piece(e, text)) << unit;
    }
  }
}

TEST(CoreBpe, ConstructionErrors) {
  struct Row {
    EncoderMap vocab;
    SpecialTokensMap specials;
    std::string pattern;
    std::string message_start;
  };
  EncoderMap twice = small_vocab();
  twice.emplace("zz", 256);  // "ab" has rank 256 too
  const Row rows[] = {
      {small_vocab(), {}, "(ab", "regex parse error at offset 3: missing closing parenthesis"},
      {small_vocab(), {}, "[a-", "regex parse error at offset 0: unclosed character class"},
      {small_vocab(), {{"bad\xFF", 5}}, "a", "regex parse error"},
      {twice, {}, "a", "assertion failed: encoder.len() == decoder.len()"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    auto e = CoreBPE::new_(row.vocab, row.specials, row.pattern);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().canonical(), base::CanonicalCode::InvalidArgument);
    EXPECT_EQ(e.error().message().rfind(row.message_start, 0), 0u) << e.error().message();
  }
}

TEST(CoreBpe, TheExactO200kPatternTakesTheScanner) {
  const CoreBPE fast = build(small_vocab(), {}, kO200kPattern);
  EXPECT_TRUE(fast.is_o200k_fast_parser());
  EXPECT_EQ(fast.split_regex(), nullptr);
  // Same length, one byte different.
  std::string other(kO200kPattern);
  const auto at = other.find("{1,3}");
  ASSERT_NE(at, std::string::npos);
  other[at + 3] = '4';
  ASSERT_EQ(other.size(), 274u);
  const CoreBPE slow = build(small_vocab(), {}, other);
  EXPECT_FALSE(slow.is_o200k_fast_parser());
  ASSERT_NE(slow.split_regex(), nullptr);
  EXPECT_EQ(slow.split_regex()->pattern(), other);
}

TEST(CoreBpe, WholeTextIsOnePieceWithTheDeepSeekOptions) {
  const TokenizerOpts deepseek{true, true, false};
  const CoreBPE e = build(small_vocab(), {}, "(?s).+", deepseek);
  EXPECT_FALSE(e.common().backtrack_bpe.has_value());
  // "b\nc" would be cut apart by a split pattern; here "ab\ncd" merges as one piece.
  EXPECT_EQ(ordinary(e, "ab\ncd"), (Ranks{256, '\n', 257}));
  EXPECT_EQ(ordinary(e, "abcd"), (Ranks{258}));
  EXPECT_NE(e.debug().find("backtrack_bpe: None"), std::string::npos);
}

TEST(CoreBpe, GappedRanksGetNoBacktrackingEncoder) {
  EncoderMap v = small_vocab();
  v.erase("xy");
  v.emplace("xy", 5000);
  const CoreBPE e = build(std::move(v), {}, kWordsPattern);
  EXPECT_FALSE(e.common().backtrack_bpe.has_value());
  EXPECT_EQ(ordinary(e, "xyxyab"), (Ranks{5000, 5000, 256}));
}

TEST(CoreBpe, DecodeTable) {
  SpecialTokensMap specials = small_specials();
  specials.emplace("<|same|>", 'q');      // also an ordinary rank
  specials.emplace("<|twin1|>", 2000);
  specials.emplace("<|twin2|>", 2000);    // two spellings, one rank
  const CoreBPE e = build(small_vocab(), specials, kWordsPattern);
  auto d = e.decode_bytes(Ranks{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "");
  d = e.decode_bytes(Ranks{258, 1000, ' ', 1001});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "abcd<|s|> <|s|>>");
  d = e.decode_bytes(Ranks{'q'});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "q");
  d = e.decode_bytes(Ranks{2000});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(*d == "<|twin1|>" || *d == "<|twin2|>") << *d;
  d = e.decode_bytes(Ranks{256, 4242, 257});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().to_text(), "INVALID_ARGUMENT: Invalid token for decoding: 4242");
  EXPECT_TRUE(d.error().contexts().empty());
  // "é" is C3 A9: the first byte alone is replaced.
  auto text = e.decode(Ranks{'a', 0xC3, 'b', 0xC3, 0xA9});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b\xC3\xA9");
  EXPECT_FALSE(e.decode(Ranks{9999}).has_value());
}

TEST(CoreBpe, MaxRankAndSpecialTokens) {
  const CoreBPE e = build(small_vocab(), small_specials(), kWordsPattern);
  EXPECT_EQ(e.max_rank_plus_one(), 261u);
  std::map<std::string, Rank> seen(e.special_tokens_iter().begin(), e.special_tokens_iter().end());
  EXPECT_EQ(seen, (std::map<std::string, Rank>{{"<|s|>", 1000}, {"<|s|>>", 1001}, {"<|t|>", 1002}}));
  const CoreBPE empty = build({}, {}, kWordsPattern);
  try {
    (void)empty.max_rank_plus_one();
    ADD_FAILURE() << "no panic";
  } catch (const PanicError& p) {
    EXPECT_EQ(p.message(), "called `Option::unwrap()` on a `None` value");
  }
}

TEST(CoreBpe, SpecialTokensPatternIsLongestFirst) {
  EXPECT_EQ(special_tokens_pattern({{"<a>", 1}, {"<a>>", 2}, {"<b>", 3}, {"[x]", 4}}),
            "\\<a\\>\\>|\\<a\\>|\\<b\\>|\\[x\\]");
  EXPECT_EQ(special_tokens_pattern({}), "");
}

TEST(CoreBpe, DebugForms) {
  EXPECT_EQ(TokenizerOpts{}.debug(),
            "TokenizerOpts { use_rank_map: true, use_adaptive_bpe: true, use_backtrack_bpe: true }");
  const CoreBPE fast = build(small_vocab(), {{"<|t|>", 1002}}, kO200kPattern);
  EXPECT_EQ(fast.debug(),
            "O200KFastParser(O200KFastParser { core: CoreBPECommon { encoder: {261 entries}, "
            "rank_map: RankMap(rest=1), special_tokens_encoder: {1 entries}, decoder: {261 entries}, "
            "special_tokens_decoder: {1 entries}, special_regex_tls: Regex(\"\\\\<\\\\|t\\\\|\\\\>\"), "
            "backtrack_bpe: Some(BacktrackBpe(tokens=261)), opts: TokenizerOpts { use_rank_map: true, "
            "use_adaptive_bpe: true, use_backtrack_bpe: true } } })");
  const CoreBPE slow = build(small_vocab(), {}, "\\s+", TokenizerOpts{false, false, false});
  EXPECT_EQ(slow.debug().rfind("RegexCoreBPE(RegexCoreBPE { core: CoreBPECommon { encoder: {261 entries}", 0), 0u);
  EXPECT_NE(slow.debug().find("backtrack_bpe: None, opts: TokenizerOpts { use_rank_map: false, "
                              "use_adaptive_bpe: false, use_backtrack_bpe: false } }, regex_tls: "
                              "Regex(\"\\\\s+\") })"),
            std::string::npos)
      << slow.debug();
  const BpeEncodeError err{base::RegexError{base::RegexError::Kind::Match, -47, 0, "match limit exceeded"}, 12};
  EXPECT_EQ(err.to_text(), "Regex error on text of length 12: match limit exceeded");
  EXPECT_EQ(err.debug(), "BpeEncodeError { error: \"match limit exceeded\", text_len: 12 }");
}

TEST(CoreBpe, EngineErrorsReportTheWholeTextLength) {
  const CoreBPE e = build(small_vocab(), small_specials(), "(a+)+[0-9]|\\S");
  const base::RegexLimits saved = base::Regex::thread_limits();
  base::RegexLimits tight = saved;
  tight.match_limit = 2000;
  base::Regex::set_thread_limits(tight);
  const std::string text = "<|s|>" + std::string(40, 'a') + "x";
  auto with_special = e.encode_with_special_tokens(text);
  auto plain = e.encode_ordinary(std::string(40, 'a') + "x");
  base::Regex::set_thread_limits(saved);
  ASSERT_FALSE(with_special.has_value());
  EXPECT_EQ(with_special.error().text_len, text.size());  // not the stretch after the token
  EXPECT_EQ(with_special.error().to_text(), "Regex error on text of length 46: match limit exceeded");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text_len, 41u);
}

TEST(CoreBpe, InvalidUtf8IsAnEngineErrorOnTheCompiledPaths) {
  const CoreBPE words = build(small_vocab(), small_specials(), kWordsPattern);
  const std::string bad = "ab \xFF cd";
  auto r = words.encode_ordinary(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text_len, bad.size());
  EXPECT_NE(r.error().to_text().find("UTF-8 error"), std::string::npos) << r.error().to_text();
  // The scanner covers every byte; the special-token search still checks the text.
  const CoreBPE fast = build(small_vocab(), small_specials(), kO200kPattern);
  auto ids = fast.encode_ordinary(bad);
  ASSERT_TRUE(ids.has_value());
  auto back = fast.decode_bytes(*ids);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bad);
  EXPECT_FALSE(fast.encode_with_special_tokens(bad).has_value());
}

// --- The special-token search against the special-token alternation ---------------

// The special-token search as the alternation of the spellings runs it: the leftmost
// match at or after the resume point, the first listed (longest) alternative there; a
// match that is not allowed resumes the search one character after its start.
std::expected<Ranks, BpeEncodeError> alternation_reference(const CoreBPE& e, std::string_view text,
                                                           const std::function<bool(std::string_view)>& allowed) {
  const SpecialTokensMap& specials = e.special_tokens_iter();
  auto special = base::Regex::compile(special_tokens_pattern(specials));
  if (!special) {
    ADD_FAILURE() << special.error().to_text();
    return Ranks{};
  }
  Ranks out;
  std::size_t start = 0;
  bool checked = false;
  for (;;) {
    std::optional<base::RegexMatch> next;
    if (!specials.empty()) {
      std::size_t start_find = start;
      while (start_find <= text.size()) {
        auto found = special->find_at(text, start_find, checked);
        if (!found) return std::unexpected(BpeEncodeError{found.error(), text.size()});
        checked = true;
        if (!found->has_value()) break;
        const base::RegexMatch m = **found;
        if (allowed(text.substr(m.start, m.end - m.start))) {
          next = m;
          break;
        }
        start_find = m.start + 1;
      }
    }
    const std::size_t end = next ? next->start : text.size();
    auto r = e.encode_native(text.substr(start, end - start), out, text.size());
    if (!r) return std::unexpected(r.error());
    if (!next) return out;
    out.push_back(specials.at(std::string(text.substr(next->start, next->end - next->start))));
    start = next->end;
  }
}

// Pieces of spellings and texts: ASCII letters and punctuation that the pattern must
// escape, blanks and control characters, two- three- and four-byte characters.
const std::vector<std::string>& spelling_fragments() {
  static const std::vector<std::string> f = {
      "<", "|", ">", "a", "b", "Z", "0", "\xE2\x96\x81", "\xEF\xBD\x9C", "\xC3\xA9", "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80", " ", "\n", "\t", "\x01", ".", "*", "(", ")", "[", "]", "\\", "$", "^", "?",
      "+", "{", "}", "#", "-", "&", "~", "/", "'", "\"", "=", ":", "_", "\x7F"};
  return f;
}

SpecialTokensMap random_specials(std::mt19937& rng, std::size_t count) {
  const auto& f = spelling_fragments();
  SpecialTokensMap specials;
  std::vector<std::string> made;
  while (specials.size() < count) {
    std::string s;
    // Often a longer form of an earlier spelling, so that one spelling begins another.
    if (!made.empty() && rng() % 3 == 0) s = made[rng() % made.size()];
    const std::size_t extra = 1 + rng() % 5;
    for (std::size_t k = 0; k < extra; ++k) s += f[rng() % f.size()];
    if (specials.try_emplace(s, static_cast<Rank>(1000 + specials.size())).second) made.push_back(s);
  }
  return specials;
}

std::string random_special_text(std::mt19937& rng, const std::vector<std::string>& spellings, std::size_t parts) {
  const auto& f = spelling_fragments();
  std::string text;
  for (std::size_t i = 0; i < parts; ++i) {
    switch (rng() % 4) {
      case 0: text += spellings[rng() % spellings.size()]; break;
      case 1: {  // the front of a spelling
        const std::string& s = spellings[rng() % spellings.size()];
        std::size_t cut = rng() % (s.size() + 1);
        while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
        text += s.substr(0, cut);
        break;
      }
      default: text += f[rng() % f.size()]; break;
    }
  }
  return text;
}

TEST(CoreBpeSpecialSearch, EqualsTheAlternationOnRandomSpellingsAndTexts) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 6; ++round) {
    SpecialTokensMap specials = random_specials(rng, 150 + 50 * round);
    std::vector<std::string> spellings;
    for (const auto& [spelling, rank] : specials) spellings.push_back(spelling);
    // Both ways of cutting pieces.
    const CoreBPE engine = round % 2 == 0 ? build(small_vocab(), specials, kWordsPattern)
                                          : build(small_vocab(), specials, kO200kPattern);
    SCOPED_TRACE(fmt::format("round {} with {} spellings", round, spellings.size()));
    for (int t = 0; t < 40; ++t) {
      const std::string text = random_special_text(rng, spellings, 1 + rng() % 120);
      const auto all = [](std::string_view) { return true; };
      ASSERT_EQ(engine.encode_with_special_tokens(text), alternation_reference(engine, text, all)) << text;
      // A random part of the spellings allowed, the others encoded as text.
      SpellingSet allowed;
      for (const auto& s : spellings) {
        if (rng() % 2 == 0) allowed.insert(s);
      }
      if (t % 5 == 0) allowed = {spellings[rng() % spellings.size()]};
      const auto in_allowed = [&](std::string_view s) { return allowed.contains(s); };
      ASSERT_EQ(engine.encode_with_allowed_special(text, allowed), alternation_reference(engine, text, in_allowed))
          << text;
    }
    // Text that is not UTF-8 fails with the same engine error, whatever is allowed.
    for (const std::string& bad : {std::string("\xFF"), std::string("\x80"), std::string("\xE4\xB8"),
                                  std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
      const std::string text = random_special_text(rng, spellings, 10) + bad + random_special_text(rng, spellings, 10);
      const auto all = [](std::string_view) { return true; };
      const auto got = engine.encode_with_special_tokens(text);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got, alternation_reference(engine, text, all));
      EXPECT_NE(got.error().to_text().find("UTF-8 error"), std::string::npos) << got.error().to_text();
    }
  }
}

TEST(CoreBpeSpecialSearch, AnyNumberOfSpellingsBuilds) {
  // The alternation of 5,000 spellings is more than the pattern engine compiles; the
  // engine's finder takes them all.
  SpecialTokensMap specials;
  for (Rank i = 0; i < 5000; ++i) specials.emplace(fmt::format("<|reserved_special_token_{}|>", i), 10000 + i);
  ASSERT_FALSE(base::Regex::compile(special_tokens_pattern(specials)).has_value());
  const CoreBPE e = build(small_vocab(), specials, kO200kPattern);
  const Rank lt = '<', bar = '|';
  EXPECT_EQ(special(e, "<|reserved_special_token_4999|><|reserved_special_token_49|>x"),
            (Ranks{14999, 10049, 'x'}));
  // Longest at one start: "..._12|>" is not "..._1" followed by text.
  auto r = e.encode_with_allowed_special("<|reserved_special_token_12|>", SpellingSet{"<|reserved_special_token_12|>"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Ranks{10012});
  r = e.encode_with_allowed_special("<|<|reserved_special_token_7|>", SpellingSet{"<|reserved_special_token_7|>"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Ranks{lt, bar, 10007}));
}

TEST(CoreBpeSpecialSearch, AnEmptySpellingIsNeverFound) {
  // The empty alternative would match everywhere, and an allowed empty match would never
  // move the search on; the finder leaves it out.
  SpecialTokensMap specials = small_specials();
  specials.emplace("", 1500);
  const CoreBPE e = build(small_vocab(), specials, kWordsPattern);
  EXPECT_EQ(special(e, "ab<|t|>cd"), (Ranks{256, 1002, 257}));
  EXPECT_EQ(special(e, ""), Ranks{});
  // It still decodes.
  auto d = e.decode_bytes(Ranks{1500, 256});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "ab");
}

// --- The o200k vocabulary ----------------------------------------------------------

const EncoderMap& o200k_vocab() {
  static const EncoderMap v = [] {
    auto path = toy::find_vocab_file("o200k_base.tiktoken");
    return path ? toy::load_rank_text(*path) : EncoderMap{};
  }();
  return v;
}

SpecialTokensMap o200k_specials() { return {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}; }

const CoreBPE& o200k_engine() {
  static const CoreBPE e = build(o200k_vocab(), o200k_specials(), kO200kPattern);
  return e;
}

// A few hundred kilobytes of mixed text: prose, code, digits, blank runs, CJK, marks.
std::string mixed_text(std::uint32_t seed, std::size_t pieces) {
  static const std::vector<std::string> parts = {
      "The quick brown fox jumps over the lazy dog. ", "It's we'll THEY'RE you'VE ", "\n\n",
      "int main(int argc, char** argv) {\n  return 0;\n}\n", "    ", "\t\t", "1234567890 ",
      "3.14159 ", "日本語のテキストです。", "中文文本，标点符号！", "한국어 텍스트 ", "Ünïcödé façade ",
      "e\xCC\x81", " \xCC\x81x", "Привет, мир! ", "مرحبا بالعالم ", "😀🎉 👍🏽 ", "   \n  \r\n",
      "ALLCAPS words HeLLo ", "a/b//c ", "!!!\n", "'s 'S 'll ", "http://example.com/path?q=1 ",
      "\xC2\xA0\xE2\x80\x83", "\xE3\x80\x80", "x\xE2\x80\xA8y",
  };
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += parts[rng() % parts.size()];
  return out;
}

class O200kCoreBpe : public testing::Test {
 protected:
  void SetUp() override {
    if (o200k_vocab().empty()) GTEST_SKIP() << "o200k_base.tiktoken not found";
  }
};

TEST_F(O200kCoreBpe, ScannerPiecesEqualTheCompiledPattern) {
  const CoreBPE& fast = o200k_engine();
  // The same pattern written differently compiles and cuts with the engine.
  const CoreBPE slow = build(o200k_vocab(), o200k_specials(), std::string("(?:") + std::string(kO200kPattern) + ")");
  ASSERT_TRUE(fast.is_o200k_fast_parser());
  ASSERT_FALSE(slow.is_o200k_fast_parser());
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const std::string text = mixed_text(seed, 4000);
    EXPECT_EQ(ordinary(fast, text), ordinary(slow, text));
    EXPECT_EQ(special(fast, text + "<|endoftext|>" + text), special(slow, text + "<|endoftext|>" + text));
  }
}

TEST_F(O200kCoreBpe, KnownIds) {
  const CoreBPE& e = o200k_engine();
  EXPECT_EQ(ordinary(e, "hello world"), (Ranks{24912, 2375}));
  EXPECT_EQ(special(e, "hello<|endoftext|>"), (Ranks{24912, 199999}));
  const std::string text = mixed_text(7, 500);
  auto ids = e.encode_ordinary(text);
  ASSERT_TRUE(ids.has_value());
  auto back = e.decode_bytes(*ids);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
}

TEST_F(O200kCoreBpe, EveryOptionGivesTheSameRanks) {
  const std::string text = mixed_text(11, 1500);
  const Ranks expected = ordinary(o200k_engine(), text);
  for (const auto& opts : kAllOptions) {
    SCOPED_TRACE(opts.debug());
    const CoreBPE e = build(o200k_vocab(), {}, kO200kPattern, opts);
    EXPECT_EQ(ordinary(e, text), expected);
  }
}

// Within one call a piece that is no token and recurs takes the tokens of its first
// occurrence. Rare words recur here at random among more distinct ones than the call
// remembers, so that repeats are found, displaced and merged again; each piece encoded
// as a text of its own (too short to remember anything) gives the expected ranks.
TEST_F(O200kCoreBpe, RecurringPiecesGetTheRanksOfTheirOwnEncoding) {
  std::mt19937 rng(17);
  const std::vector<std::string> scripts = {"qxzjkvwy", "\xD0\xB6\xD1\x89\xD1\x8A\xD1\x8B",
                                            "\xE9\xBE\x98\xE9\xBD\x89\xE7\x88\xA8"};
  std::vector<std::string> words;
  for (int i = 0; i < 9000; ++i) {
    const std::string& letters = scripts[i % scripts.size()];
    const std::size_t unit = i % scripts.size() == 0 ? 1 : i % scripts.size() == 1 ? 2 : 3;
    std::string w = " ";
    const std::size_t n = 2 + rng() % (i % 50 == 0 ? 30 : 8);
    for (std::size_t k = 0; k < n; ++k) w += letters.substr(unit * (rng() % (letters.size() / unit)), unit);
    words.push_back(w);
  }
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += words[std::min(rng() % words.size(), rng() % words.size())];
  Ranks expected;
  O200kScanner scanner(text);
  while (auto p = scanner.next()) {
    const Ranks part = ordinary(o200k_engine(), text.substr(p->start, p->end - p->start));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(ordinary(o200k_engine(), text), expected);
  const CoreBPE regex_engine = build(o200k_vocab(), {}, std::string("(?:") + std::string(kO200kPattern) + ")");
  EXPECT_EQ(ordinary(regex_engine, text), expected);
}

// Short pieces that are no tokens, repeated hundreds of thousands of times, through the
// scanner and the compiled pattern: the ranks are those of each piece encoded alone.
TEST_F(O200kCoreBpe, RepeatedShortPiecesThatAreNoTokens) {
  const CoreBPE regex_engine = build(o200k_vocab(), {}, std::string("(?:") + std::string(kO200kPattern) + ")");
  const std::string units[] = {" zxqv", "x's", "a'b", " qz\n", " \xE9\xBE\x98\xE9\xBD\x89"};
  for (const CoreBPE* e : {&o200k_engine(), &regex_engine}) {
    for (const std::string& unit : units) {
      std::string text;
      while (text.size() < 512 * 1024) text += unit;
      const Ranks got = ordinary(*e, text);
      EXPECT_EQ(got, piece_by_piece(*e, text)) << unit;
      EXPECT_GT(got.size(), text.size() / unit.size()) << unit;  // no piece is one token
    }
  }
}

// The ranks of every piece found without the engine's cache: the whole-piece
// lookup, else the backtracking encoder itself.
Ranks uncached_reference(const CoreBPE& e, std::string_view text) {
  Ranks out;
  for (const std::string_view piece : pieces_of(e, text)) {
    const Rank r = e.common().rank_map.rank_of(piece);
    if (r != kNoRank) {
      out.push_back(r);
    } else {
      EXPECT_TRUE(e.common().backtrack_bpe->encode(piece, out).has_value());
    }
  }
  return out;
}

// The engine remembers merged pieces across calls and threads. A first and a second
// encoding of the same texts, short and long, from one thread and from eight at once
// (texts that share pieces, so that threads read entries others write), give the
// ranks found without any remembering.
TEST_F(O200kCoreBpe, RememberedPiecesGiveTheRanksOfTheirMerge) {
  const CoreBPE fresh = build(o200k_vocab(), {}, kO200kPattern);
  std::vector<std::string> texts;
  for (std::uint32_t seed = 40; seed < 48; ++seed) texts.push_back(mixed_text(seed, 1200));
  texts.push_back(mixed_text(50, 3));  // a short text
  std::vector<Ranks> expected;
  for (const auto& text : texts) expected.push_back(uncached_reference(fresh, text));
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ordinary(fresh, texts[i]), expected[i]) << pass;
  }
  const CoreBPE shared = build(o200k_vocab(), {}, kO200kPattern);
  std::vector<int> ok(texts.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          const std::size_t i = (t + k) % texts.size();
          auto r = shared.encode_ordinary(texts[i]);
          same = same && r.has_value() && *r == expected[i];
        }
      }
      ok[t] = same ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < texts.size(); ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

// Pieces of up to eight bytes that the rank map's first table does not hold are read from
// the engine's cache inline once they are met: pieces that are no token and tokens of the
// second table. The 1 MiB mixed text (with stray bytes: through the o200k scanner) and a
// text of such pieces recurring (second-table word tokens and short words that are no
// token, through every splitter): a first and two more encodings of a fresh engine give
// the ranks found without the cache.
TEST_F(O200kCoreBpe, ShortPiecesBeyondTheFirstTableFromTheCache) {
  std::vector<std::string> by_rank(o200k_vocab().size());
  for (const auto& [bytes, rank] : o200k_vocab()) by_rank.at(rank) = bytes;
  std::vector<std::string> second_table_words;
  std::size_t longer = 0;
  for (const std::string& t : by_rank) {
    longer += t.size() >= 3;
    const bool word = t.size() >= 3 && t.size() <= 8 && t[0] == ' ' &&
                      std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (word && longer > RankMap::kHotTokens) second_table_words.push_back(t);
  }
  ASSERT_GT(second_table_words.size(), 100u);
  std::mt19937 rng(404);
  std::vector<std::string> units = second_table_words;
  for (int i = 0; i < 300; ++i) {
    std::string w = " ";
    for (std::size_t k = 0, n = 2 + rng() % 6; k < n; ++k) w += "qxzjvkw"[rng() % 7];
    units.push_back(w);
    units.push_back(w.substr(1) + ",");
  }
  std::string recurring;
  while (recurring.size() < 300 * 1024) recurring += units[std::min(rng() % units.size(), rng() % units.size())];
  const std::string texts[] = {toy::mixed_text(by_rank, 2025, 1 << 20), recurring};
  ASSERT_FALSE(base::is_valid_utf8(texts[0]));  // stray bytes: the o200k scanner's alone
  const std::string patterns[] = {std::string(kO200kPattern), "(?:" + std::string(kO200kPattern) + ")",
                                  std::string(kQwen3Pattern), std::string(kNemotronPattern)};
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const CoreBPE e = build(o200k_vocab(), {}, pattern);
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      if (pattern != kO200kPattern && !base::is_valid_utf8(texts[i])) continue;
      const Ranks expected = uncached_reference(e, texts[i]);
      ASSERT_FALSE(expected.empty());
      for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(ordinary(e, texts[i]), expected) << i << " " << pass;
    }
  }
}

// Texts whose pieces recur at every length the engine's cache treats apart: words of up to
// eight bytes, of nine to sixteen, longer ones, runs of CJK characters and of dashes from
// a few bytes to several hundred (beyond what the cache keeps), among mixed text.
std::vector<std::string> recurring_piece_texts() {
  std::mt19937 rng(77);
  const std::string cjk[] = {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97", "\xE3\x81\xAE", "\xE8\xAA\x9E",
                             "\xE9\xBE\x98", "\xE3\x83\x86", "\xE6\x9C\xAC"};
  std::vector<std::string> units;
  for (int i = 0; i < 60; ++i) {
    std::string run;
    const std::size_t chars = 2 + rng() % (i % 6 == 0 ? 120 : 20);
    for (std::size_t k = 0; k < chars; ++k) run += cjk[rng() % 8];
    units.push_back(run + (i % 2 ? " " : "\xE3\x80\x82"));
    std::string word = " ";
    const std::size_t letters = 1 + rng() % (i % 5 == 0 ? 40 : 14);
    for (std::size_t k = 0; k < letters; ++k) word += static_cast<char>('a' + rng() % 26);
    units.push_back(word);
    units.push_back(std::string(3 + rng() % (i % 7 == 0 ? 400 : 30), '-') + "\n");
  }
  std::vector<std::string> texts;
  for (std::uint32_t seed = 0; seed < 3; ++seed) {
    std::string text = mixed_text(60 + seed, 300);
    while (text.size() < 200 * 1024) text += units[std::min(rng() % units.size(), rng() % units.size())];
    texts.push_back(std::move(text));
  }
  return texts;
}

// Every splitter (the o200k scanner, the compiled pattern, the hand-written scanners of
// other split patterns) with and without the rank map: a first and a second encoding of
// texts with recurring pieces of every length give the ranks found without the cache.
TEST_F(O200kCoreBpe, RememberedPiecesWithEverySplitterAndOption) {
  const std::string patterns[] = {std::string(kO200kPattern), "(?:" + std::string(kO200kPattern) + ")",
                                  std::string(kQwen3Pattern), std::string(kNemotronPattern)};
  const std::vector<std::string> texts = recurring_piece_texts();
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const CoreBPE reference = build(o200k_vocab(), {}, pattern);
    std::vector<Ranks> expected;
    for (const auto& text : texts) expected.push_back(uncached_reference(reference, text));
    for (const TokenizerOpts opts : {TokenizerOpts{}, TokenizerOpts{false, true, true}, TokenizerOpts{true, true, false}}) {
      SCOPED_TRACE(opts.debug());
      const CoreBPE e = build(o200k_vocab(), {}, pattern, opts);
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ordinary(e, texts[i]), expected[i]) << pass << " " << i;
      }
    }
  }
  EXPECT_EQ(build(o200k_vocab(), {}, kQwen3Pattern).split_scanner(), SplitScanner::kQwen3);
  EXPECT_EQ(build(o200k_vocab(), {}, kNemotronPattern).split_scanner(), SplitScanner::kNemotron);
}

TEST_F(O200kCoreBpe, FourMebibyteRunsEncode) {
  const std::size_t n = std::size_t{4} << 20;
  const CoreBPE regex_engine = build(o200k_vocab(), {}, std::string("(?:") + std::string(kO200kPattern) + ")");
  for (const CoreBPE* e : {&o200k_engine(), &regex_engine}) {
    for (const std::string& text : {std::string(n, ' '), std::string(n, 'a'), std::string(n, ' ') + "a"}) {
      auto ids = e->encode_ordinary(text);
      ASSERT_TRUE(ids.has_value()) << ids.error().to_text();
      auto back = e->decode_bytes(*ids);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->size(), text.size());
    }
  }
}

TEST_F(O200kCoreBpe, SixteenThreadsGetIdenticalResults) {
  const CoreBPE regex_engine = build(o200k_vocab(), o200k_specials(), std::string("(?:") + std::string(kO200kPattern) + ")");
  const std::string text = mixed_text(5, 3000) + "<|endofprompt|>" + mixed_text(6, 1000);
  for (const CoreBPE* e : {&o200k_engine(), &regex_engine}) {
    const Ranks expected = special(*e, text);
    std::vector<int> ok(16, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        bool same = true;
        for (int round = 0; round < 4; ++round) {
          auto r = e->encode_with_special_tokens(text);
          same = same && r.has_value() && *r == expected;
          auto o = e->encode_ordinary(text);
          same = same && o.has_value() && o->size() > expected.size();
        }
        ok[t] = same ? 1 : 0;
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
  }
}

// The engines of the published rank vocabularies with their split patterns, and Nemotron
// 3's with a pattern that cuts at blanks only (its vocabulary keeps spellings at its lowest
// ranks that no merge forms: the backtracking encoder gives them, the classic merge does
// not; its own pattern never leaves one whole in a piece). The 1 MiB mixed text, and a text of short pieces that
// are no token, among them cuts of glued low-ranked tokens (those spellings too): a first
// and a second encoding give the ranks of the whole-piece lookup, else the backtracking
// encoder.
struct RankVocabularyCase {
  const char* file;
  std::string_view pattern;
};

class RankVocabularyCoreBpe : public testing::TestWithParam<RankVocabularyCase> {};

TEST_P(RankVocabularyCoreBpe, ShortPiecesMergeAsTheBacktrackingEncoder) {
  const auto path = toy::find_vocab_file(GetParam().file);
  if (!path) GTEST_SKIP() << GetParam().file << " not found";
  const EncoderMap v = toy::load_rank_text(*path);
  Rank top = 0;
  for (const auto& [bytes, rank] : v) top = std::max(top, rank);
  std::vector<std::string> by_rank(std::size_t{top} + 1);
  for (const auto& [bytes, rank] : v) by_rank[rank] = bytes;
  const CoreBPE e = build(v, {}, GetParam().pattern);
  ASSERT_TRUE(e.common().backtrack_bpe.has_value());
  std::mt19937 rng(8);
  std::string glued;
  while (glued.size() < 300 * 1024) {
    std::string unit = rng() % 2 == 0 ? " " : "";
    for (std::size_t k = 1 + rng() % 3; k > 0; --k) unit += by_rank[rng() % 2000];
    unit += std::string(1, "qxzjvkw"[rng() % 7]);
    glued += unit.substr(rng() % 3);
  }
  std::string text = toy::mixed_text(by_rank, 2026, 1 << 20);
  if (GetParam().pattern != kO200kPattern) text = base::utf8_lossy(text);
  for (const std::string& t : {text, base::utf8_lossy(glued)}) {
    const Ranks expected = uncached_reference(e, t);
    ASSERT_FALSE(expected.empty());
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(ordinary(e, t), expected) << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Bpe, RankVocabularyCoreBpe,
                         testing::Values(RankVocabularyCase{"o200k_base.tiktoken", kO200kPattern},
                                         RankVocabularyCase{"qwen3.tiktoken", kQwen3Pattern},
                                         RankVocabularyCase{"nemotron3.tiktoken", kNemotronPattern},
                                         // Pieces that hold those spellings whole.
                                         RankVocabularyCase{"nemotron3.tiktoken", kWordsPattern}),
                         [](const auto& info) {
                           const std::string name = toy::rank_file_test_name(info.param.file);
                           return info.param.pattern == kWordsPattern ? name + "_words" : name;
                         });

}  // namespace
}  // namespace druvo::bpe
