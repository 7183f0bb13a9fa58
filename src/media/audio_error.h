#pragma once
// The audio encoder's error and the plain number forms its messages use.
#include <string>

namespace druvo::media {

// One message text; the display is the message alone.
struct AudioEncodeError {
  std::string message;

  const std::string& to_text() const { return message; }
  bool operator==(const AudioEncodeError&) const = default;
};

// Shortest decimal digits that read back to the same value, never in exponent form and
// without a fractional part when there is none: 16000, 0.05, 2, -1, -0, NaN, inf, -inf.
std::string plain_f64(double value);
std::string plain_f32(float value);

}  // namespace druvo::media
