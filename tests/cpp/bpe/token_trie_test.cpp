#include "bpe/token_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/backtrack_bpe.h"
#include "bpe/rank_map.h"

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

}  // namespace
}  // namespace druvo::bpe
