/*
 * Renders chat messages into DeepSeek token spans for the plain V2 framing, the V3 and R1 markup
 * and the V3.1 markup, and supplies the generation prefix, the stop token, the streaming parser
 * and the SFT hooks. Every path builds ids through an IdWriter that keeps the first lookup or
 * encoding error, and push_span turns each writer into at most one span, so one error ends the
 * whole render. render_v3_messages picks the path for the variant. render_for_completion puts
 * "begin_of_sentence" first, and both it and render_next_message append the generation prefix when
 * wants_generation_prefix agrees. For SFT, DeepSeekSftHooks::render_action renders each model run
 * with render_sft_conversation, told by sft_thinking_opened whether the context's prefix already
 * opened a reasoning block.
 */
#include "formats/deepseek/renderer.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "base/panic.h"
#include "chat/content_encoding.h"
#include "chat/sft.h"
#include "formats/deepseek/json_text.h"
#include "formats/deepseek/parser.h"

namespace druvo::formats::deepseek {

using chat::AuthorKind;
using chat::Content;

namespace {

// Appends token ids piece by piece. The first failing lookup or encoding is kept and
// every later piece is skipped, so that the whole operation ends with that error.
class IdWriter {
 public:
  explicit IdWriter(const tokenizers::ChatTokenizer& tokenizer) : tokenizer_(tokenizer) {}

  // Looks the name up as a special token; a missing name records an encoding error that carries
  // the tokenizer's own text.
  IdWriter& special(std::string_view name) {
    if (error_) return *this;
    auto id = tokenizer_.encode_special(name);
    if (!id) {
      error_ = RenderError::encoding(id.error().to_text());
    } else {
      ids_.push_back(*id);
    }
    return *this;
  }

  // Empty text returns before the encoder is called, so callers can pass empty reasoning or
  // replies and get no ids.
  IdWriter& text(std::string_view text) {
    if (error_ || text.empty()) return *this;
    auto ids = tokenizer_.encode_ordinary(text);
    if (!ids) {
      error_ = RenderError::encoding(ids.error().to_text());
    } else {
      ids_.insert(ids_.end(), ids->begin(), ids->end());
    }
    return *this;
  }

  // Only the first error is kept; a later fail never replaces an earlier lookup or encoding error.
  IdWriter& fail(RenderError error) {
    if (!error_) error_ = std::move(error);
    return *this;
  }

  bool failed() const { return error_.has_value(); }
  bool empty() const { return ids_.empty(); }
  const std::optional<RenderError>& error() const { return error_; }

  // After any failure the collected ids are dropped and the first error is returned instead.
  RenderResult<std::vector<TokenId>> take() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(ids_);
  }

 private:
  const tokenizers::ChatTokenizer& tokenizer_;
  std::vector<TokenId> ids_;
  std::optional<RenderError> error_;
};

// Each predicate dereferences the content pointer, so every message passed in must hold content.
bool holds_thinking(const Message& m) { return std::holds_alternative<chat::Thinking>(*m.content); }
bool holds_end_sampling(const Message& m) { return std::holds_alternative<chat::ModelEndSampling>(*m.content); }
bool holds_invoke_tool(const Message& m) { return std::holds_alternative<chat::InvokeTool>(*m.content); }
bool authored_by(const Message& m, AuthorKind kind) { return m.author.kind == kind; }

RenderError unsupported_content(const Content& content) {
  return RenderError::unsupported_content_type("unsupported content type: " + chat::debug_text(content));
}

TokenSpan literal_span(std::vector<TokenId> ids) { return TokenSpan{chat::EncodedTextTokenSpan::from_ids(std::move(ids))}; }

// Moves the writer's ids into a span of their own when there are any.
std::expected<void, RenderError> push_span(IdWriter& writer, std::vector<TokenSpan>& spans) {
  // A writer that wrote nothing adds no span, so skipped messages such as an end of sampling leave
  // no empty span behind.
  auto ids = writer.take();
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!ids->empty()) spans.push_back(literal_span(std::move(*ids)));
  return {};
}

