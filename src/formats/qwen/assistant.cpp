// Assistant turns: which turns keep their reasoning, the shape of the reasoning block
// per protocol and thinking mode, tool-call placement, weighted blocks, and the SFT
// examples built from them.
#include <cmath>
#include <limits>

#include "chat/sft.h"
#include "formats/qwen/renderer.h"
#include "formats/qwen/text.h"

namespace druvo::formats::qwen {

namespace {

using chat::AuthorKind;
using chat::RenderError;
using chat::RenderSegment;

// Dereferences `content` without a check, so every message passed in must have content.
template <class T>
bool holds(const Message& m) {
  return std::holds_alternative<T>(*m.content);
}

// True when at least one message of the turn holds a `T`; an empty turn gives false.
template <class T>
bool turn_has(const Turn& turn) {
  for (const Message* m : turn) {
    if (holds<T>(*m)) return true;
  }
  return false;
}

// A Text message whose text is non-empty (after trimming white space when `trimmed`).
bool has_text_message(const Turn& turn, bool trimmed) {
  for (const Message* m : turn) {
    if (const auto* t = std::get_if<chat::Text>(m->content.get())) {
      if (trimmed ? !trim_white_space(t->text).empty() : !t->text.empty()) return true;
    }
  }
  return false;
}

// The largest of 0.0 and the given weights; NaN is passed over.
float max_weight(float acc, float w) { return (!std::isnan(w) && w > acc) ? w : acc; }

// Copies the segments of `more` onto the end of `out`; `more` is left unchanged.
void append_segments(std::vector<RenderSegment>& out, const std::vector<RenderSegment>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

// Works in two passes: first every non-call message in order, then every tool call. Calls
// therefore always follow all other content, wherever they sit in the turn. `ModelEndSampling`
// writes nothing, and each block keeps its own message's loss weight.
RenderResult<std::vector<Block>> QwenRenderer::history_body(const Turn& turn, bool include_reasoning) const {
  std::vector<Block> blocks;
  for (const Message* m : turn) {
    if (holds<chat::ModelEndSampling>(*m) || holds<chat::InvokeTool>(*m)) continue;
    if (!include_reasoning && holds<chat::Thinking>(*m)) continue;
    auto segments = render_content(*m->content);
    if (!segments) return std::unexpected(std::move(segments.error()));
    blocks.push_back(Block{std::move(*segments), chat::loss_weight(*m)});
  }
  for (const Message* m : turn) {
    const auto* call = std::get_if<chat::InvokeTool>(m->content.get());
    if (call == nullptr) continue;
    auto segments = render_tool_call(config_.protocol, *call);
    if (!segments) return std::unexpected(std::move(segments.error()));
    Block block{{}, chat::loss_weight(*m)};
    // Nemotron protocols put "\n" after each call. The others put "\n" before a call only when
    // some block, including an earlier call, precedes it, so a turn that is only calls starts
    // straight with the first call.
    if (is_nemotron(config_.protocol)) {
      block.segments = std::move(*segments);
      block.segments.push_back(text_segment("\n"));
    } else {
      if (!blocks.empty()) block.segments.push_back(text_segment("\n"));
      append_segments(block.segments, *segments);
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

RenderResult<std::vector<Block>> QwenRenderer::kept_body(const Turn& turn, bool produced) const {
  // With `p()` at 0 or thinking unsupported, reasoning is written inline as ordinary content, with
  // no `<think>` framing.
  if (p() == 0 || config_.thinking_mode == ThinkingMode::Unsupported) return history_body(turn, true);

  const Message* reasoning = nullptr;
  // Only the first `Thinking` message counts as the turn's reasoning; later ones are passed over
  // here and dropped from content below.
  for (const Message* msg : turn) {
    if (holds<chat::Thinking>(*msg)) {
      reasoning = msg;
      break;
    }
  }
  const std::string R = reasoning != nullptr ? std::get<chat::Thinking>(*reasoning->content).text : std::string();
  // Whitespace-only reasoning counts as empty.
  const bool r_non_empty = reasoning != nullptr && !trim_white_space(R).empty();
  const float wR = reasoning != nullptr ? chat::loss_weight(*reasoning) : 0.0f;
  const ThinkingMode M = config_.thinking_mode;
  const QwenProtocol P = config_.protocol;

  // In Disabled mode, non-blank reasoning always fails for Qwen3, and for the other protocols only
  // in a produced turn; an unproduced turn with reasoning falls through to the later branches.
  if (M == ThinkingMode::Disabled && r_non_empty && (P == QwenProtocol::Qwen3 || produced)) {
    return std::unexpected(
        RenderError::other("thinking is disabled for this renderer, but the turn being produced carries reasoning"));
  }

  // Content is built without reasoning because the reasoning is written in its own block below.
  auto content = history_body(turn, false);
  if (!content) return content;
  // Strips leading newlines from the first content segment (when it is text) so that content
  // follows the tail directly, e.g. "\n\nHello" becomes "Hello".
  if (!content->empty() && !content->front().segments.empty()) {
    if (auto* t = std::get_if<chat::TextSegment>(&content->front().segments.front())) {
      t->text = std::string(trim_leading_newlines(t->text));
    }
  }
  // `maxw` weighs the closing blocks of turns without usable reasoning, so "</think>" is trained
  // as strongly as the strongest content block.
  float maxw = 0.0f;
  for (const Block& b : *content) maxw = max_weight(maxw, b.weight);

  const bool has_call = turn_has<chat::InvokeTool>(turn);
  const std::string normR = normalize_reasoning_text(P, R);
  // The separator after "</think>" is nothing for Nemotron3Ultra. For Nemotron3 it is "\n", except
  // nothing when the turn calls a tool and has no non-empty text. For the rest it is "\n\n".
  auto tail = [&]() -> std::vector<RenderSegment> {
    if (P == QwenProtocol::Nemotron3Ultra) return {};
    if (P == QwenProtocol::Nemotron3) {
      if (has_call && !has_text_message(turn, false)) return {};
      return {text_segment("\n")};
    }
    return {text_segment("\n\n")};
  };
  // The opening "<think>\n" has weight 0, so it is never trained when it stands as its own block.
  auto block_a = [&]() { return Block{{special_segment("<think>"), text_segment("\n")}, 0.0f}; };
  // normR, "\n" unless protocol 5, "</think>" and the tail.
  auto reasoning_close = [&](std::vector<RenderSegment>& out) {
    out.push_back(text_segment(normR));
    if (P != QwenProtocol::Nemotron3Ultra) out.push_back(text_segment("\n"));
    out.push_back(special_segment("</think>"));
    append_segments(out, tail());
  };

  std::vector<Block> blocks;
  // The first matching case wins. A Nemotron3 history turn without non-blank reasoning gets an
  // untrained "<think></think>", plus "\n" when it calls a tool and has no non-blank text.
  if (P == QwenProtocol::Nemotron3 && !produced && !r_non_empty) {
    Block b{{special_segment("<think>"), special_segment("</think>")}, 0.0f};
    if (has_call && !has_text_message(turn, true)) b.segments.push_back(text_segment("\n"));
    blocks.push_back(std::move(b));
  } else if (M == ThinkingMode::Disabled && (produced || !r_non_empty)) {
    blocks.push_back(Block{empty_reasoning_block(true), 0.0f});
  } else if (is_nemotron(P) && M == ThinkingMode::Opened && reasoning == nullptr) {
    blocks.push_back(block_a());
    Block b{{special_segment("</think>")}, maxw};
    if (P == QwenProtocol::Nemotron3) b.segments.push_back(text_segment("\n"));
    blocks.push_back(std::move(b));
  } else if (is_nemotron(P) && reasoning == nullptr) {
    blocks.push_back(Block{empty_reasoning_block(true), 0.0f});
  } else if (M == ThinkingMode::Opened && r_non_empty) {
    blocks.push_back(block_a());
    Block b{{}, wR};
    reasoning_close(b.segments);
    blocks.push_back(std::move(b));
  } else if (M == ThinkingMode::Opened) {
    blocks.push_back(block_a());
    blocks.push_back(Block{{text_segment("\n"), special_segment("</think>"), text_segment("\n\n")}, maxw});
  } else {
    // The whole block sits in one weighted block: at the reasoning weight when a `Thinking`
    // message exists, else at `maxw`.
    Block b{{special_segment("<think>"), text_segment("\n")}, reasoning != nullptr ? wR : maxw};
    reasoning_close(b.segments);
    blocks.push_back(std::move(b));
  }
  blocks.insert(blocks.end(), std::make_move_iterator(content->begin()), std::make_move_iterator(content->end()));
  return blocks;
}

std::expected<void, RenderError> QwenRenderer::render_assistant_turn(WeightedSpans& out, const Turn& turn,
                                                                     std::size_t i, const TurnContext& ctx) const {
  const QwenProtocol P = config_.protocol;
  const bool strip = config_.strip_thinking_from_history;
  const bool at_or_after_cut = i >= ctx.cut;
  // From protocol level 2 up, every turn at or after the cut keeps its reasoning. Below that, a
  // turn also needs a user turn in context, or weighted rendering in Opened mode with a
  // non-Generic protocol.
  const bool keep = p() >= 2 ? at_or_after_cut
                             : at_or_after_cut && (ctx.has_user_turn || (ctx.weighted &&
                                                                          config_.thinking_mode == ThinkingMode::Opened &&
                                                                          P != QwenProtocol::Generic));
  // Without a chosen trained turn, every turn counts as selected.
  const bool selected = !ctx.trained_turn || i == *ctx.trained_turn;
  // For protocols other than Qwen38 and Nemotron3, every weighted turn counts as produced even
  // when it is not the one being trained.
  const bool produced =
      ctx.weighted && (selected || (P != QwenProtocol::Qwen38 && P != QwenProtocol::Nemotron3));
  const bool trained = ctx.weighted && selected;

  const bool has_thinking = turn_has<chat::Thinking>(turn);
  bool has_non_empty_thinking = false;
  for (const Message* msg : turn) {
    if (const auto* t = std::get_if<chat::Thinking>(msg->content.get())) {
      has_non_empty_thinking = has_non_empty_thinking || !t->text.empty();
    }
  }

  RenderResult<std::vector<Block>> body;
  // Qwen38 keeps non-empty reasoning of unstripped history even before the cut; such a turn counts
  // as produced only when it would also be kept.
  if (P == QwenProtocol::Qwen38 && !strip && has_non_empty_thinking) {
    body = kept_body(turn, produced && keep);
  } else if (keep) {
    body = kept_body(turn, produced);
  } else {
    // History reasoning is written inline only for non-Generic protocols that do not strip it.
    body = history_body(turn, P != QwenProtocol::Generic && !strip);
    // Prepends an empty reasoning block for Qwen38 turns without thinking when not stripping, and
    // for Nemotron turns without thinking or when stripping. A Nemotron3 turn whose thinking was
    // stripped and that calls no tool gets an extra "\n".
    if (body && ((P == QwenProtocol::Qwen38 && !has_thinking && !strip) ||
                 (is_nemotron(P) && (!has_thinking || strip)))) {
      Block empty{empty_reasoning_block(config_.thinking_mode != ThinkingMode::Unsupported), 0.0f};
      if (P == QwenProtocol::Nemotron3 && has_thinking && !turn_has<chat::InvokeTool>(turn)) {
        empty.segments.push_back(text_segment("\n"));
      }
      body->insert(body->begin(), std::move(empty));
    }
  }
  if (!body) return std::unexpected(std::move(body.error()));

  const std::vector<RenderSegment> header{special_segment("im_start"), text_segment("assistant\n")};
  // Untrained turns go out at weight 0: Qwen3 as header and body in two passes, the other
  // protocols as one pass.
  if (!trained) {
    std::vector<RenderSegment> segments;
    for (const Block& b : *body) append_segments(segments, b.segments);
    segments.push_back(special_segment("im_end"));
    if (P == QwenProtocol::Qwen3) {
      if (auto ok = append_pass(out, header, 0.0f); !ok) return ok;
      return append_pass(out, segments, 0.0f);
    }
    std::vector<RenderSegment> all = header;
    append_segments(all, segments);
    return append_pass(out, all, 0.0f);
  }

  // Trained turns write the header at weight 0, then each block at its own weight.
  if (auto ok = append_pass(out, header, 0.0f); !ok) return ok;
  for (const Block& b : *body) {
    if (auto ok = append_pass(out, b.segments, b.weight); !ok) return ok;
  }
  // `im_end` is weighted by the smaller of the largest message weight (floored at 0, NaN skipped)
  // and the weight of a closing `ModelEndSampling`. For example, weights 1.0 and 0.5 give 0.5.
  // Without such a message `e` stays infinite, so `m` is used.
  float m = 0.0f;
  for (const Message* msg : turn) m = max_weight(m, chat::loss_weight(*msg));
  float e = std::numeric_limits<float>::infinity();
  if (holds<chat::ModelEndSampling>(*turn.back())) e = chat::loss_weight(*turn.back());
  return append_pass(out, {special_segment("im_end")}, std::fmin(m, e));
}

RenderResult<std::vector<chat::TrainingExample>> QwenRenderer::render_for_sft(std::span<const Message> messages) const {
  if (auto ok = chat::validate_invoke_tools(messages); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<Message> prepared = prepare_messages(messages);
  std::vector<Turn> turns = attach_tool_declarations(group_turns(prepared));
  if (auto ok = check_framable(turns); !ok) return std::unexpected(std::move(ok.error()));

  const QwenProtocol P = config_.protocol;
  // Per-turn examples are built for non-Generic protocols that strip history reasoning, or for
  // Qwen38 and Nemotron3 in Opened mode, where a turn renders differently once later turns follow
  // it.
  const bool per_turn =
      P != QwenProtocol::Generic &&
      (config_.strip_thinking_from_history ||
       ((P == QwenProtocol::Qwen38 || P == QwenProtocol::Nemotron3) && config_.thinking_mode == ThinkingMode::Opened));

  std::vector<chat::TrainingExample> examples;
  if (!per_turn) {
    // Otherwise the whole conversation becomes one example with every turn weighted.
    auto rendered = render_turns(turns, true, std::nullopt);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    examples.push_back(chat::TrainingExample{std::move(rendered->spans), std::move(rendered->weights)});
    return examples;
  }
  // Each model turn with a message weight above 0 gets its own example of the turns up to and
  // including it, with `k` as the trained turn. For example, turns user, model(1.0), user,
  // model(0.0) give one example of the first two turns.
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (turns[k].front()->author.kind != AuthorKind::Model) continue;
    bool has_weight = false;
    for (const Message* msg : turns[k]) has_weight = has_weight || chat::loss_weight(*msg) > 0.0f;
    if (!has_weight) continue;
    std::vector<Turn> prefix(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(k + 1));
    auto rendered = render_turns(std::move(prefix), true, k);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    examples.push_back(chat::TrainingExample{std::move(rendered->spans), std::move(rendered->weights)});
  }
  return examples;
}

}  // namespace druvo::formats::qwen
