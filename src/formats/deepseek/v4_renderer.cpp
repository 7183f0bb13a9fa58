/*
 * Turns a chat into DeepSeek V4 or V4.1 token IDs for completion, for continuing after earlier
 * turns, and for SFT examples, and builds the matching streaming parsers and stop condition. Each
 * render makes one Writer, which buffers plain text and encodes it whenever a special token is
 * written or the render finishes. write_conversation groups the messages into turns and places the
 * tools section, the turn tokens and the think markers. write_completion_tail then opens the next
 * assistant turn when the last turn calls for one. The effort preamble and the tools instructions
 * are built once, in the constructor.
 */
#include "formats/deepseek/v4_renderer.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/json_write.h"
#include "base/panic.h"
#include "base/unicode.h"
#include "chat/sft.h"
#include "formats/deepseek/json_text.h"
#include "formats/deepseek/v4_parser.h"

namespace druvo::formats::deepseek {

namespace {

// Used by the Preview kind for odd levels and by the Official kind for level 1.
constexpr std::string_view kAbsoluteMaximum =
    "Reasoning Effort: Absolute maximum with no shortcuts permitted.\n"
    "You MUST be very thorough in your thinking and comprehensively decompose the problem to resolve the root cause, "
    "rigorously stress-testing your logic against all potential paths, edge cases, and adversarial scenarios.\n"
    "Explicitly write out your entire deliberation process, documenting every intermediate step, considered "
    "alternative, and rejected hypothesis to ensure absolutely no assumption is left unchecked.\n"
    "\n";

// Used by the Official kind for every level above 1.
constexpr std::string_view kBeyondMaximum =
    "Reasoning Effort: Beyond maximum — exhaustive, relentless, and uncompromising.\n"
    "You MUST reason with the utmost depth and rigor, leaving absolutely nothing to chance: exhaustively decompose the "
    "problem into its most fundamental components, trace every causal chain to its root, and resolve the underlying "
    "cause rather than any surface symptom.\n"
    "Do not stop reasoning until you have independently verified the solution from multiple angles and are certain "
    "that no assumption remains unchecked and no error remains undiscovered.\n"
    "\n";

// The Numeric kind fills in the level as given, with no range check here.
constexpr std::string_view kNumericPreamble =
    "Reasoning Effort: {} (range 1-100, the higher the value, the more thorough the reasoning)\n\n";

// The error that parse_v41_reasoning_effort returns for any value it does not accept.
constexpr std::string_view kV41EffortError = "reasoning_effort must be an int in 1..=100 or one of low/high/max";

// {0} the marker, {1} the calls name, {2} the invoke name, {3} the parameter name.
constexpr std::string_view kToolsInstructions =
    "## Tools\n"
    "\n"
    "You have access to a set of tools to help answer the user's question. You can invoke tools by writing a "
    "\"<{0}{1}>\" block like the following:\n"
    "\n"
    "<{0}{1}>\n"
    "<{0}{2} name=\"$TOOL_NAME\">\n"
    "<{0}{3} name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE</{0}{3}>\n"
    "...\n"
    "</{0}{2}>\n"
    "<{0}{2} name=\"$TOOL_NAME2\">\n"
    "...\n"
    "</{0}{2}>\n"
    "</{0}{1}>\n"
    "\n"
    "String parameters should be specified as is and set `string=\"true\"`. For all other types (numbers, booleans, "
    "arrays, objects), pass the value in JSON format and set `string=\"false\"`.\n"
    "\n"
    "If thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning inside "
    "<think>...</think> BEFORE any tool calls or final response.\n"
    "\n"
    "Otherwise, output directly after </think> with tool calls or final response.\n"
    "\n"
    "### Available Tool Schemas\n"
    "\n";

// Written through instruction_text, like the instructions, and starts with a blank line that
// separates it from the last schema line.
constexpr std::string_view kToolsClosing =
    "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n";

// The spellings that instruction texts write as special tokens, in order of preference.
constexpr std::array<std::string_view, 3> kInstructionSpecials = {kDsmlMarker, "<think>", "</think>"};

// Every render output wraps its whole token list as a single encoded-text span.
std::vector<TokenSpan> one_span(std::vector<TokenId> ids) {
  std::vector<TokenSpan> spans(1);
  spans.front().span.emplace<chat::EncodedTextTokenSpan>(chat::EncodedTextTokenSpan::from_ids(std::move(ids)));
  return spans;
}

// Turns a tokenizer failure into an encoding RenderError that carries the error's text.
RenderError tokenizer_failure(const tokenizers::TokenizerError& error) { return RenderError::encoding(error.to_text()); }

}  // namespace

// Exported aliases of the two fixed preambles, sharing the same text.
const std::string_view kV4AbsoluteMaximumPreamble = kAbsoluteMaximum;
const std::string_view kV4BeyondMaximumPreamble = kBeyondMaximum;

// Preview: level 3 gives the absolute-maximum text and level 2 gives nothing. Official: 0 gives
// nothing, 1 gives absolute maximum and any other level gives beyond maximum. Numeric: level 40
// gives "Reasoning Effort: 40 (range 1-100, ...)". The final return is reached only for a kind
// value outside the enum.
std::string v4_effort_preamble(DeepSeekV4EffortKind kind, std::uint8_t level) {
  switch (kind) {
    case DeepSeekV4EffortKind::Preview:
      return level % 2 == 1 ? std::string(kAbsoluteMaximum) : std::string();
    case DeepSeekV4EffortKind::Official:
      if (level == 0) return {};
      return std::string(level == 1 ? kAbsoluteMaximum : kBeyondMaximum);
    case DeepSeekV4EffortKind::Numeric:
      return fmt::format(fmt::runtime(kNumericPreamble), level);
  }
  return {};
}

// An absent effort gives 75. "low", "high" and "max" give 50, 75 and 100, and integers from 1 to
// 100 are kept as they are. Anything else is an error: another string such as "medium", or 0, or
// 101.
std::expected<std::uint8_t, std::string> parse_v41_reasoning_effort(const V41ReasoningEffort& effort) {
  if (std::holds_alternative<std::monostate>(effort)) return 75;
  if (const auto* text = std::get_if<std::string_view>(&effort)) {
    if (*text == "low") return 50;
    if (*text == "high") return 75;
    if (*text == "max") return 100;
  } else if (const auto* number = std::get_if<std::int64_t>(&effort); number != nullptr && *number >= 1 &&
                                                                        *number <= 100) {
    return static_cast<std::uint8_t>(*number);
  }
  return std::unexpected(std::string(kV41EffortError));
}

// Fills placeholder {0} with the marker and {1} to {3} with the version's tag names. When the text
// is written, instruction_text turns each marker spelling into its special token.
std::string v4_tools_instructions(DeepSeekV4Version version) {
  const auto names = v4_tag_names(version);
  return fmt::format(fmt::runtime(kToolsInstructions), kDsmlMarker, names.calls, names.invoke, names.parameter);
}

// The token list of one render. Ordinary text waits in a buffer and is encoded as one
// text when a special token (or the end) follows, which is what writing it piece by
// piece and tokenizing each stretch between specials again gives. The first failure is
// kept and every later write is skipped.
class DeepSeekV4Renderer::Writer {
 public:
  explicit Writer(const DeepSeekV4Renderer& renderer) : renderer_(renderer) {}

