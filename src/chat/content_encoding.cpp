/*
 * Turns render segments into token spans. Text and special-token names go through the chat
 * tokenizer, images become asset spans sized by the image tokenizer, and audio goes through the
 * audio tokenizer. encode_contents_to_token_spans joins consecutive text segments in one buffer
 * and encodes them as a single run, so text is tokenized across segment boundaries. The validate
 * functions stop at the first InvokeTool message with a representation error.
 */
#include "chat/content_encoding.h"

#include <fmt/format.h>

namespace druvo::chat {

RenderResult<Span> encode_text_run(const tokenizers::ChatTokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode_ordinary(text);
  if (!ids) return std::unexpected(RenderError::encoding(ids.error().to_text()));
  return Span{EncodedTextTokenSpan::from_ids(std::move(*ids))};
}

RenderResult<Span> encode_special_token_part(const tokenizers::ChatTokenizer& tokenizer, std::string_view name) {
  auto id = tokenizer.encode_special(name);
  if (!id) return std::unexpected(RenderError::encoding(id.error().to_text()));
  // A special token becomes a text span of exactly one id.
  return Span{EncodedTextTokenSpan::from_ids({*id})};
}

namespace {

RenderResult<Span> encode_image(const ImageTokenizer* encoder, const ImagePointer& ptr) {
  // With no image tokenizer, an image is reported as an unsupported media type before its dims are
  // looked at.
  if (encoder == nullptr) return std::unexpected(RenderError::unsupported_media_type("image"));
  if (ptr.width == 0 || ptr.height == 0) {
    return std::unexpected(RenderError::other(
        fmt::format("ImagePointer dims must be positive, got {}x{} for {}", ptr.width, ptr.height, ptr.location)));
  }
  // Override dims come as a pair: one set without the other fails. When both are set they replace
  // the pointer's dims as the requested size, which must also be nonzero.
  if (ptr.override_width.has_value() != ptr.override_height.has_value()) {
    return std::unexpected(RenderError::other(
        fmt::format("ImagePointer override must set both width and height or neither for {}", ptr.location)));
  }
  const std::uint32_t req_w = ptr.override_width.value_or(ptr.width);
  const std::uint32_t req_h = ptr.override_height.value_or(ptr.height);
  if (req_w == 0 || req_h == 0) {
    return std::unexpected(RenderError::other(
        fmt::format("ImagePointer override dims must be positive, got {}x{} for {}", req_w, req_h, ptr.location)));
  }
  // The image tokenizer maps the requested size to the size it encodes at, and the token count is
  // computed from that size, not from the real one.
  const auto [tw, th] = encoder->target_size(req_w, req_h);
  ImageAssetPointerTokenSpan span;
  span.location = ptr.location;
  span.format = ptr.format;
  span.width = ptr.width;
  span.height = ptr.height;
  span.num_tokens = encoder->num_tokens(tw, th);
  // Virtual dims are set only when the encoded size differs from the real one. For example, a
  // 1000x500 image encoded at 1024x512 gets virtual 1024x512 and keeps width 1000, height 500.
  if (tw != ptr.width || th != ptr.height) {
    span.virtual_width = tw;
    span.virtual_height = th;
  }
  return Span{std::move(span)};
}

}  // namespace

RenderResult<Span> encode_content_part_to_spans(const tokenizers::ChatTokenizer& tokenizer, MediaEncoders media,
                                                const RenderSegment& segment) {
  if (auto* t = std::get_if<TextSegment>(&segment)) return encode_text_run(tokenizer, t->text);
  if (auto* s = std::get_if<SpecialTokenSegment>(&segment)) return encode_special_token_part(tokenizer, s->name);
  if (auto* i = std::get_if<ImageSegment>(&segment)) return encode_image(media.image, i->image);
  // Any segment that is not text, special or image is taken as audio; std::get throws if it holds
  // anything else.
  const auto& audio = std::get<AudioSegment>(segment).audio;
  if (media.audio == nullptr) return std::unexpected(RenderError::unsupported_media_type("audio"));
  auto dmel = media.audio->tokenize(tokenizer, audio);
  if (!dmel) return std::unexpected(RenderError::media(dmel.error().to_text()));
  return Span{std::move(*dmel)};
}

RenderResult<std::vector<TokenSpan>> encode_contents_to_token_spans(const tokenizers::ChatTokenizer& tokenizer,
                                                                   MediaEncoders media,
                                                                   const std::vector<RenderSegment>& segments) {
  std::vector<TokenSpan> out;
  std::string buffer;
  auto flush = [&]() -> std::expected<void, RenderError> {
    // An empty buffer adds no span, so adjacent non-text segments produce no empty text spans
    // between them.
    if (buffer.empty()) return {};
    auto span = encode_text_run(tokenizer, buffer);
    if (!span) return std::unexpected(std::move(span.error()));
    out.push_back(TokenSpan{std::move(*span)});
    buffer.clear();
    return {};
  };
  for (const auto& segment : segments) {
    if (auto* t = std::get_if<TextSegment>(&segment)) {
      buffer += t->text;
      continue;
    }
    // Pending text is flushed before each non-text segment so the spans stay in segment order.
    if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
    auto span = encode_content_part_to_spans(tokenizer, media, segment);
    if (!span) return std::unexpected(std::move(span.error()));
    out.push_back(TokenSpan{std::move(*span)});
  }
  // The text after the last non-text segment, if any.
  if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, RenderError> validate_invoke_tools(std::span<const Message> messages) {
  for (const auto& m : messages) {
    auto* call = std::get_if<InvokeTool>(m.content.get());
    if (call == nullptr) continue;
    if (auto err = invoke_tool_representation_error(*call)) {
      return std::unexpected(RenderError::encoding(err->to_text()));
    }
  }
  return {};
}

std::expected<void, RenderError> validate_invoke_tools_chained(std::span<const Message> first,
                                                               std::span<const Message> second) {
  // An error in the first span is returned without checking the second.
  if (auto ok = validate_invoke_tools(first); !ok) return ok;
  return validate_invoke_tools(second);
}

}  // namespace druvo::chat
