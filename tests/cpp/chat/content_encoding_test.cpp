/*
 * Tests for turning render segments into token spans, using FakeTokenizer for text and stub image
 * and audio tokenizers. The tests cover joining of neighbouring text, unknown special tokens,
 * stored and virtual image sizes, the order of image checks, media handlers that are missing or
 * failing, and the InvokeTool pre-check.
 */
#include "chat/content_encoding.h"

#include <gtest/gtest.h>

#include "support/fake_tokenizer.h"

namespace druvo::chat {
namespace {

using druvo::testing::FakeTokenizer;

// Stub image tokenizer: target_size returns the requested size when `keep` is set, and the fixed
// w_ x h_ otherwise, recording each request. num_tokens counts whole 28-pixel tiles; for example,
// 640x480 gives 22 * 17 = 374.
class FixedImageTokenizer final : public ImageTokenizer {
 public:
  FixedImageTokenizer(std::uint32_t w, std::uint32_t h, bool keep) : w_(w), h_(h), keep_(keep) {}
  std::string fmt() const override { return "FixedImageTokenizer"; }
  std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h) const override {
    last_request = {w, h};
    return keep_ ? std::pair{w, h} : std::pair{w_, h_};
  }
  std::uint32_t num_tokens(std::uint32_t w, std::uint32_t h) const override { return (w / 28) * (h / 28); }
  // Mutable so that the const target_size can record the size it was asked for.
  mutable std::pair<std::uint32_t, std::uint32_t> last_request{};