// Whether the call at `i` opens and whether it closes its group of consecutive tool
// calls within `messages`.
bool first_in_group(std::span<const Message> messages, std::size_t i) {
  // Groups are judged by content alone, not by author. For example, in [User, call, call, Text]
  // the call at index 1 is first and the call at index 2 is last.
  return i == 0 || !holds_invoke_tool(messages[i - 1]);
}
bool last_in_group(std::span<const Message> messages, std::size_t i) {
  return i + 1 == messages.size() || !holds_invoke_tool(messages[i + 1]);
}

// A reasoning block: "<think>" (unless already opened), the reasoning, "</think>", as
// special tokens when the vocabulary has both, else as one ordinary text.
void write_think(IdWriter& out, const tokenizers::ChatTokenizer& tokenizer, std::string_view reasoning,
                 bool opened) {
  // Both specials are probed on every call. If either is missing, the whole block becomes one
  // ordinary text: with opened false and reasoning "x" it writes "<think>x</think>".
  if (tokenizer.encode_special("<think>") && tokenizer.encode_special("</think>")) {
    if (!opened) out.special("<think>");
    out.text(reasoning);
    out.special("</think>");
    return;
  }
  out.text(fmt::format("{}{}</think>", opened ? "" : "<think>", reasoning));
}

// One call of a V3 / R1 group; the arguments sit in a ```json fence.
void write_v3_tool_call(IdWriter& out, const chat::InvokeTool& call, bool first, bool last) {
  // Later calls in a group are joined by a newline text. The last call also closes the group and
  // the model's turn with "end_of_sentence".
  if (first) {
    out.special("tool_calls_begin");
  } else {
    out.text("\n");
  }
  out.special("tool_call_begin").text("function").special("tool_sep");
  // With name "f" and argument text A, the body is "f\n```json\nA\n```", written after the call
  // type "function".
  out.text(fmt::format("{}\n```json\n{}\n```", call.name, deepseek_argument_object_text(call.args)));
  out.special("tool_call_end");
  if (last) out.special("tool_calls_end").special("end_of_sentence");
}

// One call of a V3.1 group: the name, then the bare argument object.
void write_v31_tool_call(IdWriter& out, const chat::InvokeTool& call, bool first, bool last) {
  // Unlike V3, calls carry no "function" type and no newline between them; the tool name sits
  // where V3 puts the call type.
  if (first) out.special("tool_calls_begin");
  out.special("tool_call_begin").text(call.name).special("tool_sep");
  out.text(deepseek_argument_object_text(call.args));
  out.special("tool_call_end");
  if (last) out.special("tool_calls_end").special("end_of_sentence");
}

// The text a message writes: none for an end of sampling or reasoning (written
// elsewhere or dropped), none and a refusal for any content but Text.
const chat::Text* text_to_write(IdWriter& out, const Content& content) {
  // Returning nullptr with no error lets callers skip these messages. Any other content that is
  // not Text records an unsupported-content error and also yields nullptr.
  if (std::holds_alternative<chat::ModelEndSampling>(content) || std::holds_alternative<chat::Thinking>(content)) {
    return nullptr;
  }
  const auto* text = std::get_if<chat::Text>(&content);
  if (text == nullptr) out.fail(unsupported_content(content));
  return text;
}

// A message of the V3 / R1 walk that is not reasoning, a tool call or a tool result.
// `turn_open`: the model's turn is already open, so a reply writes no "Assistant".
void write_message(IdWriter& out, AuthorKind author, const Content& content, bool turn_open) {
  const chat::Text* text = text_to_write(out, content);
  if (text == nullptr) return;
  // A model reply ends with "end_of_sentence". User text follows a "User" token with no closing
  // token. System text is written bare.
  switch (author) {
    case AuthorKind::Model:
      if (!turn_open) out.special("Assistant");
      out.text(text->text).special("end_of_sentence");
      return;
    case AuthorKind::System:
      out.text(text->text);
      return;
    case AuthorKind::User:
      out.special("User").text(text->text);
      return;
    case AuthorKind::Tool:
      break;
  }
  // Reached only by Tool-authored Text, which must be routed elsewhere by the caller; here it
  // panics.
  druvo::panic("internal error: entered unreachable code: tool results are handled by render_v3_messages");
}

