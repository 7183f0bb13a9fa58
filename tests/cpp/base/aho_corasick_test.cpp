/*
 * Checks the AhoCorasick matcher in both of its forms, the dense table and the failure-link walk,
 * chosen through Options. find returns the leftmost match at or after a start offset; it takes the
 * longest pattern starting there and, among equal patterns, the first listed. Results are checked
 * against fixed expectations and against the quadratic naive_find, over every byte value and over
 * random small-alphabet sets. A large set checks the chosen form and a memory bound, and a state
 * limit checks the refusal text.
 */
#include "base/aho_corasick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace druvo::base {
namespace {

using Match = AhoCorasick::Match;

// Both forms of the automaton: the full table and the failure-link walk.
AhoCorasick::Options form(bool dense) {
  AhoCorasick::Options o;
  // A budget of zero dense transitions forces the failure-link form; otherwise the default budget
  // is kept, which these small sets fit.
  o.max_dense_transitions = dense ? o.max_dense_transitions : 0;
  return o;
}

AhoCorasick build(const std::vector<std::string>& patterns, bool dense) {
  auto built = AhoCorasick::build(patterns, form(dense));
  // A failed build is recorded as a test failure and an empty automaton is returned, so the
  // calling test keeps running.
  if (!built) {
    ADD_FAILURE() << built.error().to_text();
    return AhoCorasick();
  }
  EXPECT_EQ(built->is_dense(), dense);
  return std::move(*built);
}

// The obvious quadratic search: the first start with any match, the longest there, the
// first listed of equal patterns.
std::optional<Match> naive_find(const std::vector<std::string>& patterns, std::string_view text, std::size_t from) {
  for (std::size_t s = from; s < text.size(); ++s) {
    std::optional<Match> best;
    for (std::uint32_t p = 0; p < patterns.size(); ++p) {
      const std::string& pat = patterns[p];
      if (pat.empty() || text.compare(s, pat.size(), pat) != 0) continue;
      // The strict > keeps the earlier of equal-length patterns. For {"", "ab", "b", "ab"} and
      // "xab", the match at 1 is pattern 1, not 3.
      if (!best || pat.size() > best->end - best->start) best = Match{s, s + pat.size(), p};
    }
    if (best) return best;
  }
  return std::nullopt;
}

class AhoCorasickForms : public testing::TestWithParam<bool> {};

TEST_P(AhoCorasickForms, FindReportsPatternIndexAndPositions) {
  const AhoCorasick ac = build({"he", "she", "hers", "his"}, GetParam());
  // "ushers": "she" starts at 1, before "hers" at 2.
  EXPECT_EQ(ac.find("ushers"), (Match{1, 4, 1}));
  EXPECT_EQ(ac.find("ushers", 4), std::nullopt);
  EXPECT_EQ(ac.find("hers"), (Match{0, 4, 2}));
  // In "xhishe", "his" at 1 comes first. From 4, the "she" starting at 3 is skipped, so "he" at 4
  // is reported.
  EXPECT_EQ(ac.find("xhishe", 0), (Match{1, 4, 3}));
  EXPECT_EQ(ac.find("xhishe", 4), (Match{4, 6, 0}));
  EXPECT_EQ(ac.find("nothing"), std::nullopt);
  EXPECT_EQ(ac.find("he", 3), std::nullopt);  // past the end
  EXPECT_EQ(ac.pattern_count(), 4u);
}

TEST_P(AhoCorasickForms, EmptyAndRepeatedPatterns) {
  // An empty pattern is never found; of equal patterns the first is reported.
  const AhoCorasick ac = build({"", "ab", "b", "ab"}, GetParam());
  EXPECT_EQ(ac.find("xab"), (Match{1, 3, 1}));
  EXPECT_EQ(ac.find("xb"), (Match{1, 2, 2}));
  EXPECT_EQ(ac.find(""), std::nullopt);
  const AhoCorasick none = build({}, GetParam());
  EXPECT_EQ(none.find("anything"), std::nullopt);
  EXPECT_EQ(none.state_count(), 1u);
  const AhoCorasick only_empty = build({""}, GetParam());
  EXPECT_EQ(only_empty.find("abc"), std::nullopt);
}

TEST_P(AhoCorasickForms, HighBytesAndEveryByteValue) {
  std::vector<std::string> patterns;
  // Every third byte value is followed by the 3-byte suffix, its length given because it holds a
  // NUL. A lone NUL pattern is added that overlaps those matches, so leftmost-longest choices
  // cover high bytes and zero bytes.
  for (int b = 0; b < 256; b += 3) patterns.push_back(std::string(1, static_cast<char>(b)) + std::string("\xFF\x00z", 3));
  patterns.push_back(std::string("\x00", 1));
  const AhoCorasick ac = build(patterns, GetParam());
  std::string text;
  for (int b = 255; b >= 0; --b) {
    text += static_cast<char>(b);
    text += std::string("\xFF\x00z", 3);
  }
  std::size_t from = 0;
  for (;;) {
    const auto got = ac.find(text, from);
    ASSERT_EQ(got, naive_find(patterns, text, from)) << "from " << from;
    if (!got) break;
    // Resuming at the end walks the non-overlapping matches in turn.
    from = got->end;
  }
}

// Random patterns over a small alphabet, where prefixes and overlaps are frequent.
TEST_P(AhoCorasickForms, AgreesWithNaiveLeftmostLongest) {
  std::mt19937 rng(12345);
  auto random_text = [&](std::size_t max_len, std::size_t min_len) {
    // The length lies between min_len and max_len and the letters between a and c; with min_len 0,
    // empty patterns occur too.
    std::string s(min_len + rng() % (max_len - min_len + 1), 'a');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    // The first 200 rounds use up to 6 patterns of at most 4 bytes; the last 100 use up to 60 of
    // at most 9.
    const std::size_t count = 1 + rng() % (round < 200 ? 6 : 60);
    while (patterns.size() < count) patterns.push_back(random_text(round < 200 ? 4 : 9, 0));
    const AhoCorasick ac = build(patterns, GetParam());
    const std::string text = random_text(60, 0);
    std::size_t from = 0;
    for (;;) {
      const auto got = ac.find(text, from);
      ASSERT_EQ(got, naive_find(patterns, text, from)) << "text " << text << " from " << from;
      if (!got) break;
      // Alternate between resuming after the match and just after its start.
      from = (round % 2 == 0) ? got->end : got->start + 1;
    }
  }
}

// The suffix names the form: Dense for true, Sparse for false.
INSTANTIATE_TEST_SUITE_P(Forms, AhoCorasickForms, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Dense" : "Sparse"; });

TEST(AhoCorasick, StatesAndByteClasses) {
  auto ac = AhoCorasick::build(std::vector<std::string>{"ab", "ac"});
  ASSERT_TRUE(ac.has_value());
  EXPECT_EQ(ac->state_count(), 4u);       // root, a, ab, ac
  EXPECT_EQ(ac->byte_class_count(), 4u);  // a, b, c and every other byte
  EXPECT_TRUE(ac->is_dense());
}

TEST(AhoCorasick, LargeSetsFollowFailureLinks) {
  // 20,000 patterns of 12 bytes over many byte values: far beyond the full table's budget.
  std::mt19937 rng(7);
  std::vector<std::string> patterns;
  for (int i = 0; i < 20000; ++i) {
    std::string p = "<|";
    // Eight bytes from 0x21 to 0x7A between the "<|" and "|>" markers.
    for (int k = 0; k < 8; ++k) p += static_cast<char>(0x21 + rng() % 90);
    p += "|>";
    patterns.push_back(std::move(p));
  }
  auto ac = AhoCorasick::build(patterns);
  ASSERT_TRUE(ac.has_value());
  EXPECT_FALSE(ac->is_dense());
  EXPECT_LT(ac->memory_bytes(), std::size_t{16} << 20);
  std::string text;
  // Each piece is a 6- to 12-byte prefix of a pattern after "x ", so only pieces of all 12 bytes
  // carry the closing "|>" and can match.
  for (int i = 0; i < 200; ++i) text += "x " + patterns[rng() % patterns.size()].substr(0, 6 + rng() % 7);
  std::size_t from = 0;
  int found = 0;
  for (;;) {
    const auto got = ac->find(text, from);
    ASSERT_EQ(got, naive_find(patterns, text, from)) << "from " << from;
    if (!got) break;
    ++found;
    from = got->end;
  }
  // A piece is whole when rng() % 7 is 6, roughly one in seven of 200, so some match is expected.
  EXPECT_GT(found, 0);
}

TEST(AhoCorasick, RefusesMoreStatesThanAllowed) {
  AhoCorasick::Options options;
  options.max_states = 10;
  // The two patterns share no prefix, so they need the root plus eight states each, 17 in all,
  // more than 10.
  auto ac = AhoCorasick::build(std::vector<std::string>{"abcdefgh", "ijklmnop"}, options);
  ASSERT_FALSE(ac.has_value());
  EXPECT_EQ(ac.error().to_text(), "INVALID_ARGUMENT: automaton too large: the patterns need more than 10 states");
  options.max_states = 17;  // root and sixteen
  EXPECT_TRUE(AhoCorasick::build(std::vector<std::string>{"abcdefgh", "ijklmnop"}, options).has_value());
}

}  // namespace
}  // namespace druvo::base
