#include "bpe/token_trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/backtrack_bpe.h"
#include "bpe/mixed_text.h"
#include "bpe/rank_map.h"
#include "bpe/vocab_file.h"

namespace druvo::bpe {
namespace {

// Random tokens over a small alphabet with a zero byte and a high byte, of up to 20
// bytes (so that runs are ordered past the first eight bytes), with repeats and empty
// tokens.
std::vector<std::string> random_tokens(std::mt19937& rng, std::size_t count) {
  const char alphabet[] = {'a', 'b', '\0', '\xFF'};
  std::vector<std::string> tokens;
  while (tokens.size() < count) {
    const std::size_t kind = rng() % 10;
    if (kind == 0 && !tokens.empty()) {
      tokens.push_back(tokens[rng() % tokens.size()]);  // a repeat
      continue;
    }
    if (kind == 1) {
      tokens.emplace_back();
      continue;
    }
    std::string t;
    if (kind < 5 && !tokens.empty()) t = tokens[rng() % tokens.size()];  // extends another
    const std::size_t extra = 1 + rng() % (kind == 9 ? 14 : 3);
    for (std::size_t k = 0; k < extra; ++k) t += alphabet[rng() % 4];
    tokens.push_back(t.substr(0, 20));
  }
  return tokens;
}

// The first token that is exactly `bytes`, or kNoRank; never an empty one.
Rank first_equal(const std::vector<std::string>& tokens, std::string_view bytes) {
  if (bytes.empty()) return kNoRank;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t] == bytes) return static_cast<Rank>(t);
  }
  return kNoRank;
}

TEST(TokenTrie, AgreesWithAPlainSearch) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    const std::vector<std::string> tokens = random_tokens(rng, 1 + rng() % 300);
    const std::vector<std::string_view> views(tokens.begin(), tokens.end());
    std::vector<Rank> longest_prefix;
    const TokenTrie trie = TokenTrie::build(views, &longest_prefix);
    ASSERT_EQ(longest_prefix.size(), tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const std::string& tok = tokens[t];
      ASSERT_EQ(trie.exact(tok), first_equal(tokens, tok)) << "token " << t;
      // The longest token that is a proper prefix.
      Rank expected = kNoRank;
      for (std::size_t len = tok.empty() ? 0 : tok.size() - 1; len > 0 && expected == kNoRank; --len) {
        expected = first_equal(tokens, std::string_view(tok).substr(0, len));
      }
      ASSERT_EQ(longest_prefix[t], expected) << "token " << t;
    }
    // Longest prefixes of arbitrary byte strings, and exact lookups that miss.
    for (int q = 0; q < 50; ++q) {
      std::string bytes = tokens[rng() % tokens.size()];
      bytes += std::string(rng() % 3, 'b');
      Rank expected = kNoRank;
      std::size_t expected_len = 0;
      for (std::size_t len = bytes.size(); len > 0 && expected == kNoRank; --len) {
        expected = first_equal(tokens, std::string_view(bytes).substr(0, len));
        expected_len = len;
      }
      std::size_t len = 0;
      ASSERT_EQ(trie.longest_prefix(bytes, len), expected) << bytes;
      if (expected != kNoRank) {
        EXPECT_EQ(len, expected_len);
      }
      EXPECT_EQ(trie.exact(bytes), first_equal(tokens, bytes));
    }
  }
}

