#pragma once
// Thinking effort: the system message that carries an effort, and the prompt text of
// its ThinkingEffort content.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "chat/message.h"

namespace druvo::formats::v0 {

// A float as the shortest decimal that reads back as the same value, never in exponent
// form and without a fraction when integral ("0.5", "2", "-0"); "NaN", "inf", "-inf".
std::string plain_float_text(double value);

// An effort in [0, 1] (finite) as the message that carries it: a System author without
// a name, an empty channel, channel_enum Main, metadata holding only training metadata
// (weight 0.0, not synthetic) and ThinkingEffort{effort x 1000, rounded half to even}.
// Any other value gives "thinking effort must be a finite number in [0, 1], got {}".
std::expected<chat::Message, std::string> check_thinking_effort(double effort);

// The prompt text of a ThinkingEffort: the prefix without its trailing white space, one
// space and the effort rounded half to even to two decimals ("Thinking effort level: 0.5");
// the bare value when the trimmed prefix is empty.
std::string format_thinking_effort(std::uint32_t millieffort, std::string_view prefix);

}  // namespace druvo::formats::v0