  // Once this is true, text, special and flush do nothing, so the first error is the one reported.
  bool failed() const { return error_.has_value(); }
  void fail(RenderError error) {
    if (!error_) error_ = std::move(error);
  }

  // Plain text only grows the buffer; encoding waits for the next special token or for finish.
  void text(std::string_view text) {
    if (!failed()) pending_.append(text);
  }

  // Flushes first so that the buffered text comes before this token in the output. A name the
  // tokenizer cannot encode fails the writer.
  void special(std::string_view name) {
    flush();
    if (failed()) return;
    auto id = renderer_.tokenizer_->encode_special(name);
    if (!id) return fail(tokenizer_failure(id.error()));
    ids_.push_back(*id);
  }

  // Text in which the spellings of kInstructionSpecials become their special tokens.
  void instruction_text(std::string_view text) {
    // Each pass finds the earliest match of any of the three spellings; ties go to the earlier
    // array entry because the comparison is strict. The text before the match is written as plain
    // text, the spelling as a special token, and the scan resumes after it. Once no spelling
    // remains, the rest is plain text.
    while (!text.empty() && !failed()) {
      std::size_t first = std::string_view::npos;
      std::string_view spelling;
      for (std::string_view candidate : kInstructionSpecials) {
        const std::size_t at = text.find(candidate);
        if (at < first) {
          first = at;
          spelling = candidate;
        }
      }
      if (first == std::string_view::npos) return this->text(text);
      this->text(text.substr(0, first));
      special(spelling);
      text.remove_prefix(first + spelling.size());
    }
  }