// Nodes with more than six children keep their children's places by byte: nodes whose
// bytes span the UTF-8 continuation bytes, span the whole byte range, or have a child
// for every byte (where no entry can mean "none").
TEST(TokenTrie, WideNodesAgreeWithAPlainSearch) {
  std::mt19937 rng(3);
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (int b = 0; b < 256; ++b) tokens.push_back(std::string("\xE4") + static_cast<char>(b));  // all 256
  for (int b = 0x80; b < 0xC0; b += 1 + static_cast<int>(rng() % 3)) {
    tokens.push_back(std::string("\xE4\xB8") + static_cast<char>(b));  // continuation bytes
  }
  for (int k = 0; k < 40; ++k) {
    tokens.push_back(std::string("q") + static_cast<char>(rng() % 256));  // the whole range
    tokens.push_back(std::string("\xE4\xB8") + static_cast<char>(0x80 + rng() % 64) + "zz");
  }
  for (int k = 0; k < 2000; ++k) {
    std::string t;
    const std::size_t n = 2 + rng() % 5;
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>(k % 3 == 0 ? 0x80 + rng() % 64 : rng() % 256);
    tokens.push_back(t);
  }
  std::map<std::string, Rank, std::less<>> first_id;
  for (std::size_t t = 0; t < tokens.size(); ++t) first_id.emplace(tokens[t], static_cast<Rank>(t));
  const auto find = [&](std::string_view bytes) {
    auto it = first_id.find(bytes);
    return it == first_id.end() ? kNoRank : it->second;
  };
  const std::vector<std::string_view> views(tokens.begin(), tokens.end());
  const TokenTrie trie = TokenTrie::build(views);
  for (int q = 0; q < 20000; ++q) {
    std::string bytes = tokens[rng() % tokens.size()];
    bytes.resize(bytes.size() - rng() % 2);
    for (std::size_t extra = rng() % 3; extra > 0; --extra) bytes += static_cast<char>(rng() % 256);
    Rank expected = kNoRank;
    std::size_t expected_len = 0;
    for (std::size_t len = bytes.size(); len > 0 && expected == kNoRank; --len) {
      expected = find(std::string_view(bytes).substr(0, len));
      expected_len = len;
    }
    std::size_t len = 0;
    ASSERT_EQ(trie.longest_prefix(bytes, len), expected) << "query " << q;
    if (expected != kNoRank) {
      ASSERT_EQ(len, expected_len);
    }
    ASSERT_EQ(trie.exact(bytes), find(bytes));
  }
}

// Nodes of one to seven children, the last kept in place of the labels: every byte
// after each node finds its child or none, whether or not the byte is zero (a node's
// unused label bytes are zero) and wherever the child stands among its siblings.
TEST(TokenTrie, EveryByteAfterNodesOfUpToSevenChildren) {
  std::vector<std::string> tokens;
  std::map<std::string, Rank, std::less<>> id;
  const auto add = [&](std::string t) {
    id.emplace(t, static_cast<Rank>(tokens.size()));
    tokens.push_back(std::move(t));
  };
  const std::string child_bytes[] = {std::string("\x00", 1), "\x01", "a", "\x7F", "\x80", "\xBF", "\xFF"};
  for (std::size_t count = 1; count <= 7; ++count) {
    for (std::size_t skip = count == 7 ? 7 : 0; skip <= count; ++skip) {
      // Node "n<count><skip>" gets `count` of the seven bytes, leaving out the skip-th
      // (none left out when skip == count).
      std::string node = "n";
      node.push_back(static_cast<char>('0' + count));
      node.push_back(static_cast<char>('0' + skip));
      add(node);
      for (std::size_t k = 0, placed = 0; k < 7 && placed < count; ++k) {
        if (k == skip && skip < count) continue;
        std::string child = node;
        child.append(child_bytes[k]);
        add(std::move(child));
        ++placed;
      }
    }
  }
  const std::vector<std::string_view> views(tokens.begin(), tokens.end());
  const TokenTrie trie = TokenTrie::build(views);
  for (const auto& [token, rank] : id) {
    if (token.size() != 3) continue;
    for (int b = 0; b < 256; ++b) {
      std::string bytes = token;
      bytes.push_back(static_cast<char>(b));
      const auto it = id.find(bytes);
      const Rank expected = it == id.end() ? rank : it->second;
      std::size_t len = 0;
      ASSERT_EQ(trie.longest_prefix(bytes, len), expected) << token << " then byte " << b;
      ASSERT_EQ(len, it == id.end() ? 3u : 4u);
      ASSERT_EQ(trie.exact(bytes), it == id.end() ? kNoRank : it->second);
    }
  }
}

// The longest token that is a prefix of `bytes` by trying every length, with its length.
std::pair<Rank, std::size_t> plain_longest_prefix(const std::map<std::string, Rank, std::less<>>& first_id,
                                                  std::string_view bytes) {
  for (std::size_t len = bytes.size(); len > 0; --len) {
    const auto it = first_id.find(bytes.substr(0, len));
    if (it != first_id.end()) return {it->second, len};
  }
  return {kNoRank, 0};
}

