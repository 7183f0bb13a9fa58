/*
 * Checks the common tokenizer layer against FakeTokenizer. Its ids are byte values below 256,
 * merges from 256 and specials from 1000, so expected ids can be written out by hand. Error texts
 * are compared in full, both the user-facing text and the debug form, which quotes and escapes its
 * argument.
 */
#include "tokenizers/chat_tokenizer.h"

#include <gtest/gtest.h>

#include "support/fake_tokenizer.h"

namespace druvo::tokenizers {
namespace {

using druvo::testing::FakeTokenizer;

TEST(TokenizerError, TextAndDebugForms) {
  struct Row {
    TokenizerError error;
    const char* text;
    const char* debug;
  };
  const Row rows[] = {
      {TokenizerError::encoding("Regex error on text of length 3: x"),
       "Encoding failed: Regex error on text of length 3: x", "EncodingError(\"Regex error on text of length 3: x\")"},
      {TokenizerError::decoding("bad"), "Decoding failed: bad", "DecodingError(\"bad\")"},
      {TokenizerError::invalid_utf8(), "Invalid UTF-8", "InvalidUtf8"},
      {TokenizerError::decode_bytes_unsupported(), "Raw-byte decoding is not supported", "DecodeBytesUnsupported"},
      {TokenizerError::special_token_not_found("im_end"), "Special token not found: im_end",
       "SpecialTokenNotFound(\"im_end\")"},
      {TokenizerError::special_token_not_found("a\"b"), "Special token not found: a\"b",
       "SpecialTokenNotFound(\"a\\\"b\")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_text(), row.text);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
  // An unknown id is a decoding error whose text embeds an INVALID_ARGUMENT status naming the id.
  EXPECT_EQ(unknown_token_error(7).to_text(), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 7");
}

TEST(DisplaySpelling, WrapsBareNames) {
  std::vector<std::string> names = {"message_user", "<think>", "</think>", "a>", "[INST]", "", "<s>", "<"};
  // Only entries that both begin with '<' and end with '>' stay as they are. Every other name,
  // including "", "<" and "a>", becomes "<|name|>".
  normalize_special_token_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"<|message_user|>", "<think>", "</think>", "<|a>|>", "<|[INST]|>",
                                             "<||>", "<s>", "<|<|>"}));
}

TEST(CommonDefaults, DecodeTokenAndIsSpecial) {
  FakeTokenizer tok;
  // 0xC3 alone is an incomplete UTF-8 sequence.
  auto strict = tok.decode_token(0xC3);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), TokenizerError::invalid_utf8());
  const TokenId one[1] = {0xC3};
  // The lossy path replaces that byte with U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(*tok.decode(one), "\xEF\xBF\xBD");
  EXPECT_EQ(tok.decode_token('a'), tok.decode_strict(std::vector<TokenId>{'a'}));
  EXPECT_EQ(tok.decode_token(99999).error().to_text(),
            "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 99999");

  // im_end is the thirteenth default name, so its id is 1012.
  const TokenId special = tok.special_id("im_end");
  EXPECT_TRUE(tok.is_special_token(special));
  EXPECT_FALSE(tok.is_special_token('a'));
  // 99999 lies outside every id range, so it is neither special nor decodable.
  EXPECT_FALSE(tok.is_special_token(99999));
}

TEST(CommonDefaults, EmptyListsAndUnknownIds) {
  FakeTokenizer tok;
  EXPECT_EQ(*tok.decode_strict({}), "");
  EXPECT_EQ(*tok.decode({}), "");
  EXPECT_EQ(*tok.decode_bytes({}), "");
  // One unknown id in the middle fails the whole call; no partial bytes come back.
  std::vector<TokenId> ids = {'a', 5000, 'b'};
  auto bytes = tok.decode_bytes(ids);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().to_text(), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 5000");
  EXPECT_EQ(tok.encode_special("nope").error().to_text(), "Special token not found: nope");
}

TEST(TokenizerHandle, ForwardsEveryOperation) {
  auto inner = FakeTokenizer::make_shared();
  TokenizerHandle handle(inner);
  const std::string text = "user\nhello <|im_end|>\n\n";
  EXPECT_EQ(handle.encode_ordinary(text), inner->encode_ordinary(text));
  EXPECT_EQ(handle.encode_with_special_tokens(text), inner->encode_with_special_tokens(text));
  auto ids = *inner->encode_with_special_tokens(text);
  EXPECT_EQ(handle.decode_strict(ids), inner->decode_strict(ids));
  // Encoding and then strict decoding gives back the exact input.
  EXPECT_EQ(*handle.decode_strict(ids), text);
  EXPECT_EQ(handle.decode(ids), inner->decode(ids));
  EXPECT_EQ(handle.decode_bytes(ids), inner->decode_bytes(ids));
  EXPECT_EQ(handle.encode_special("im_end"), inner->encode_special("im_end"));
  // The text ends in "\n\n", so ids.back() is 256 and this asks for id 255. That is a byte id with
  // no special name on either side.
  EXPECT_EQ(handle.decode_special(ids.back() - 1), inner->decode_special(ids.back() - 1));
  EXPECT_EQ(handle.special_spelling(inner->special_id("im_end")), "<|im_end|>");
  EXPECT_EQ(handle.eos_token(), inner->eos_token());
  EXPECT_EQ(handle.bos_token(), inner->bos_token());
  EXPECT_EQ(handle.special_tokens(), inner->special_tokens());
  // Id 257 is the merge "user\n", five bytes.
  EXPECT_EQ(handle.token_byte_len(257), 5u);
  EXPECT_EQ(handle.fmt(), inner->fmt());
  EXPECT_TRUE(handle.encode_is_lossless());
}

TEST(FakeTokenizer, MergesAndSpecials) {
  FakeTokenizer tok;
  // "user\n" is taken first as 257, leaving "\n\nx" to become 256 and then 'x'.
  EXPECT_EQ(*tok.encode_ordinary("user\n\n\nx"), (std::vector<TokenId>{257, 256, 'x'}));
  auto ids = *tok.encode_with_special_tokens("<|im_start|>user\nhi<|im_end|>");
  EXPECT_EQ(ids, (std::vector<TokenId>{tok.special_id("im_start"), 257, 'h', 'i', tok.special_id("im_end")}));
  // Ordinary encoding keeps spellings as text.
  EXPECT_EQ(tok.encode_ordinary("<|im_end|>")->size(), 10u);
}

}  // namespace
}  // namespace druvo::tokenizers
