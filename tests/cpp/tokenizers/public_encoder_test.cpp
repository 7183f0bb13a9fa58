/*
 * Tests the public chat encoder built from o200k rank text: special-token lookups by name, id and
 * spelling, ordinary and special-aware encoding, the strict, lossy and byte decoders, per-token
 * byte lengths, the debug form and build failures. Most tests share one encoder that o200k()
 * builds once from the fixture rank text. The last three build their own encoders from small
 * byte_rank_text vocabularies, or from broken texts, to reach the error paths and the
 * size-dependent parts.
 */
#include "tokenizers/public_encoder.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "tokenizers/chat_block.h"
#include "tokenizers/rank_text.h"
#include "vocab_fixtures.h"

namespace druvo::tokenizers {
namespace {

using testing::byte_rank_text;
using testing::o200k_rank_text;

const PublicCoreBPEEncoder& o200k() {
  // A function-local static, so the encoder is built once, on first use, and shared by every test;
  // a failed build throws with the error's text, which fails whichever test first asks for it.
  static const PublicCoreBPEEncoder tok = [] {
    auto built = PublicCoreBPEEncoder::from_o200k_ranks(o200k_rank_text());
    if (!built) throw std::runtime_error(built.error().to_text());
    return std::move(*built);
  }();
  return tok;
}

// The special block runs from 199998 to 200057: two fixed entries ("unused", "endoftext"), then
// named chat slots from 200000, some of them placeholders.
TEST(PublicO200k, ChatBlockLookups) {
  const auto& tok = o200k();
  EXPECT_EQ(tok.encode_special("message_user"), 200000u);
  EXPECT_EQ(tok.decode_special(200000), "message_user");
  EXPECT_EQ(tok.special_spelling(200000), "<|message_user|>");
  // A placeholder's name is "unused_" followed by its own id, and the lookup works in both
  // directions.
  EXPECT_EQ(tok.decode_special(200007), "unused_200007");
  EXPECT_EQ(tok.encode_special("unused_200007"), 200007u);
  EXPECT_EQ(tok.special_spelling(200007), "<|unused_200007|>");
  EXPECT_EQ(tok.special_spelling(199998), "<|unused|>");
  // An ordinary id (0), the last ordinary id (199997), the first id past the block (200058) and a
  // far-out id all have no name, no spelling and no special status.
  for (TokenId id : {0u, 199997u, 200058u, 300000u}) {
    EXPECT_EQ(tok.decode_special(id), std::nullopt) << id;
    EXPECT_FALSE(tok.is_special_token(id)) << id;
    EXPECT_EQ(tok.special_spelling(id), std::nullopt) << id;
  }
  EXPECT_TRUE(tok.is_special_token(200010));
  // encode_special takes the bare name; the bracketed spelling is not found, and the error carries
  // the exact text it was given.
  EXPECT_EQ(tok.encode_special("<|message_user|>").error(),
            TokenizerError::special_token_not_found("<|message_user|>"));
  // "unused_" plus an id only names placeholder slots; 200000 is message_user, so "unused_200000"
  // is not found.
  EXPECT_EQ(tok.encode_special("unused_200000").error().to_text(), "Special token not found: unused_200000");
  EXPECT_EQ(tok.eos_token(), "endoftext");
  EXPECT_EQ(tok.bos_token(), "begin_of_text");
  EXPECT_EQ(tok.encode_special(tok.eos_token()), 199999u);
  EXPECT_EQ(tok.encode_special(tok.bos_token()), 200028u);
  EXPECT_TRUE(tok.encode_is_lossless());

  // 200057 − 199998 + 1 = 60 names, in id order: "unused" (199998), "endoftext" (199999),
  // "message_user" (200000), through "content_invoke_tool_text" (200057).
  const auto names = tok.special_tokens();
  ASSERT_EQ(names.size(), 60u);
  EXPECT_EQ(names[0], "unused");
  EXPECT_EQ(names[1], "endoftext");
  EXPECT_EQ(names[2], "message_user");
  EXPECT_EQ(names.back(), "content_invoke_tool_text");
}

// A special spelling inside text is never matched as a special: both encoders give the same
// several ordinary ids, all below 199998, and strict decoding returns the spelling unchanged.
TEST(PublicO200k, SpecialSpellingsInTextAreOrdinary) {
  const auto& tok = o200k();
  auto with = tok.encode_with_special_tokens("<|endoftext|>");
  auto without = tok.encode_ordinary("<|endoftext|>");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with, without);
  EXPECT_GT(with->size(), 1u);
  for (TokenId id : *with) EXPECT_LT(id, 199998u);
  EXPECT_EQ(*tok.decode_strict(*with), "<|endoftext|>");
}

TEST(PublicO200k, EncodeDecodeRoundTrip) {
  const auto& tok = o200k();
  const std::string text = "Hello, world! 你好 123456 \n\n  don't   stop\t\u00e9\U0001F600";
  auto ids = tok.encode_ordinary(text);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*tok.decode_strict(*ids), text);
  EXPECT_EQ(*tok.decode(*ids), text);
  EXPECT_EQ(*tok.decode_bytes(*ids), text);
  EXPECT_EQ(*tok.encode_ordinary(""), std::vector<TokenId>{});
  EXPECT_EQ(*tok.encode_ordinary("hello"), std::vector<TokenId>{24912});
}

