#pragma once
// Chat helpers that renderers and parsers call directly: the end-of-turn message of a
// model turn, the thinking-effort message and its prompt text, the canonical key order
// of JSON values and the display name of an author kind.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "chat/message.h"

namespace druvo::chat {

// The closing message of a model turn: ModelEndSampling content, a Model author
// without a name, channel "main" and channel_enum Main; with `synthetic`, metadata
// whose only part is the training metadata (weight 0.0, is_synthetic true).
Message model_end_sampling_message(bool synthetic);

// The system-authored message that carries a thinking effort in [0, 1]: a System
// author, an empty channel, channel_enum Main, training metadata (0.0, false) and a
// ThinkingEffort of effort x 1000 (rounded to nearest, ties to even). Any other effort
// (NaN, an infinity, below 0 or above 1) gives the error text "thinking effort must be
// a finite number in [0, 1], got {effort}".
std::expected<Message, std::string> check_thinking_effort(double effort);

// The prompt text of a thinking effort: the prefix without its trailing white space,
// one space and the effort rounded to two fraction digits (the bare effort when the
// trimmed prefix is empty).
std::string format_thinking_effort(std::uint32_t millieffort, std::string_view prefix);

// A float as the shortest decimal that reads back as the same value, never in exponent
// form and without ".0" when integral; NaN, inf and -inf.
std::string plain_float_text(double value);

// The value with the members of every object, at any depth, in ascending byte order
// of their keys; arrays keep their order.
base::JsonValue canonicalize_json_value(base::JsonValue value);

// Appends the display name of a kind ("User", "Model", "Tool", "System").
void author_kind_name(AuthorKind kind, std::string& sink);

}  // namespace druvo::chat
