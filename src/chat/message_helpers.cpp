/*
 * Builds the two generated messages of a chat, the end of a model turn and a thinking effort, and
 * formats floats, effort prompts and canonical JSON for them. check_thinking_effort and
 * format_thinking_effort both print numbers through plain_float_text, and format_thinking_effort
 * takes the millieffort scale that check_thinking_effort stores.
 */
#include "chat/message_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::chat {

// Without `synthetic`, message_metadata stays empty rather than holding empty metadata.
Message model_end_sampling_message(bool synthetic) {
  Message message;
  message.author = Author{AuthorKind::Model, std::nullopt};
  message.channel = "main";
  message.channel_enum = MessageChannel::Main;
  if (synthetic) {
    MessageMetadata metadata;
    metadata.training_metadata = TrainingMetadata{0.0, true};
    message.message_metadata = std::move(metadata);
  }
  message.content = make_shared_content(ModelEndSampling{});
  return message;
}

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is handled before shortest_digits, and the sign bit keeps -0.0 apart as "-0".
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  const base::ShortestDigits digits = base::shortest_digits(value);
  const std::string_view run(digits.digits, static_cast<std::size_t>(digits.count));
  // value = d1.d2d3... x 10^exponent: `point` digits stand before the decimal point.
  const int point = digits.exponent + 1;
  std::string out = digits.negative ? "-" : "";
  // Worked cases: 0.05 has digits "5", exponent -2, point -1, giving "0." then one zero then "5";
  // 1500 has "15", point 4, giving "1500"; 12.5 has "125", point 2, giving "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += run;
  } else if (static_cast<std::size_t>(point) >= run.size()) {
    out += run;
    out.append(static_cast<std::size_t>(point) - run.size(), '0');
  } else {
    out += run.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += run.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::expected<Message, std::string> check_thinking_effort(double effort) {
  if (!std::isfinite(effort) || effort < 0.0 || effort > 1.0) {
    return std::unexpected("thinking effort must be a finite number in [0, 1], got " + plain_float_text(effort));
  }
  // With the effort in [0, 1], scaled lies in 0..1000; 0.1234 gives 123.4 and then 123.
  const double scaled = std::nearbyint(effort * 1000.0);
  std::uint32_t millieffort = 0;
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    millieffort = std::numeric_limits<std::uint32_t>::max();
  } else if (scaled > 0.0) {
    millieffort = static_cast<std::uint32_t>(scaled);
  }
  Message message;
  message.author = Author{AuthorKind::System, std::nullopt};
  message.channel_enum = MessageChannel::Main;
  MessageMetadata metadata;
  metadata.training_metadata = TrainingMetadata{0.0, false};
  message.message_metadata = std::move(metadata);
  message.content = make_shared_content(ThinkingEffort{millieffort});
  return message;
}

std::string format_thinking_effort(std::uint32_t millieffort, std::string_view prefix) {
  // The effort is rounded to hundredths: 125 gives 0.125, then 12.5, rounded to 12 under the
  // default ties-to-even mode, and prints as "0.12".
  const double value = std::nearbyint(static_cast<double>(millieffort) / 1000.0 * 100.0) / 100.0;
  std::size_t kept = 0;
  // Kept marks the end of the last character that is not white space by code point, so only
  // trailing white space is cut: "Effort:  " with 125 gives "Effort: 0.12".
  for (std::size_t i = 0; i < prefix.size();) {
    const base::Utf8Char c = base::decode_utf8_at(prefix, i);
    i += c.len;
    if (!base::is_white_space(c.cp)) kept = i;
  }
  const std::string_view trimmed = prefix.substr(0, kept);
  if (trimmed.empty()) return plain_float_text(value);
  return fmt::format("{} {}", trimmed, plain_float_text(value));
}

// Arrays are canonicalized element by element in place and scalars come back unchanged; an
// object's members are moved out, sorted by key, and reinserted with canonical values into a new
// object in that order.
base::JsonValue canonicalize_json_value(base::JsonValue value) {
  if (base::JsonArray* array = value.as_array()) {
    for (base::JsonValue& element : *array) element = canonicalize_json_value(std::move(element));
    return value;
  }
  base::JsonObject* object = value.as_object();
  if (object == nullptr) return value;
  std::vector<base::JsonMember> members;
  members.reserve(std::max<std::size_t>(object->size(), 4));
  for (base::JsonMember& member : *object) members.push_back(std::move(member));
  std::sort(members.begin(), members.end(),
            [](const base::JsonMember& a, const base::JsonMember& b) { return a.key < b.key; });
  base::JsonObject sorted;
  sorted.reserve(members.size());
  for (base::JsonMember& member : members) {
    sorted.insert_or_assign(std::move(member.key), canonicalize_json_value(std::move(member.value)));
  }
  return base::JsonValue(std::move(sorted));
}

// Uses the same names as variant_name, "?" for a kind outside the four.
void author_kind_name(AuthorKind kind, std::string& sink) { sink += variant_name(kind); }

}  // namespace druvo::chat