// A message of the plain framing, encoded as one text piece; "Assistant: " becomes " "
// when the prompt already wrote "Assistant:".
void write_plain_turn(IdWriter& out, const Message& message, bool after_opening) {
  // The plain framing writes no User terminator but a blank line. For example, a model reply "hi"
  // becomes " hi" when after_opening is set and "Assistant: hi" otherwise, followed by
  // "end_of_sentence".
  const chat::Text* text = text_to_write(out, *message.content);
  if (text == nullptr) return;
  switch (message.author.kind) {
    case AuthorKind::User:
      out.text(fmt::format("User: {}\n\n", text->text));
      return;
    case AuthorKind::System:
      out.text(fmt::format("{}\n\n", text->text));
      return;
    case AuthorKind::Model:
      out.text(fmt::format("{}{}", after_opening ? " " : "Assistant: ", text->text)).special("end_of_sentence");
      return;
    case AuthorKind::Tool:
      out.fail(RenderError::other("DeepSeek V2 does not support tool results"));
      return;
  }
}

}  // namespace

// Walks backward past system, end-of-sampling and reasoning messages. It returns nullptr for an
// empty span or when every message is skipped, and callers then treat the prefix decision
// accordingly.
const Message* last_relevant_message(std::span<const Message> messages) {
  for (std::size_t i = messages.size(); i > 0; --i) {
    const Message& m = messages[i - 1];
    if (!authored_by(m, AuthorKind::System) && !holds_end_sampling(m) && !holds_thinking(m)) return &m;
  }
  return nullptr;
}

DeepSeekRenderer::DeepSeekRenderer(tokenizers::SharedTokenizer tokenizer, DeepSeekVariant variant)
    : ChatRenderer(std::string(kTypeName)), tokenizer_(std::move(tokenizer)), variant_(variant) {}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_v3_messages(std::span<const Message> messages) const {
  if (variant_ == DeepSeekVariant::V2) return render_plain_messages(messages);
  if (is_v31()) return render_v31_messages(messages);
  return render_v3_r1_messages(messages);
}