  // Encodes the last buffered text, then returns either the first error or the IDs.
  RenderResult<std::vector<TokenId>> finish() {
    flush();
    if (error_) return std::unexpected(std::move(*error_));
    // A tokenizer whose encoding is not lossless may encode the joined text differently
    // from the pieces' decoded text: normalise through its own decoding.
    if (!renderer_.tokenizer_->encode_is_lossless()) return renderer_.retokenize_v4_text_runs(ids_);
    return std::move(ids_);
  }

 private:
  // The buffer is cleared before the result is checked, so text whose encoding failed is not tried
  // again.
  void flush() {
    if (pending_.empty() || failed()) return;
    auto ids = renderer_.tokenizer_->encode_ordinary(pending_);
    pending_.clear();
    if (!ids) return fail(tokenizer_failure(ids.error()));
    ids_.insert(ids_.end(), ids->begin(), ids->end());
  }

  // A reference only, so a Writer must not outlive the renderer that made it.
  const DeepSeekV4Renderer& renderer_;
  // The tokens produced so far, special tokens included.
  std::vector<TokenId> ids_;
  // Plain text waiting to be encoded as one stretch.
  std::string pending_;
  // The first failure, if any.
  std::optional<RenderError> error_;
};

// The preamble and the tools instructions depend only on these arguments, so they are built once
// here.
DeepSeekV4Renderer::DeepSeekV4Renderer(tokenizers::SharedTokenizer tokenizer, DeepSeekV4Version version,
                                       bool thinking, DeepSeekV4EffortKind effort_kind, std::uint8_t effort_level)
    : render::ChatRenderer(std::string(kTypeName)),
      effort_preamble_(v4_effort_preamble(effort_kind, effort_level)),
      tools_instructions_(v4_tools_instructions(version)),
      tokenizer_(std::move(tokenizer)),
      version_(version),
      thinking_(thinking) {}

std::unique_ptr<DeepSeekV4Renderer> DeepSeekV4Renderer::create(tokenizers::SharedTokenizer tokenizer,
                                                               DeepSeekV4Version version, bool thinking,
                                                               DeepSeekV4EffortKind effort_kind,
                                                               std::uint8_t effort_level) {
  return std::make_unique<DeepSeekV4Renderer>(std::move(tokenizer), version, thinking, effort_kind, effort_level);
}

// The same as create, with the version fixed to V4.
std::unique_ptr<DeepSeekV4Renderer> DeepSeekV4Renderer::new_v4(tokenizers::SharedTokenizer tokenizer, bool thinking,
                                                               DeepSeekV4EffortKind effort_kind,
                                                               std::uint8_t effort_level) {
  return create(std::move(tokenizer), DeepSeekV4Version::V4, thinking, effort_kind, effort_level);
}

// After the instructions come one line per tool, joined by newlines. Each line is a JSON object
// whose name and description are JSON string literals and whose parameters are rewritten by
// to_python_json_text. The closing text follows the last line.
void DeepSeekV4Renderer::write_tools_section(Writer& out, const std::vector<DeepSeekV4ToolSpec>& tools) const {
  out.instruction_text(tools_instructions_);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i != 0) out.text("\n");
    const auto& tool = tools[i];
    out.text(fmt::format("{{\"name\": {}, \"description\": {}, \"parameters\": {}}}", json_string_literal(tool.name),
                         json_string_literal(tool.description), base::to_python_json_text(tool.parameters_text)));
  }
  out.instruction_text(kToolsClosing);
}

