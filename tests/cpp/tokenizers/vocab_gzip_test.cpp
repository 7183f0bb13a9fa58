/*
 * Tests read_gzip_text and decompress_rank_text on gzip members made in the test with zlib.
 * gzip_member compresses a string in one deflate call. long_utf8_text supplies a fixed megabyte of
 * one- to four-byte UTF-8 pieces, so input refills and characters split across output chunks are
 * exercised. A table of malformed members pins the error kind, message and canonical code of each
 * failure, and the last tests check that decompress_rank_text adds one context naming the family.
 */
#include "tokenizers/vocab_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tokenizers/vocab_data.h"

namespace druvo::tokenizers {
namespace {

using base::CanonicalCode;
using base::IoErrorKind;

// One gzip member holding `content` (no optional header fields).
std::string gzip_member(const std::string& content) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS make zlib write a gzip header and trailer rather than a zlib
  // wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the whole result, so one Z_FINISH call must end the stream. The
  // extra 64 bytes are slack, and the string is cut to total_out afterwards.
  std::string out(deflateBound(&zs, content.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A text well beyond the 32 KiB input buffer and the first output buffer, with
// multi-byte characters that inflate's output chunks will cut in the middle.
const std::string& long_utf8_text() {
  // The lambda runs once and its result is kept in a static, so every test that builds members
  // from the text shares one copy.
  static const std::string text = [] {
  std::string text;
  // A fixed seed and linear congruential steps give the same text on every run; bits 16 and up of
  // the state pick one of five pieces.
  std::uint32_t state = 12345;
  while (text.size() < 1'000'000) {
    state = state * 1103515245u + 12345u;
    switch ((state >> 16) % 5) {
      case 0: text += "abc "; break;
      case 1: text += "\xe2\x82\xac"; break;          // 3 bytes
      case 2: text += "\xf0\x9f\x98\x80"; break;      // 4 bytes
      case 3: text += "\xc3\xa9"; break;              // 2 bytes
      default: text += std::to_string(state) + "\n"; break;
    }
  }
  return text;
  }();
  return text;
}

TEST(ReadGzipText, RoundTripsLongUtf8Text) {
  const std::string text = long_utf8_text();
  const std::string member = gzip_member(text);
  // The compressed member must be larger than four input buffers, so the reader refills its input
  // several times.
  ASSERT_GT(member.size(), 4 * kGzipInputBufferSize);
  auto read = read_gzip_text(member);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->size(), text.size());
  // The strings are compared with == rather than EXPECT_EQ, so a failure does not print both
  // megabyte strings.
  EXPECT_TRUE(*read == text);
}

TEST(ReadGzipText, EmptyContent) {
  auto read = read_gzip_text(gzip_member(""));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "");
}

TEST(ReadGzipText, TrailerSizeIsOnlyAHint) {
  // A wrong size in the trailer fails the length check, whatever buffer it suggested;
  // a size too small makes the output buffer grow on the way.
  for (const char last : {'\x7f', '\0'}) {
    std::string member = gzip_member(std::string(1'000'000, 'a'));
    // The last four bytes hold the uncompressed size, least significant byte first. 1,000,000 is
    // 0x000F4240, so the size becomes 0x7F004240 (far too large) or 0x00004240 = 16960 (too
    // small).
    member[member.size() - 2] = '\0';
    member[member.size() - 1] = last;
    auto read = read_gzip_text(member);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(read.error().message, "corrupt deflate stream: incorrect length check");
  }
}

struct GzipFailure {
  std::string name;
  std::string member;
  IoErrorKind kind;
  std::string message;
  CanonicalCode code;
};

std::string with_byte(std::string s, std::size_t at, char value) {
  s[at] = value;
  return s;
}

std::vector<GzipFailure> gzip_failures() {
  // good is a tiny two-line text. big is long enough that cutting it in half lands inside the
  // deflate data.
  const std::string good = gzip_member("IQ== 0\nIg== 1\n");
  const std::string big = gzip_member(long_utf8_text());
  // Truncation of any kind maps to UnexpectedEof and Internal, and every other failure to
  // InvalidData and InvalidArgument. Byte 10 is the first deflate byte after the 10-byte header,
  // and good.size() - 8 is the first byte of the trailer's CRC-32.
  return {
      {"Empty", "", IoErrorKind::UnexpectedEof, "unexpected end of file", CanonicalCode::Internal},
      {"Truncated", big.substr(0, big.size() / 2), IoErrorKind::UnexpectedEof,
       "unexpected end of file", CanonicalCode::Internal},
      {"TruncatedTrailer", good.substr(0, good.size() - 3), IoErrorKind::UnexpectedEof,
       "unexpected end of file", CanonicalCode::Internal},
      {"BadMagic", with_byte(good, 0, 0x1e), IoErrorKind::InvalidData,
       "invalid gzip header: incorrect header check", CanonicalCode::InvalidArgument},
      {"BadMethod", with_byte(good, 2, 0x07), IoErrorKind::InvalidData,
       "invalid gzip header: unknown compression method", CanonicalCode::InvalidArgument},
      {"CorruptDeflate", with_byte(good, 10, '\xff'), IoErrorKind::InvalidData,
       "corrupt deflate stream: invalid block type", CanonicalCode::InvalidArgument},
      {"BadChecksum", with_byte(good, good.size() - 8, good[good.size() - 8] ^ 1),
       IoErrorKind::InvalidData, "corrupt deflate stream: incorrect data check",
       CanonicalCode::InvalidArgument},
      {"TrailingBytes", good + "x", IoErrorKind::InvalidData,
       "unexpected bytes after the gzip member", CanonicalCode::InvalidArgument},
      {"SecondMember", good + good, IoErrorKind::InvalidData,
       "unexpected bytes after the gzip member", CanonicalCode::InvalidArgument},
      {"InvalidUtf8", gzip_member("IQ== 0\n\xff 1\n"), IoErrorKind::InvalidData,
       "stream did not contain valid UTF-8", CanonicalCode::InvalidArgument},
      {"Surrogate", gzip_member("\xed\xa0\x80"), IoErrorKind::InvalidData,
       "stream did not contain valid UTF-8", CanonicalCode::InvalidArgument},
      {"Overlong", gzip_member("\xc0\xaf"), IoErrorKind::InvalidData,
       "stream did not contain valid UTF-8", CanonicalCode::InvalidArgument},
      {"UnfinishedSequenceAtEnd", gzip_member("abc\xe2\x82"), IoErrorKind::InvalidData,
       "stream did not contain valid UTF-8", CanonicalCode::InvalidArgument},
      {"InvalidUtf8DeepInside", gzip_member(long_utf8_text() + "\x80" + "tail"),
       IoErrorKind::InvalidData, "stream did not contain valid UTF-8",
       CanonicalCode::InvalidArgument},
  };
}

class ReadGzipTextRejects : public ::testing::TestWithParam<GzipFailure> {};

TEST_P(ReadGzipTextRejects, WithKindTextAndCode) {
  const GzipFailure& c = GetParam();
  auto read = read_gzip_text(c.member);
  // gtest builds the message only when the assertion fails, so read->size() is evaluated only when
  // a value was read.
  ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
  EXPECT_EQ(read.error().kind, c.kind);
  EXPECT_EQ(read.error().message, c.message);
  const base::Status status = read.error().to_status();
  EXPECT_EQ(status.canonical(), c.code);
  EXPECT_EQ(status.message(), c.message);
  // to_status converts the error without adding any context.
  EXPECT_TRUE(status.contexts().empty());
}

INSTANTIATE_TEST_SUITE_P(Members, ReadGzipTextRejects, ::testing::ValuesIn(gzip_failures()),
                         [](const auto& info) { return info.param.name; });

TEST(DecompressRankText, AddsTheFamilyContext) {
  // The first 12 bytes are the 10-byte header and two deflate bytes, so every family sees the same
  // end-of-file error.
  const std::string truncated = gzip_member("IQ== 0\n").substr(0, 12);
  const std::pair<VocabFamily, std::string> cases[] = {
      {VocabFamily::Qwen35, "decompressing embedded Qwen3.5 tiktoken ranks"},
      {VocabFamily::Kimi, "decompressing embedded Kimi tiktoken ranks"},
      {VocabFamily::DeepSeek, "decompressing embedded DeepSeek tiktoken ranks"},
  };
  for (const auto& [family, context] : cases) {
    auto text = decompress_rank_text(truncated, family);
    ASSERT_FALSE(text.has_value());
    const base::Status& status = text.error();
    EXPECT_EQ(status.canonical(), CanonicalCode::Internal);
    EXPECT_EQ(status.message(), "unexpected end of file");
    // Exactly one context is added on top of the reader's error, and its location lies in
    // vocab_data.cpp.
    ASSERT_EQ(status.contexts().size(), 1u);
    EXPECT_EQ(status.contexts()[0].message, context);
    EXPECT_TRUE(status.contexts()[0].location.starts_with("src/tokenizers/vocab_data.cpp:"));
  }
}

TEST(DecompressRankText, InvalidUtf8IsInvalidArgument) {
  auto text = decompress_rank_text(gzip_member("\xfe"), VocabFamily::Kimi);
  ASSERT_FALSE(text.has_value());
  // The first 53 characters are exactly the first line (code name, message and line feed), so the
  // context lines that follow are not compared.
  EXPECT_EQ(text.error().to_text().substr(0, 53),
            "INVALID_ARGUMENT: stream did not contain valid UTF-8\n");
}

TEST(DecompressRankText, GivesTheContent) {
  auto text = decompress_rank_text(gzip_member("IQ== 0\n"), VocabFamily::DeepSeek);
  ASSERT_TRUE(text.has_value()) << text.error().to_text();
  EXPECT_EQ(*text, "IQ== 0\n");
}

}  // namespace
}  // namespace druvo::tokenizers