// Writes one span per message and no generation prefix; any tool result fails the render.
RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_plain_messages(std::span<const Message> messages) const {
  const tokenizers::ChatTokenizer& tok = *tokenizer_;
  std::vector<TokenSpan> spans;
  for (const Message& message : messages) {
    IdWriter out(tok);
    write_plain_turn(out, message, false);
    if (auto ok = push_span(out, spans); !ok) return std::unexpected(std::move(ok.error()));
  }
  return spans;
}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_v31_messages(std::span<const Message> messages) const {
  // All system texts first, joined by a blank line.
  std::string system_text;
  bool any_system = false;
  for (const Message& message : messages) {
    if (!authored_by(message, AuthorKind::System)) continue;
    const auto* text = std::get_if<chat::Text>(message.content.get());
    if (text == nullptr) return std::unexpected(unsupported_content(*message.content));
    if (any_system) system_text += "\n\n";
    system_text += text->text;
    any_system = true;
  }
  IdWriter out(*tokenizer_);
  out.text(system_text);
  std::optional<AuthorKind> last_author;
  // The loop stops at the first recorded error; take() then returns it.
  for (std::size_t i = 0; i < messages.size() && !out.failed(); ++i) {
    const Message& message = messages[i];
    const Content& content = *message.content;
    if (authored_by(message, AuthorKind::System) || holds_end_sampling(message) || holds_thinking(message)) {
      continue;
    }
    const auto* text = std::get_if<chat::Text>(&content);
    switch (message.author.kind) {
      case AuthorKind::Tool:
        if (text == nullptr) {
          out.fail(unsupported_content(content));
        } else {
          out.special("tool_output_begin").text(text->text).special("tool_output_end");
        }
        break;
      case AuthorKind::Model:
        // Only a model message right after a user message opens a turn, with "Assistant" and an
        // immediately closed "</think>". For example, [User u, Model a] gives "User" u "Assistant"
        // "</think>" a "end_of_sentence". After a tool result or another model message, the turn
        // just continues.
        if (last_author == AuthorKind::User) out.special("Assistant").special("</think>");
        if (text != nullptr) {
          out.text(text->text).special("end_of_sentence");
        } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
          write_v31_tool_call(out, *call, first_in_group(messages, i), last_in_group(messages, i));
        } else {
          out.fail(unsupported_content(content));
        }
        break;
      // The System case never runs here, because system messages were skipped above and written
      // first.
      case AuthorKind::User:
      case AuthorKind::System:
        if (text == nullptr) {
          out.fail(unsupported_content(content));
        } else {
          out.special("User").text(text->text);
        }
        break;
    }
    // Skipped messages leave last_author unchanged, so a Thinking message between a user and a
    // reply does not stop the turn from opening.
    last_author = message.author.kind;
  }
  std::vector<TokenSpan> spans;
  // The whole V3.1 conversation becomes a single span.
  if (auto ok = push_span(out, spans); !ok) return std::unexpected(std::move(ok.error()));
  return spans;
}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_v3_r1_messages(std::span<const Message> messages) const {
  const tokenizers::ChatTokenizer& tok = *tokenizer_;
  std::vector<TokenSpan> spans;
  for (std::size_t j = 0; j < messages.size(); ++j) {
    const Message& message = messages[j];
    const Content& content = *message.content;
    const Message* prev = j > 0 ? &messages[j - 1] : nullptr;
    const Message* next = j + 1 < messages.size() ? &messages[j + 1] : nullptr;
    // A model message opens the turn only when it comes first or follows a user or system message.
    // After a tool result or another model message, the turn is already open.
    const bool open_assistant = authored_by(message, AuthorKind::Model) &&
                                (prev == nullptr || (!authored_by(*prev, AuthorKind::Model) &&
                                                     !authored_by(*prev, AuthorKind::Tool)));
    const bool after_tool = prev != nullptr && authored_by(*prev, AuthorKind::Tool);

    IdWriter out(tok);
    if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
      // Earlier reasoning is kept only in a model turn that goes on to call tools.
      bool turn_calls_tools = false;
      // The scan starts at the reasoning itself and stops at the first non-model message. [User,
      // Thinking, Call] keeps the reasoning; [User, Thinking, Text] drops it and writes nothing.
      for (std::size_t k = j; k < messages.size() && authored_by(messages[k], AuthorKind::Model); ++k) {
        if (holds_invoke_tool(messages[k])) {
          turn_calls_tools = true;
          break;
        }
      }
      if (turn_calls_tools) {
        if (open_assistant) out.special("Assistant");
        write_think(out, tok, thinking->text, false);
      }
    } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
      if (open_assistant) out.special("Assistant");
      write_v3_tool_call(out, *call, first_in_group(messages, j), last_in_group(messages, j));
    } else if (const auto* text = std::get_if<chat::Text>(&content); text && authored_by(message, AuthorKind::Tool)) {
      // Consecutive tool messages share one "tool_outputs_begin"/"tool_outputs_end" pair; only V3
      // puts a newline between the results, and R1 does not.
      const bool first = prev == nullptr || !authored_by(*prev, AuthorKind::Tool);
      const bool last = next == nullptr || !authored_by(*next, AuthorKind::Tool);
      if (first) {
        out.special("tool_outputs_begin");
      } else if (variant_ == DeepSeekVariant::V3) {
        out.text("\n");
      }
      out.special("tool_output_begin").text(text->text).special("tool_output_end");
      if (last) out.special("tool_outputs_end");
    } else {
      // after_tool serves as turn_open, so a reply that follows tool results writes no
      // "Assistant".
      write_message(out, message.author.kind, content, after_tool);
    }
    if (auto ok = push_span(out, spans); !ok) return std::unexpected(std::move(ok.error()));
  }
  return spans;
}

// V2's prefix is plain text; R1 opens reasoning followed by a newline; V3.1 thinking opens
// reasoning, while non-thinking closes it at once.
RenderResult<std::vector<TokenId>> DeepSeekRenderer::deepseek_generation_prefix_ids() const {
  IdWriter out(*tokenizer_);
  switch (variant_) {
    case DeepSeekVariant::V2:
      out.text("Assistant:");
      break;
    case DeepSeekVariant::V3:
      out.special("Assistant");
      break;
    case DeepSeekVariant::R1:
      out.special("Assistant").special("<think>").text("\n");
      break;
    case DeepSeekVariant::V31NonThinking:
      out.special("Assistant").special("</think>");
      break;
    case DeepSeekVariant::V31Thinking:
      out.special("Assistant").special("<think>");
      break;
  }
  return out.take();
}

