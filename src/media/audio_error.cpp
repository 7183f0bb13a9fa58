/*
 * Turns a float or double into the plain decimal text the encoder's messages use: NaN, infinities
 * and signed zeros get fixed spellings, and any other value is laid out from its shortest
 * round-trip digits without ever using exponent form.
 */
#include "media/audio_error.h"

#include <cmath>

#include "base/debug_text.h"

namespace druvo::media {
namespace {

template <class F>
std::string plain(F value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  if (value == 0) {
    return std::signbit(value) ? "-0" : "0";
  }
  const base::ShortestDigits d = base::shortest_digits(value);
  std::string out;
  if (d.negative) {
    out += '-';
  }
  // The exponent is the power of ten of the first digit: digits "16" with exponent 4 fill five
  // integer places as "16000", while digits "5" with exponent -2 take the else branch and become
  // "0." plus one zero plus "5", that is "0.05".
  if (d.exponent >= 0) {
    const int int_digits = d.exponent + 1;
    for (int i = 0; i < int_digits; ++i) {
      out += i < d.count ? d.digits[i] : '0';
    }
    if (d.count > int_digits) {
      out += '.';
      out.append(d.digits + int_digits, static_cast<std::size_t>(d.count - int_digits));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  }
  return out;
}

}  // namespace

std::string plain_f64(double value) { return plain(value); }
std::string plain_f32(float value) { return plain(value); }

}  // namespace druvo::media