// Walks through three-byte characters a character at a time. Vocabularies of a few
// characters (lead bytes 0xE0 and 0xEF at the ends of the range, a surrogate's bytes),
// runs of up to five of them, the first one or two bytes of a character alone or after
// a run, characters with ASCII around them, with or without all single bytes; queries
// of every run length up to twelve characters, cut anywhere (a character cut short at
// the end), with a bad continuation byte, a four-byte character or ASCII inside. Every
// offset of every query gives what a plain search and the byte-wise walk give.
TEST(TokenTrie, ThreeByteStepsAgreeWithAPlainSearchAndTheByteWalk) {
  const std::vector<std::string> chars = {"\xE4\xB8\x80", "\xE4\xB8\x8D", "\xE7\x9A\x84", "\xE3\x80\x82",
                                          "\xE0\xA0\x80", "\xEF\xBF\xBD", "\xED\xA0\x80", "\xE4\xBA\xBA"};
  std::mt19937 rng(17);
  std::size_t edges = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> tokens;
    if (round % 3 != 0) {
      for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    }
    const auto some_char = [&] { return chars[rng() % (round % 2 == 0 ? 4 : chars.size())]; };
    for (int k = 0, count = 5 + static_cast<int>(rng() % 60); k < count; ++k) {
      std::string t;
      switch (rng() % 8) {
        case 0:  // the first one or two bytes of a character, after a run or alone
          for (std::size_t r = rng() % 3; r > 0; --r) t += some_char();
          t += some_char().substr(0, 1 + rng() % 2);
          break;
        case 1:  // the end of a character and the start of the next
          t.append(some_char(), 2);
          t.append(some_char(), 0, 1 + rng() % 3);
          break;
        case 2:  // ASCII before or after
          if (rng() % 2 == 0) t.push_back(' ');
          t.append(some_char());
          if (t.size() == 3) t.push_back('a');
          break;
        default:  // a run of whole characters
          for (std::size_t r = 1 + rng() % 5; r > 0; --r) t += some_char();
      }
      tokens.push_back(t);
    }
    std::map<std::string, Rank, std::less<>> first_id;
    for (std::size_t t = 0; t < tokens.size(); ++t) first_id.emplace(tokens[t], static_cast<Rank>(t));
    const std::vector<std::string_view> views(tokens.begin(), tokens.end());
    const TokenTrie trie = TokenTrie::build(views);
    for (int q = 0; q < 200; ++q) {
      std::string query;
      const std::size_t run = 1 + static_cast<std::size_t>(q % 12);
      for (std::size_t r = 0; r < run; ++r) {
        switch (rng() % 16) {
          case 0: query += "\xE4\xB8" "a"; break;          // a bad continuation byte
          case 1: query += "\xF0\x9F\x98\x80"; break;      // a four-byte character
          case 2: query += rng() % 2 == 0 ? " " : "a"; break;
          default: query += some_char();
        }
      }
      query.resize(query.size() - std::min<std::size_t>(rng() % 3, query.size() - 1));  // maybe cut inside the last character
      for (std::size_t from = 0; from < query.size(); ++from) {
        const std::string_view bytes = std::string_view(query).substr(from);
        const auto [want, want_len] = plain_longest_prefix(first_id, bytes);
        std::size_t len = 0, byte_len = 0;
        ASSERT_EQ(trie.longest_prefix(bytes, len), want) << "round " << round << " query " << q << " from " << from;
        ASSERT_EQ(trie.longest_prefix_by_bytes(bytes, byte_len), want);
        if (want != kNoRank) {
          ASSERT_EQ(len, want_len) << "round " << round << " query " << q << " from " << from;
          ASSERT_EQ(byte_len, want_len);
        }
      }
    }
    std::size_t len = 0;
    EXPECT_EQ(trie.longest_prefix("", len), kNoRank);
    edges += trie.char_edge_count();
  }
  EXPECT_GT(edges, 1000u);  // the steps below the root were taken
}

// Building from distinct tokens through their rank map gives the same tables as the
// trie's own lookups.
TEST(TokenTrie, BacktrackingTablesDoNotDependOnTheLookup) {
  std::mt19937 rng(5);
  for (int round = 0; round < 10; ++round) {
    // Every single byte of the alphabet first, then distinct longer tokens.
    std::vector<std::string> tokens = {"a", "b", std::string(1, '\0'), "\xFF"};
    EncoderMap encoder;
    for (std::size_t t = 0; t < tokens.size(); ++t) encoder.emplace(tokens[t], static_cast<Rank>(t));
    for (const std::string& t : random_tokens(rng, 400)) {
      if (t.empty() || encoder.contains(t)) continue;
      encoder.emplace(t, static_cast<Rank>(tokens.size()));
      tokens.push_back(t);
    }
    const std::vector<std::string_view> views(tokens.begin(), tokens.end());
    const RankMap ranks = RankMap::from_encoder(encoder);
    const BacktrackBpe by_trie = BacktrackBpe::from_tokens(std::span<const std::string_view>(views));
    const BacktrackBpe by_ranks = BacktrackBpe::from_tokens(std::span<const std::string_view>(views), ranks);
    ASSERT_EQ(by_trie.pair_merge_size(), by_ranks.pair_merge_size());
    EXPECT_GT(by_trie.pair_merge_size(), 0u);
    for (Rank t = 0; t < tokens.size(); ++t) {
      ASSERT_EQ(by_trie.longest_prefix(t), by_ranks.longest_prefix(t));
      ASSERT_EQ(by_trie.merge_parts(t), by_ranks.merge_parts(t));
    }
  }
}