// V3.1 adds a prefix only when the last relevant message is from the user; with no relevant
// message it adds none. The other variants always add one.
bool DeepSeekRenderer::wants_generation_prefix(const Message* last) const {
  if (!is_v31()) return true;
  return last != nullptr && authored_by(*last, AuthorKind::User);
}

// This mirrors the prefixes: R1's prefix always opens "<think>", and V3.1 thinking opens it only
// when the context ends with a user message, the same case wants_generation_prefix uses.
bool DeepSeekRenderer::sft_thinking_opened(std::span<const Message> context) const {
  if (variant_ == DeepSeekVariant::R1) return true;
  if (variant_ != DeepSeekVariant::V31Thinking) return false;
  const Message* last = last_relevant_message(context);
  return last != nullptr && authored_by(*last, AuthorKind::User);
}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_sft_conversation(std::span<const Message> run,
                                                                               bool thinking_opened) const {
  const tokenizers::ChatTokenizer& tok = *tokenizer_;
  std::vector<TokenSpan> spans;

  // Reasoning is rejected before anything is written. The first message of the run follows the
  // prompt's "Assistant:" and so is written with after_opening set.
  if (variant_ == DeepSeekVariant::V2) {
    for (const Message& message : run) {
      if (holds_thinking(message)) {
        return std::unexpected(
            RenderError::other("DeepSeek V2 has no typed reasoning grammar; Thinking content is unsupported"));
      }
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
      IdWriter out(tok);
      write_plain_turn(out, run[i], i == 0);
      if (auto ok = push_span(out, spans); !ok) return std::unexpected(std::move(ok.error()));
    }
    return spans;
  }

  if (is_v31()) {
    if (variant_ == DeepSeekVariant::V31NonThinking) {
      for (const Message& message : run) {
        if (holds_thinking(message)) {
          return std::unexpected(RenderError::other("DeepSeek V3.1 non-thinking mode has no reasoning grammar"));
        }
      }
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
      const Message& message = run[i];
      const Content& content = *message.content;
      IdWriter out(tok);
      // In a V3.1 run, Text must be from the model; text from any other author fails.
      if (const auto* text = std::get_if<chat::Text>(&content)) {
        if (!authored_by(message, AuthorKind::Model)) return std::unexpected(unsupported_content(content));
        out.text(text->text).special("end_of_sentence");
      } else if (std::holds_alternative<chat::ModelEndSampling>(content)) {
        continue;
      } else if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
        // When the context's prefix already opened reasoning, only the reasoning and "</think>"
        // are written.
        write_think(out, tok, thinking->text, thinking_opened);
      } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
        write_v31_tool_call(out, *call, first_in_group(run, i), last_in_group(run, i));
      } else {
        return std::unexpected(unsupported_content(content));
      }
      if (auto ok = push_span(out, spans); !ok) return std::unexpected(std::move(ok.error()));
    }
    return spans;
  }

  // V3 and R1: the context's generation prefix opened the turn.
  bool turn_open = true;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const Message& message = run[i];
    const Content& content = *message.content;
    IdWriter out(tok);
    if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
      // V3 example: [Thinking r, Model Text a] becomes "<think>r</think>a" then "end_of_sentence",
      // and ++i consumes the reply. Reasoning with no following model Text leaves the turn open.
      if (variant_ == DeepSeekVariant::V3) {
        // The V3 vocabulary has no reasoning tokens: the block and the reply that
        // follows it are one text.
        const chat::Text* reply = nullptr;
        if (i + 1 < run.size() && authored_by(run[i + 1], AuthorKind::Model)) {
          reply = std::get_if<chat::Text>(run[i + 1].content.get());
        }
        if (reply != nullptr) {
          out.text(fmt::format("<think>{}</think>{}", thinking->text, reply->text)).special("end_of_sentence");
          ++i;
          turn_open = false;
        } else {
          out.text(fmt::format("<think>{}</think>", thinking->text));
          turn_open = true;
        }
      } else {
        // For R1 the opening tag is always treated as written, so the thinking_opened argument is
        // not consulted on this path.
        write_think(out, tok, thinking->text, true);
        turn_open = true;
      }
    } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
      // turn_open stays true until the last call of a group, whose ids end the turn with
      // "end_of_sentence".
      if (!turn_open) out.special("Assistant");
      const bool last = last_in_group(run, i);
      write_v3_tool_call(out, *call, first_in_group(run, i), last);
      turn_open = !last;
    } else {
      write_message(out, message.author.kind, content, turn_open);
      // Any message that wrote ids closes the turn, including a user message; a skipped end of
      // sampling or reasoning leaves it open.
      if (!out.empty()) turn_open = false;
    }
    if (auto ok = push_span(out, spans); !ok) return std::unexpected(std::move(ok.error()));
  }
  return spans;
}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render(std::span<const Message> messages) const {
  return render_v3_messages(messages);
}

