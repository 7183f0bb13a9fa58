#pragma once
// Byte builders and result formatting shared by the MessagePack tests.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/msgpack.h"

namespace druvo::base::msgpack_test {

// Bytes from their values.
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A fixstr (text of fewer than 32 bytes).
inline std::string S(std::string_view text) {
  return B({0xa0 | static_cast<int>(text.size())}) + std::string(text);
}

// `levels` nested arrays of one element each, around `inner`; the innermost array holds
// `inner` (or nothing when it is empty).
inline std::string nested_arrays(int levels, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s.push_back(static_cast<char>(i + 1 == levels && inner.empty() ? 0x90 : 0x91));
  s += inner;
  return s;
}

// "ok {value}" or the error's text, for tables.
template <class T>
std::string outcome(const std::expected<T, MsgpackReadError>& r) {
  if (!r) return r.error().to_text();
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return fmt::format("ok {}", static_cast<unsigned>(*r));
  } else {
    return fmt::format("ok {}", *r);
  }
}

}  // namespace druvo::base::msgpack_test