 private:
  std::uint32_t w_, h_;
  bool keep_;
};

// Token ids of a text span; std::get throws if the span holds another alternative.
const TokenIds& ids_of(const TokenSpan& ts) { return *std::get<EncodedTextTokenSpan>(ts.span).tokens; }

// An image at "img.png" of size w x h, with an optional override size ow x oh.
ImagePointer image(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> ow = {},
                   std::optional<std::uint32_t> oh = {}) {
  return ImagePointer{"img.png", ImageFormat::Png, w, h, ow, oh};
}

// "a" and "b" become one span. The empty text is dropped, so "c" forms its own span after the
// special token: three spans in all.
TEST(ContentEncoding, JoinsNeighbouringTextAndSkipsEmpty) {
  FakeTokenizer tok;
  std::vector<RenderSegment> segs = {TextSegment{"a"}, TextSegment{"b"}, SpecialTokenSegment{"im_end"},
                                     TextSegment{""}, TextSegment{"c"}};
  auto spans = encode_contents_to_token_spans(tok, {}, segs);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ(ids_of((*spans)[0]), (TokenIds{'a', 'b'}));
  EXPECT_EQ(ids_of((*spans)[1]), (TokenIds{tok.special_id("im_end")}));
  EXPECT_EQ(ids_of((*spans)[2]), (TokenIds{'c'}));

  // Joining matters: "user" + "\n" encodes as one merged token.
  auto joined = encode_contents_to_token_spans(tok, {}, {TextSegment{"user"}, TextSegment{"\n"}});
  EXPECT_EQ(ids_of((*joined)[0]), (TokenIds{257}));

  // Only empty texts give no spans at all, and two special tokens stay two spans of one id each.
  EXPECT_TRUE(encode_contents_to_token_spans(tok, {}, {TextSegment{""}, TextSegment{""}})->empty());
  auto specials = encode_contents_to_token_spans(tok, {}, {SpecialTokenSegment{"im_start"}, SpecialTokenSegment{"im_end"}});
  ASSERT_EQ(specials->size(), 2u);
  EXPECT_EQ(ids_of((*specials)[1]).size(), 1u);
}

TEST(ContentEncoding, UnknownSpecialIsAnEncodingError) {
  FakeTokenizer tok;
  auto r = encode_contents_to_token_spans(tok, {}, {TextSegment{"x"}, SpecialTokenSegment{"nope"}});
  ASSERT_FALSE(r.has_value());
  // An unknown special name fails the whole call even after valid text, and the message names the
  // missing token.
  EXPECT_EQ(r.error().to_text(), "Tokenizer encoding failed: Special token not found: nope");
}

TEST(ContentEncoding, ImageSizes) {
  FakeTokenizer tok;
  FixedImageTokenizer keep(0, 0, true);
  FixedImageTokenizer resize(644, 476, false);
  FixedImageTokenizer to_stored(640, 480, false);

  // The target size equals the stored size, so no virtual size is set and the token count comes
  // from 640x480.
  auto kept = encode_content_part_to_spans(tok, {&keep, nullptr}, ImageSegment{image(640, 480)});
  const auto& k = std::get<ImageAssetPointerTokenSpan>(*kept);
  EXPECT_FALSE(k.virtual_width.has_value());
  EXPECT_FALSE(k.virtual_height.has_value());
  EXPECT_EQ(k.num_tokens, (640u / 28) * (480u / 28));

  // The stored size stays 640x480, while the different target of 644x476 becomes the virtual size.
  auto resized = encode_content_part_to_spans(tok, {&resize, nullptr}, ImageSegment{image(640, 480)});
  const auto& r = std::get<ImageAssetPointerTokenSpan>(*resized);
  EXPECT_EQ(r.width, 640u);
  EXPECT_EQ(r.height, 480u);
  EXPECT_EQ(r.virtual_width, 644u);
  EXPECT_EQ(r.virtual_height, 476u);
  EXPECT_EQ(r.location, "img.png");

  // An override makes the override size the one asked of target_size. The target returned here
  // equals the stored 640x480, so, as in the first case, no virtual size is set.
  auto overridden = encode_content_part_to_spans(tok, {&to_stored, nullptr}, ImageSegment{image(640, 480, 320, 240)});
  EXPECT_EQ(to_stored.last_request, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  EXPECT_FALSE(std::get<ImageAssetPointerTokenSpan>(*overridden).virtual_width.has_value());
}

TEST(ContentEncoding, ImageChecksInOrder) {
  FakeTokenizer tok;
  FixedImageTokenizer keep(0, 0, true);
  struct Row {
    ImagePointer ptr;
    const char* text;
  };
  // The first row has a valid override, yet it fails on its zero base width, so the base size is
  // checked before the override.
  const Row rows[] = {
      {image(0, 480, 320, 240), "ImagePointer dims must be positive, got 0x480 for img.png"},
      {image(640, 480, std::nullopt, 240), "ImagePointer override must set both width and height or neither for img.png"},
      {image(640, 480, 0, 240), "ImagePointer override dims must be positive, got 0x240 for img.png"},
  };
  for (const auto& row : rows) {
    auto r = encode_content_part_to_spans(tok, {&keep, nullptr}, ImageSegment{row.ptr});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RenderError::other(row.text));
  }
  // Without an image encoder the first image fails, after earlier text, and nothing is returned.
  auto none = encode_contents_to_token_spans(tok, {}, {TextSegment{"hi"}, ImageSegment{image(0, 0)}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), RenderError::unsupported_media_type("image"));
  auto audio = encode_contents_to_token_spans(tok, {}, {AudioSegment{AudioPointer{}}});
  EXPECT_EQ(audio.error().to_text(), "Unsupported media type: audio. Configure a MediaHandler to handle this type.");
}

// Stub audio tokenizer that records the location it was given and always returns a decoding error.
class FailingAudioTokenizer final : public AudioTokenizer {
 public:
  std::string fmt() const override { return "FailingAudioTokenizer"; }
  tokenizers::TokResult<DmelTokenSpan> tokenize(const tokenizers::ChatTokenizer&, const AudioPointer& audio) const override {
    seen = audio.location;
    return std::unexpected(tokenizers::TokenizerError::decoding("no audio at " + audio.location));
  }
  mutable std::string seen;
};

TEST(ContentEncoding, AudioEncoderFailureIsAMediaError) {
  FakeTokenizer tok;
  FailingAudioTokenizer audio;
  AudioPointer ptr{"clip.wav", AudioFormat::Wav, 16000, 16000};
  auto r = encode_contents_to_token_spans(tok, {nullptr, &audio}, {TextSegment{"hi"}, AudioSegment{ptr}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(audio.seen, "clip.wav");
  // The audio tokenizer's decoding error comes back as a media error, which wraps the tokenizer's
  // message.
  EXPECT_EQ(r.error(), RenderError::media("Decoding failed: no audio at clip.wav"));
  EXPECT_EQ(r.error().to_text(), "Media handler error: Decoding failed: no audio at clip.wav");
}

// Duplicate argument names pass the pre-check, while an InvokeTool with both raw text and a name
// fails it. The chained form checks the second list as well, and fails on `bad` there.
TEST(ContentEncoding, ToolCallPreCheck) {
  Message ok;
  InvokeTool dup;
  dup.name = "f";
  dup.args = {{"a", "1"}, {"a", "2"}};
  ok.content = make_shared_content(dup);  // duplicate names pass the pre-check
  Message bad;
  InvokeTool both;
  both.name = "f";
  both.text = "raw";
  bad.content = make_shared_content(both);
  Message text;
  text.content = make_shared_content(Text{"x"});
  EXPECT_TRUE(validate_invoke_tools(std::vector<Message>{text, ok}).has_value());
  auto r = validate_invoke_tools_chained(std::vector<Message>{text}, std::vector<Message>{ok, bad});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_text(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args");
}

}  // namespace
}  // namespace druvo::chat