// decode_bytes writes a special id as its spelling. An unknown id fails the whole call, and decode
// and decode_token report the same error as decode_bytes.
TEST(PublicO200k, Decoding) {
  const auto& tok = o200k();
  EXPECT_EQ(*tok.decode_bytes(std::vector<TokenId>{200010}), "<|end_message|>");
  EXPECT_EQ(*tok.decode_bytes({}), "");
  EXPECT_EQ(*tok.decode_strict({}), "");
  EXPECT_EQ(*tok.decode({}), "");
  auto bad = tok.decode_bytes(std::vector<TokenId>{200010, 300000, 15});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_text(), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 300000");
  EXPECT_EQ(tok.decode(std::vector<TokenId>{300000}).error(), bad.error());
  EXPECT_EQ(tok.decode_token(300000).error(), bad.error());

  // The first byte of a two-byte character alone: strict fails, lossy gives U+FFFD.
  const auto e_acute = *tok.encode_ordinary("\u00e9");
  // Searches the first 1024 ids for a token whose bytes are only 0xC3, the lead byte of "é"; 0
  // serves as "not found", and if several ids match, the last one is kept.
  TokenId lead = 0;
  for (TokenId id = 0; id < 256 * 4; ++id) {
    if (*tok.decode_bytes(std::vector<TokenId>{id}) == "\xc3") lead = id;
  }
  ASSERT_NE(lead, 0u);
  // That byte alone is not UTF-8: strict decoding fails with invalid_utf8, while the lossy decode
  // gives U+FFFD.
  EXPECT_EQ(tok.decode_token(lead).error(), TokenizerError::invalid_utf8());
  EXPECT_EQ(tok.decode_strict(std::vector<TokenId>{lead}), tok.decode_token(lead));
  EXPECT_EQ(*tok.decode(std::vector<TokenId>{lead}), "\uFFFD");
  EXPECT_EQ(*tok.decode_token(e_acute[0]), e_acute.size() == 1 ? "\u00e9" : *tok.decode_token(e_acute[0]));
}

