/*
 * Checks data_uri_base64_payload against a table. A payload comes back only for texts that start
 * with lowercase "data:" and end their parameters, right before the first comma, with a base64
 * marker in any letter case after a semicolon. Everything after that comma is returned, and every
 * other row gives nullopt.
 */
#include "media/data_uri.h"

#include <gtest/gtest.h>

namespace druvo::media {
namespace {

TEST(DataUri, Base64PayloadTable) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> payload;
  };
  const Case cases[] = {
      {"data:audio/wav;base64,UklGRg==", "UklGRg=="},
      {"data:;BASE64,abc", "abc"},
      {"data:image/png;charset=x;base64,a,b,c", "a,b,c"},  // the payload keeps later commas
      {"data:audio/wav;BaSe64,", ""},
      {"data:base64,abc", std::nullopt},  // base64 in the media-type position
      {"data:audio/wav,abc", std::nullopt},
      {"data:audio/wav;base64", std::nullopt},  // no comma
      {"DATA:audio/wav;base64,abc", std::nullopt},
      {"data:audio/wav;base64x,abc", std::nullopt},
      {"data:audio/wav; base64,abc", std::nullopt},
      {"data:", std::nullopt},
      {"dat", std::nullopt},
      {"/tmp/data:;base64,x", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the text names the row that failed.
    EXPECT_EQ(data_uri_base64_payload(c.text), c.payload) << c.text;
  }
}

}  // namespace
}  // namespace druvo::media
