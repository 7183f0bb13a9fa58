/*
 * Checks the text forms of RenderError: each factory's error is compared with what to_text() and
 * debug() show, row by row from one table. It also converts a base::JsonError with from_json_error
 * and checks the display text that results.
 */
#include "chat/render_error.h"

#include <gtest/gtest.h>

namespace druvo::chat {
namespace {

TEST(RenderError, DisplayAndDebugTexts) {
  struct Row {
    RenderError error;
    const char* text;
    const char* debug;
  };
  // Display text adds a prefix per kind, except other(), which shows its message bare; debug()
  // names the kind and quotes the message, escaping inner quotes with backslashes.
  const Row rows[] = {
      {RenderError::unsupported_content_type("video"), "Unsupported content type: video",
       "UnsupportedContentType(\"video\")"},
      {RenderError::unsupported_media_type("image"),
       "Unsupported media type: image. Configure a MediaHandler to handle this type.", "UnsupportedMediaType(\"image\")"},
      {RenderError::encoding("Special token not found: x"), "Tokenizer encoding failed: Special token not found: x",
       "EncodingError(\"Special token not found: x\")"},
      {RenderError::json("EOF while parsing a value at line 1 column 0"),
       "JSON serialization failed: EOF while parsing a value at line 1 column 0",
       "JsonError(\"EOF while parsing a value at line 1 column 0\")"},
      {RenderError::media("Decoding failed: x"), "Media handler error: Decoding failed: x",
       "MediaError(\"Decoding failed: x\")"},
      {RenderError::other("plain \"text\""), "plain \"text\"", "Other(\"plain \\\"text\\\"\")"},
  };
  base::JsonError reader_error{base::JsonError::Category::Eof, "EOF while parsing a value", 1, 0};
  EXPECT_EQ(RenderError::from_json_error(reader_error).to_text(),
            "JSON serialization failed: EOF while parsing a value at line 1 column 0");
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_text(), row.text);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

}  // namespace
}  // namespace druvo::chat