RenderResult<chat::ChatParser> DeepSeekRenderer::new_parser() const {
  auto parser = DeepSeekStreamingParser::create(tokenizer_, variant_);
  // A parser creation failure, such as a missing "end_of_sentence", is reported as an encoding
  // error with its display text.
  if (!parser) return std::unexpected(RenderError::encoding(parser.error().display()));
  return chat::ChatParser(std::move(*parser));
}

render::StopCondition DeepSeekRenderer::stop() const {
  auto id = tokenizer_->encode_special("end_of_sentence");
  // A vocabulary without "end_of_sentence" panics here instead of returning an error.
  if (!id) druvo::panic(fmt::format("DeepSeek tokenizer has an EOS token: {}", id.error().debug()));
  return render::StopCondition::token_ids({*id});
}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_for_completion(std::span<const Message> messages) const {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  // "begin_of_sentence" is its own span ahead of the rendered messages.
  IdWriter bos(*tokenizer_);
  bos.special("begin_of_sentence");
  std::vector<TokenSpan> spans;
  if (auto ok = push_span(bos, spans); !ok) return std::unexpected(std::move(ok.error()));
  auto rendered = render_v3_messages(messages);
  if (!rendered) return rendered;
  // Rendered spans are moved after the BOS span, and the prefix is appended at the end.
  spans.insert(spans.end(), std::make_move_iterator(rendered->begin()), std::make_move_iterator(rendered->end()));
  if (wants_generation_prefix(last_relevant_message(messages))) {
    auto prefix = deepseek_generation_prefix_ids();
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    spans.push_back(literal_span(std::move(*prefix)));
  }
  return chat::coalesce_token_spans(std::move(spans));
}

RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::render_next_message(
    std::span<const Message> history, std::span<const Message> new_messages) const {
  if (auto ok = chat::validate_invoke_tools_chained(history, new_messages); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto spans = render_v3_messages(new_messages);
  if (!spans) return spans;
  const Message* last = last_relevant_message(new_messages);
  // When the new messages hold nothing relevant, for example only an end of sampling, the
  // history's last relevant message decides the prefix.
  if (last == nullptr) last = last_relevant_message(history);
  if (wants_generation_prefix(last)) {
    auto prefix = deepseek_generation_prefix_ids();
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    spans->push_back(literal_span(std::move(*prefix)));
  }
  return chat::coalesce_token_spans(std::move(*spans));
}

RenderResult<std::vector<chat::TrainingExample>> DeepSeekRenderer::render_for_sft(
    std::span<const Message> messages) const {
  return chat::build_sft_examples(DeepSeekSftHooks(*this), messages);
}

// Returns the variant's prefix as one span, with no check of any message.
RenderResult<std::vector<TokenSpan>> DeepSeekRenderer::generation_prefix() const {
  auto prefix = deepseek_generation_prefix_ids();
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  std::vector<TokenSpan> spans;
  spans.push_back(literal_span(std::move(*prefix)));
  return spans;
}

RenderResult<std::vector<TokenSpan>> DeepSeekSftHooks::render_action(std::span<const Message> context,
                                                                     std::span<const Message> run) const {
  // The context decides whether reasoning is already open; only the run itself is rendered.
  return deepseek_.render_sft_conversation(run, deepseek_.sft_thinking_opened(context));
}

}  // namespace druvo::formats::deepseek