// Only the marker is a special token; the angle brackets and tag names are plain text. Each
// argument value must be JSON. A string value is written unquoted with string="true", so "\"ls\""
// becomes ls. Any other value is trimmed, rewritten by to_python_json_text and marked
// string="false". The first argument that is not valid JSON fails the writer and ends the block
// part-way.
void DeepSeekV4Renderer::write_tool_calls(Writer& out, const std::vector<DeepSeekV4ToolCall>& calls) const {
  const auto names = v4_tag_names(version_);
  out.text("\n\n<");
  out.special(kDsmlMarker);
  out.text(fmt::format("{}>\n", names.calls));
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const auto& call = calls[c];
    if (c != 0) out.text("\n");
    out.text("<");
    out.special(kDsmlMarker);
    out.text(fmt::format("{} name=\"{}\">\n", names.invoke, call.name));
    for (std::size_t a = 0; a < call.args.size(); ++a) {
      const auto& arg = call.args[a];
      auto value = base::read_json(arg.value);
      if (!value) {
        return out.fail(RenderError::other(
            fmt::format("invalid JSON for DeepSeek V4 tool arg {}: {}", arg.name, value.error().to_text())));
      }
      const std::string* string = value->as_string();
      const std::string text =
          string != nullptr ? *string : base::to_python_json_text(base::trim_white_space(arg.value));
      if (a != 0) out.text("\n");
      out.text("<");
      out.special(kDsmlMarker);
      out.text(fmt::format("{} name=\"{}\" string=\"{}\">{}</", names.parameter, arg.name,
                           string != nullptr ? "true" : "false", text));
      out.special(kDsmlMarker);
      out.text(fmt::format("{}>", names.parameter));
    }
    out.text("\n</");
    out.special(kDsmlMarker);
    out.text(fmt::format("{}>", names.invoke));
  }
  out.text("\n</");
  out.special(kDsmlMarker);
  out.text(fmt::format("{}>", names.calls));
}

// Opens a model turn: the Assistant token, then <think> when thinking is wanted, else </think>.
void DeepSeekV4Renderer::write_opening(Writer& out, bool think) const {
  out.special("Assistant");
  out.special(think ? "<think>" : "</think>");
}

// Spec or grouping errors are recorded on the writer, and an empty turn list is returned. When
// tools are declared and no system turn exists, the tools section comes first, preceded by a
// System token in V4.1 unless the caller already wrote one. Otherwise the tools section follows
// the first system turn's text. The loop stops at the first failure. The turns are returned so the
// caller can decide whether to open another model turn.
std::vector<DeepSeekV4Turn> DeepSeekV4Renderer::write_conversation(Writer& out, std::span<const Message> messages,
                                                                  bool system_opened) const {
  auto tools = collect_v4_tool_specs(messages);
  if (!tools) {
    out.fail(std::move(tools.error()));
    return {};
  }
  auto turns = group_v4_turns(version_, messages);
  if (!turns) {
    out.fail(std::move(turns.error()));
    return {};
  }
  const bool v41 = version_ == DeepSeekV4Version::V41;
  const bool declared = tools->has_value();
  const auto query = last_query_turn(version_, *turns);
  // The think marker of the model turn that follows turn i.
  auto think_after = [&](std::size_t i) { return thinking_ && (declared || (query && i >= *query)); };
  auto assistant_next = [&](std::size_t i) {
    return i + 1 < turns->size() && std::holds_alternative<DeepSeekV4AssistantTurn>((*turns)[i + 1]);
  };

  bool has_system = false;
  for (const auto& turn : *turns) has_system = has_system || std::holds_alternative<DeepSeekV4SystemTurn>(turn);
  if (declared && !has_system) {
    if (v41 && !system_opened) out.special("System");
    out.text("\n\n");
    write_tools_section(out, **tools);
  }

  bool first_system = true;
  // The ids of the latest assistant tool calls, which V4.1 uses to order the tool results in the
  // next user turn.
  std::vector<std::string> call_ids;
  for (std::size_t i = 0; i < turns->size() && !out.failed(); ++i) {
    auto& turn = (*turns)[i];
    if (const auto* system = std::get_if<DeepSeekV4SystemTurn>(&turn)) {
      if (v41 && !(i == 0 && system_opened)) out.special("System");
      out.text(system->text);
      if (first_system && declared) {
        out.text("\n\n");
        write_tools_section(out, **tools);
      }
      first_system = false;
      // A V4.1 system turn that is not first and is followed by an assistant turn opens that turn
      // itself.
      if (v41 && i > 0 && assistant_next(i)) write_opening(out, think_after(i));
    } else if (auto* user = std::get_if<DeepSeekV4UserTurn>(&turn)) {
      out.special("User");
      if (v41) order_v4_tool_results(user->items, call_ids);
      for (std::size_t k = 0; k < user->items.size(); ++k) {
        if (k != 0) out.text("\n\n");
        if (const auto* text = std::get_if<DeepSeekV4UserText>(&user->items[k])) {
          out.text(text->text);
        } else {
          out.text("<tool_result>");
          out.text(std::get<DeepSeekV4ToolResult>(user->items[k]).text);
          out.text("</tool_result>");
        }
      }
      // The assistant turn that follows gets its opening here, so assistant turns never write
      // their own.
      if (assistant_next(i)) write_opening(out, think_after(i));
    } else {
      const auto& assistant = std::get<DeepSeekV4AssistantTurn>(turn);
      if (v41 && !assistant.tool_calls.empty()) call_ids = v4_tool_call_ids(assistant);
      // Reasoning and its closing </think> are written only when thinking is on and either tools
      // are declared, no query turn exists, or the turn comes after the last query turn. Otherwise
      // earlier reasoning is dropped.
      if (thinking_ && (declared || !query || i > *query)) {
        out.text(assistant.reasoning);
        out.special("</think>");
      }
      out.text(assistant.content);
      if (!assistant.tool_calls.empty()) write_tool_calls(out, assistant.tool_calls);
      // Every assistant turn ends with end_of_sentence, which is also the stop token.
      out.special("end_of_sentence");
    }
  }
  return std::move(*turns);
}