// The walk through whole three-byte characters against the walk a byte at a time over
// the published vocabularies, at every offset of: the 1 MiB mixed text; runs of the
// vocabulary's own tokens of whole three-byte characters with characters of no token,
// cut at random (so that a run ends inside a character); random bytes, mostly lead
// bytes 0xE0-0xEF and continuation bytes (invalid UTF-8 of every kind). Both give the
// same token and length, and the last token the walk reports is the one it gives.
class PublishedVocabularyTrie : public ::testing::TestWithParam<const char*> {};

bool is_three_byte_run(std::string_view token) {
  if (token.empty() || token.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < token.size(); i += 3) {
    if ((static_cast<unsigned char>(token[i]) & 0xF0) != 0xE0 || (static_cast<unsigned char>(token[i + 1]) & 0xC0) != 0x80 ||
        (static_cast<unsigned char>(token[i + 2]) & 0xC0) != 0x80) {
      return false;
    }
  }
  return true;
}

TEST_P(PublishedVocabularyTrie, CharacterStepsAgreeWithTheByteWalk) {
  const auto path = toy::find_vocab_file(GetParam());
  ASSERT_TRUE(path.has_value()) << GetParam() << " not found; set DRUVO_VOCAB_DIR";
  const EncoderMap v = toy::load_rank_text(*path);
  Rank max_rank = 0;
  for (const auto& [bytes, rank] : v) max_rank = std::max(max_rank, rank);
  std::vector<std::string> tokens(std::size_t{max_rank} + 1);  // ranks without a token stay empty
  for (const auto& [bytes, rank] : v) tokens[rank] = bytes;
  const std::vector<std::string_view> views(tokens.begin(), tokens.end());
  const TokenTrie trie = TokenTrie::build(views);
  ASSERT_GT(trie.char_edge_count(), 1000u);  // the vocabulary has tokens of several characters

  std::vector<std::string_view> runs;
  for (const auto& t : views) {
    if (is_three_byte_run(t)) runs.push_back(t);
  }
  std::sort(runs.begin(), runs.end());  // independent of the map's order
  ASSERT_GT(runs.size(), 1000u);
  std::mt19937 rng(41);
  std::string cjk;
  while (cjk.size() < (512u << 10)) {
    const std::size_t k = rng() % 16;
    if (k == 0) {
      toy::append_utf8(cjk, 0x3000 + rng() % (0xFFFF - 0x3000 + 1));
    } else if (k == 1) {
      const std::string_view t = runs[rng() % runs.size()];
      cjk.append(t.substr(0, t.size() - 1 - rng() % 2));  // a character cut short
    } else {
      cjk.append(runs[rng() % runs.size()]);
    }
  }
  std::string noise;
  for (std::size_t k = 0; k < (256u << 10); ++k) {
    const std::uint32_t r = rng();
    noise.push_back(static_cast<char>(r % 4 == 0 ? 0xE0 + (r >> 8) % 16 : r % 4 != 3 ? 0x80 + (r >> 8) % 64 : r >> 8));
  }
  const std::string mixed = toy::mixed_text(tokens, 2025, 1 << 20);

  std::size_t passed = 0;
  for (const std::string* text : std::initializer_list<const std::string*>{&mixed, &cjk, &noise}) {
    for (std::size_t from = 0; from < text->size(); ++from) {
      const std::string_view bytes = std::string_view(*text).substr(from);
      std::size_t len = 0, byte_len = 0;
      Rank last_met = kNoRank;
      const Rank got = trie.longest_prefix(bytes, len, [&](Rank t) { last_met = t; });
      const Rank want = trie.longest_prefix_by_bytes(bytes, byte_len);
      ASSERT_EQ(got, want) << "offset " << from << " of a text of " << text->size() << " bytes";
      ASSERT_EQ(last_met, want);
      if (want != kNoRank) {
        ASSERT_EQ(len, byte_len) << "offset " << from;
        passed += len >= 6 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(passed, 10000u);  // many walks went two characters deep or more
}

INSTANTIATE_TEST_SUITE_P(Bpe, PublishedVocabularyTrie,
                         ::testing::ValuesIn(toy::kPublishedRankFiles),
                         [](const auto& info) { return toy::rank_file_test_name(info.param); });

}  // namespace
}  // namespace druvo::bpe
