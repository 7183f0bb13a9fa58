// Texts made of one short piece that is no token, repeated: every family encodes them
// as it encodes each piece alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "bpe/scanner.h"
#include "tokenizers/cells.h"
#include "tokenizers/family_config.h"
#include "tokenizers/kimi_tokenizer.h"
#include "tokenizers/public_encoder.h"
#include "vocab_fixtures.h"

namespace druvo::tokenizers {
namespace {

// The ids of `text` with every piece of the split pattern encoded as a text of its own.
std::vector<TokenId> piece_by_piece(const ChatTokenizer& tok, std::string_view pattern, std::string_view text) {
  // The split pattern is compiled here so that each of its matches can be encoded as a text of its
  // own; the ids of the matches are then joined in match order.
  auto split = base::Regex::compile(pattern);
  EXPECT_TRUE(split.has_value());
  std::vector<TokenId> out;
  // If the pattern fails to compile, the EXPECT above has already failed the test, and the empty
  // list keeps the comparison from reading anything further.
  if (!split) return out;
  auto r = split->for_each_match(text, [&](base::RegexMatch m) {
    auto ids = tok.encode_ordinary(text.substr(m.start, m.end - m.start));
    EXPECT_TRUE(ids.has_value());
    if (ids) out.insert(out.end(), ids->begin(), ids->end());
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

// Turns a StatusOr holding a pointer to a concrete tokenizer into a ChatTokenizer pointer. An
// error is recorded as a failure and comes back as null, which the ASSERT_NE in the loop then
// stops on.
template <class T>
std::shared_ptr<const ChatTokenizer> held(base::StatusOr<std::shared_ptr<const T>> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_text();
    return nullptr;
  }
  return *r;
}

TEST(RepeatedPieces, EveryFamilyEncodesThemAsEachPieceAlone) {
  auto o200k = PublicCoreBPEEncoder::from_o200k_ranks(testing::o200k_rank_text());
  ASSERT_TRUE(o200k.has_value()) << o200k.error().to_text();
  struct Row {
    std::string name;
    std::shared_ptr<const ChatTokenizer> tok;
    std::string_view pattern;
  };
  const Row rows[] = {
      {"o200k", std::make_shared<const PublicCoreBPEEncoder>(std::move(*o200k)), bpe::kO200kPattern},
      {"qwen3", held(qwen3_tokenizer()), qwen3_config().split_pattern},
      {"nemotron3", held(nemotron3_tokenizer()), nemotron3_config().split_pattern},
      {"glm", held(glm_tokenizer()), glm_config().split_pattern},
      {"kimi", held(kimi_k25_tokenizer()), kKimiPattern},
  };
  const std::string units[] = {" zxqv", "x's", "a'b"};
  for (const Row& row : rows) {
    ASSERT_NE(row.tok, nullptr) << row.name;
    for (const std::string& unit : units) {
      SCOPED_TRACE(row.name + " " + unit);
      std::string text;
      while (text.size() < 300 * 1024) text += unit;
      auto got = row.tok->encode_ordinary(text);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, piece_by_piece(*row.tok, row.pattern, text));
      auto back = row.tok->decode(*got);
      ASSERT_TRUE(back.has_value());
      // Decoding must also give back every byte of the repeated text.
      EXPECT_EQ(*back, text);
    }
  }
}

}  // namespace
}  // namespace druvo::tokenizers