// A new model turn is opened with the renderer's thinking flag after a final user turn. In V4.1 it
// is also opened after a final system turn, unless that system turn is the only turn. For example,
// [user] gets an opening, while a V4.1 [system] alone gets none.
void DeepSeekV4Renderer::write_completion_tail(Writer& out, std::span<const Message> messages,
                                               bool system_opened) const {
  const auto turns = write_conversation(out, messages, system_opened);
  if (out.failed() || turns.empty()) return;
  const bool opens = std::holds_alternative<DeepSeekV4UserTurn>(turns.back()) ||
                     (version_ == DeepSeekV4Version::V41 && turns.size() > 1 &&
                      std::holds_alternative<DeepSeekV4SystemTurn>(turns.back()));
  if (opens) write_opening(out, thinking_);
}

// The conversation without begin_of_sentence and without a trailing opening.
RenderResult<std::vector<TokenId>> DeepSeekV4Renderer::render_deepseek_v4_conversation(
    std::span<const Message> messages, bool system_opened) const {
  Writer out(*this);
  (void)write_conversation(out, messages, system_opened);
  return out.finish();
}

// Like the conversation render, but it may end with an opening for the next turn.
RenderResult<std::vector<TokenId>> DeepSeekV4Renderer::render_v4_completion_tail(std::span<const Message> messages,
                                                                                 bool system_opened) const {
  Writer out(*this);
  write_completion_tail(out, messages, system_opened);
  return out.finish();
}

