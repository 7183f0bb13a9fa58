/*
 * Tests StreamingUtf8Decoder, which takes sampled token ids one at a time and decodes each through
 * a tokenizer. It returns text once the held bytes form whole UTF-8 characters and nullopt while
 * it waits. A failure records the held tokens along with the one just pushed, and later pushes and
 * finish_message return it again until reset. finish_message also fails when bytes are still held
 * at a message boundary. The ids fed to FakeTokenizer here decode to the byte of the same value.
 */
#include "chat/streaming_utf8.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "support/fake_tokenizer.h"

namespace druvo::chat {
namespace {

using druvo::testing::FakeTokenizer;

// Unwraps the error to its Utf8Content detail; std::get throws if the error is of another kind,
// which fails the test.
std::string utf8_detail(const ParseError& e) {
  return std::get<Utf8Content>(std::get<ContentParseError>(e.kind)).detail;
}

TEST(StreamingUtf8, CharacterSplitAcrossTokens) {
  FakeTokenizer tok;
  StreamingUtf8Decoder d;
  // U+20AC is E2 82 AC.
  EXPECT_EQ(*d.push_token(tok, 0xE2), std::nullopt);
  // A held partial character makes the decoder not clean.
  EXPECT_FALSE(d.is_clean());
  EXPECT_EQ(*d.push_token(tok, 0x82), std::nullopt);
  EXPECT_EQ(*d.push_token(tok, 0xAC), std::optional<std::string>("\xE2\x82\xAC"));
  EXPECT_TRUE(d.is_clean());
  EXPECT_EQ(*d.push_token(tok, 'a'), std::optional<std::string>("a"));
  // finish_message succeeds because nothing is held after 'a'.
  EXPECT_TRUE(d.finish_message().has_value());
}

// The E2 lead plus six tokens that decode to no bytes fill the seven-token hold; the eighth push
// fails, and its error lists all eight tokens, the failing one included.
TEST(StreamingUtf8, EighthPendingTokenFails) {
  FakeTokenizer tok;
  StreamingUtf8Decoder d;
  std::vector<TokenId> fed = {0xE2};
  ASSERT_EQ(*d.push_token(tok, 0xE2), std::nullopt);
  for (int i = 0; i < 6; ++i) {
    fed.push_back(FakeTokenizer::kEmptyTokenId);
    ASSERT_EQ(*d.push_token(tok, FakeTokenizer::kEmptyTokenId), std::nullopt);
  }
  EXPECT_EQ(d.held_tokens(), fed);  // seven held
  fed.push_back(FakeTokenizer::kEmptyTokenId);
  auto r = d.push_token(tok, FakeTokenizer::kEmptyTokenId);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(utf8_detail(r.error()), "invalid streamed UTF-8: incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(r.error().sampled_tokens, fed);
}

TEST(StreamingUtf8, FourByteCharacterCompletes) {
  FakeTokenizer tok;
  StreamingUtf8Decoder d;
  // The F0 90 80 start of a four-byte character is held over three pushes.
  for (TokenId t : {0xF0u, 0x90u, 0x80u}) ASSERT_EQ(*d.push_token(tok, t), std::nullopt);
  EXPECT_EQ(*d.push_token(tok, 0x80), std::optional<std::string>("\xF0\x90\x80\x80"));
}

TEST(StreamingUtf8, InvalidBytesFailAtOnceAndStick) {
  FakeTokenizer tok;
  StreamingUtf8Decoder d;
  // 0xFF can never appear in UTF-8, so the push fails at once instead of being held.
  auto r = d.push_token(tok, 0xFF);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(utf8_detail(r.error()), "invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(r.error().sampled_tokens, (std::vector<TokenId>{0xFF}));
  auto again = d.push_token(tok, 'a');
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), r.error());  // the new token is not recorded
  EXPECT_EQ(d.finish_message().error(), r.error());
  // reset clears the stuck failure, and decoding starts over.
  d.reset();
  EXPECT_TRUE(d.is_clean());
  EXPECT_EQ(*d.push_token(tok, 'a'), std::optional<std::string>("a"));
}

TEST(StreamingUtf8, HeldTokenAtMessageBoundary) {
  FakeTokenizer tok;
  StreamingUtf8Decoder d;
  ASSERT_EQ(*d.push_token(tok, 'x'), std::optional<std::string>("x"));
  // The lead byte C3 needs one continuation byte that never comes.
  ASSERT_EQ(*d.push_token(tok, 0xC3), std::nullopt);
  auto e1 = d.finish_message();
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(utf8_detail(e1.error()), "incomplete UTF-8 sequence at message boundary");
  EXPECT_EQ(e1.error().sampled_tokens, (std::vector<TokenId>{0xC3}));
  // The boundary failure sticks like any other until reset.
  EXPECT_EQ(d.finish_message().error(), e1.error());
  d.reset();
  EXPECT_TRUE(d.finish_message().has_value());
}

TEST(StreamingUtf8, UnknownIdFailsWithBytesText) {
  FakeTokenizer tok;
  StreamingUtf8Decoder d;
  // The tokenizer cannot decode 77777, and its error text is carried inside the detail.
  auto r = d.push_token(tok, 77777);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(utf8_detail(r.error()),
            "failed to decode streamed token bytes: Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 77777");
}

TEST(StreamingUtf8, WithoutRawBytes) {
  FakeTokenizer tok;
  // With raw bytes off, the decoder has only decoded text to judge whether a character is
  // complete.
  tok.set_raw_bytes_unsupported(true);
  StreamingUtf8Decoder d;
  // "ab" then an unfinished lead: the lossy text ends in U+FFFD, so it is held.
  ASSERT_EQ(*d.push_token(tok, 'a'), std::optional<std::string>("a"));
  ASSERT_EQ(*d.push_token(tok, 0xE2), std::nullopt);
  // The next token leaves a U+FFFD inside the text: no longer something to wait out.
  auto r = d.push_token(tok, 'b');
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(utf8_detail(r.error()), "invalid streamed UTF-8 from tokenizer without raw-byte decoding");
  EXPECT_EQ(r.error().sampled_tokens, (std::vector<TokenId>{0xE2, 'b'}));
}

TEST(StreamingUtf8, FailedErrorOnCleanDecoderIsAnInvariant) {
  StreamingUtf8Decoder d;
  // Asking for the failure of a decoder that has not failed panics.
  EXPECT_THROW(d.failed_error(), druvo::PanicError);
}

}  // namespace
}  // namespace druvo::chat
