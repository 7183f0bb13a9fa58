#pragma once
// Helpers of the Kimi and DeepSeek tokenizer tests.
#include <zlib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace druvo::tokenizers::testing {

// One gzip member holding `content`.
inline std::string gzip_member(std::string_view content) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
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

// `text` without its first line.
inline std::string drop_first_line(std::string_view text) {
  return std::string(text.substr(text.find('\n') + 1));
}

// Each piece of a split quoted, for readable failure output.
template <class Pieces>
std::string joined(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    out += out.empty() ? "[" : ", ";
    out += '"';
    out.append(p.data(), p.size());
    out += '"';
  }
  return out + "]";
}

}  // namespace druvo::tokenizers::testing