// Splits the IDs at special tokens and keeps each special token as it is. Each run between them is
// decoded strictly and encoded again as one ordinary text. For example, [a, b, S, c] becomes
// encode(decode(a b)), S, encode(decode(c)).
RenderResult<std::vector<TokenId>> DeepSeekV4Renderer::retokenize_v4_text_runs(std::span<const TokenId> ids) const {
  std::vector<TokenId> out;
  out.reserve(ids.size());
  std::size_t run = 0;
  auto flush = [&](std::size_t end) -> RenderResult<void> {
    if (run == end) return {};
    auto text = tokenizer_->decode_strict(ids.subspan(run, end - run));
    if (!text) return std::unexpected(tokenizer_failure(text.error()));
    auto again = tokenizer_->encode_ordinary(*text);
    if (!again) return std::unexpected(tokenizer_failure(again.error()));
    out.insert(out.end(), again->begin(), again->end());
    return {};
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!tokenizer_->is_special_token(ids[i])) continue;
    if (auto ok = flush(i); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(ids[i]);
    run = i + 1;
  }
  if (auto ok = flush(ids.size()); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// No begin_of_sentence and no opened system turn; render_action also uses this for SFT runs.
RenderResult<std::vector<TokenSpan>> DeepSeekV4Renderer::render(std::span<const Message> messages) const {
  auto ids = render_deepseek_v4_conversation(messages, false);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return one_span(std::move(*ids));
}

// A parser given no declared tools (nullopt).
RenderResult<chat::ChatParser> DeepSeekV4Renderer::new_parser() const {
  auto parser = DeepSeekV4StreamingParser::create(tokenizer_, version_, thinking_, std::nullopt);
  if (!parser) return std::unexpected(RenderError::encoding(parser.error().display()));
  return chat::ChatParser(std::make_unique<DeepSeekV4StreamingParser>(std::move(*parser)));
}

// Moves each spec's name and parameters into a declared tool. tools stays nullopt when the
// messages declare no tools. The parser is seeded with the messages' tool call ids.
RenderResult<chat::ChatParser> DeepSeekV4Renderer::new_parser_for_messages(std::span<const Message> messages) const {
  auto specs = collect_v4_tool_specs(messages);
  if (!specs) return std::unexpected(std::move(specs.error()));
  std::optional<std::vector<DeepSeekV4DeclaredTool>> tools;
  if (*specs) {
    tools.emplace();
    tools->reserve((*specs)->size());
    for (auto& spec : **specs) tools->push_back(DeepSeekV4DeclaredTool{std::move(spec.name), std::move(spec.parameters)});
  }
  auto parser = DeepSeekV4StreamingParser::create(tokenizer_, version_, thinking_, std::move(tools));
  if (!parser) return std::unexpected(RenderError::encoding(parser.error().display()));
  chat::ChatParser chat_parser(std::make_unique<DeepSeekV4StreamingParser>(std::move(*parser)));
  chat_parser.seed_tool_call_ids(messages);
  return chat_parser;
}

// Generation stops at end_of_sentence; a tokenizer without that special token is a fatal error.
render::StopCondition DeepSeekV4Renderer::stop() const {
  auto eos = tokenizer_->encode_special("end_of_sentence");
  if (!eos) panic(fmt::format("V4 tokenizer has EOS: {}", eos.error().debug()));
  return render::StopCondition::token_ids({*eos});
}

// Writes begin_of_sentence, and when thinking is on, the effort preamble. In V4.1 with thinking, a
// System token precedes the preamble. system_opened then stops the first system turn or the tools
// section from writing a second System token.
RenderResult<std::vector<TokenSpan>> DeepSeekV4Renderer::render_for_completion(std::span<const Message> messages) const {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  const bool system_opened = thinking_ && version_ == DeepSeekV4Version::V41;
  Writer out(*this);
  out.special("begin_of_sentence");
  if (thinking_) {
    if (system_opened) out.special("System");
    out.text(effort_preamble_);
  }
  write_completion_tail(out, messages, system_opened);
  auto ids = out.finish();
  if (!ids) return std::unexpected(std::move(ids.error()));
  return one_span(std::move(*ids));
}

// Renders only the new messages, after checking that their tool calls chain onto the history, with
// no begin_of_sentence and no preamble.
RenderResult<std::vector<TokenSpan>> DeepSeekV4Renderer::render_next_message(
    std::span<const Message> history, std::span<const Message> new_messages) const {
  if (auto ok = chat::validate_invoke_tools_chained(history, new_messages); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto ids = render_v4_completion_tail(new_messages, false);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return one_span(std::move(*ids));
}

RenderResult<std::vector<chat::TrainingExample>> DeepSeekV4Renderer::render_for_sft(
    std::span<const Message> messages) const {
  return chat::build_sft_examples(DeepSeekV4SftHooks(*this), messages);
}

// The prefix is ignored; each run is rendered on its own by render.
RenderResult<std::vector<TokenSpan>> DeepSeekV4SftHooks::render_action(std::span<const Message>,
                                                                       std::span<const Message> run) const {
  return v4_.render(run);
}

}  // namespace druvo::formats::deepseek