TEST(PublicO200k, TokenByteLengths) {
  const auto& tok = o200k();
  // The cache holds one length per ordinary id, 0 through 199997; every 97th id and the last one
  // are checked against the length of their decoded bytes.
  ASSERT_EQ(tok.byte_count_cache().size(), 199998u);
  for (TokenId id = 0; id < 199998; id += 97) {
    EXPECT_EQ(tok.token_byte_len(id), tok.decode_bytes(std::vector<TokenId>{id})->size()) << id;
  }
  EXPECT_EQ(tok.token_byte_len(199997), tok.decode_bytes(std::vector<TokenId>{199997})->size());
  // A special id's length is that of its spelling, while an id with no token (200058, 300000)
  // gives 0.
  EXPECT_EQ(tok.token_byte_len(200000), 16u);  // "<|message_user|>"
  EXPECT_EQ(tok.token_byte_len(200057), std::string_view("<|content_invoke_tool_text|>").size());
  EXPECT_EQ(tok.token_byte_len(200058), 0u);
  EXPECT_EQ(tok.token_byte_len(300000), 0u);
}

TEST(PublicO200k, DebugForm) {
  const std::string text = o200k().fmt();
  EXPECT_TRUE(text.starts_with("PublicCoreBPEEncoder { encoder: O200KFastParser(")) << text.substr(0, 80);
  EXPECT_NE(text.find("byte_count_cache: "), std::string::npos);
  EXPECT_NE(text.find("spelling_by_id: {199998: \"<|unused|>\", 199999: \"<|endoftext|>\""), std::string::npos);
}

TEST(PublicCoreBPEEncoder, BuildErrors) {
  auto parse = PublicCoreBPEEncoder::from_o200k_ranks("not base64! 0\n");
  ASSERT_FALSE(parse.has_value());
  // A parse failure passes through unchanged, equal to parse_rank_text's own status on the same
  // text.
  EXPECT_EQ(parse.error(), parse_rank_text("not base64! 0\n").error());  // the parser's status, unchanged

  // Two ordinary tokens with one rank: the engine refuses, and the build names itself.
  std::string same_rank = byte_rank_text();
  // Per the fixture's comment, "ab" gets rank 3, a rank an ordinary token already holds; the
  // engine's InvalidArgument is kept, and the build adds its own context last.
  same_rank += testing::base64("ab") + " 3\n";
  auto engine = PublicCoreBPEEncoder::from_o200k_ranks(same_rank);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().canonical(), base::CanonicalCode::InvalidArgument);
  ASSERT_FALSE(engine.error().contexts().empty());
  EXPECT_EQ(engine.error().contexts().back().message, "failed to build public o200k_base chat tokenizer");
}

// With rank 256 missing, building the byte-count cache cannot decode id 256 and stops with a
// PanicError rather than an error value; the message names both the cache step and the missing id.
TEST(PublicCoreBPEEncoder, AGapInTheRanksStopsTheByteCountCache) {
  // Rank 256 is missing; 257 exists.
  const std::string text = byte_rank_text({"ab"}, 257);
  try {
    (void)PublicCoreBPEEncoder::from_o200k_ranks(text);
    FAIL() << "expected a stop";
  } catch (const PanicError& e) {
    EXPECT_TRUE(e.message().starts_with("failed to decode token during byte count cache initialization"))
        << e.message();
    EXPECT_NE(e.message().find("Invalid token for decoding: 256"), std::string::npos) << e.message();
  }
}

// 256 byte tokens plus "ab" and "abc" give 258 cached lengths; "abc" is the single token 257 and
// 258 has none, yet special ids such as 200004 still decode to their spellings.
TEST(PublicCoreBPEEncoder, SmallVocabulary) {
  auto built = PublicCoreBPEEncoder::from_o200k_ranks(byte_rank_text({"ab", "abc"}));
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  EXPECT_EQ(*built->encode_ordinary("abc"), std::vector<TokenId>{257});
  EXPECT_EQ(built->byte_count_cache().size(), 258u);
  EXPECT_EQ(built->token_byte_len(257), 3u);
  EXPECT_EQ(built->token_byte_len(258), 0u);
  EXPECT_EQ(*built->decode_bytes(std::vector<TokenId>{200004}), "<|content_text|>");
}

}  // namespace
}  // namespace druvo::tokenizers
